// The formatter against the C library's snprintf, each figure beside its
// peer: integer, string and mixed formats.
#include <cstdio>

#include <benchmark/benchmark.h>

#include <tarvo/sprintf.h>

namespace {

using snprintf_fn = int (*)(char*, size_t, const char*, ...);

// The format is hidden from the compiler, which would otherwise turn the
// C library's constant "%s" and literal formats into plain copies.
template <typename... A>
void run(benchmark::State& state, snprintf_fn format, const char* fmt, A... args)
{
	benchmark::DoNotOptimize(fmt);
	char buf[128];
	for (auto _ : state) {
		int n = format(buf, sizeof(buf), fmt, args...);
		benchmark::DoNotOptimize(n);
		benchmark::DoNotOptimize(buf);
	}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

#define PAIR(name, ...)                                                              \
	void BM_##name##_tarvo(benchmark::State& s) { run(s, tarvo::snprintf, __VA_ARGS__); } \
	void BM_##name##_libc(benchmark::State& s) { run(s, std::snprintf, __VA_ARGS__); }    \
	BENCHMARK(BM_##name##_tarvo);                                                \
	BENCHMARK(BM_##name##_libc)

PAIR(int_small, "%d", 42);
PAIR(int_neg, "%d", -1234567);
PAIR(u64_large, "%llu", 18446744073709551615ULL);
PAIR(u64_mid, "%lu", 123456789012UL);
PAIR(hex64, "%016llx", 0xdeadbeefcafef00dULL);
PAIR(int_width, "%8d|%-8d|%08d", 1, 22, 333);
PAIR(str_plain, "%s", "a typical device name");
PAIR(str_width, "%-24s|%10.4s", "left aligned", "precision");
PAIR(literal, "a literal line of log text without any directive at all");
PAIR(mixed_log, "[%5lu.%06lu] %s: irq %d, status %#x, count %u", 12UL, 345678UL, "eth0", 11, 0x80u, 4096u);
PAIR(mixed_sysfs, "%llu %llu %u %s\n", 123456789ULL, 987654321ULL, 7u, "enabled");

#pragma GCC diagnostic pop

} // namespace

BENCHMARK_MAIN();
