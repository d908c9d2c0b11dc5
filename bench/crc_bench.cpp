// CRC throughput, each figure beside its peer: crc32_le against zlib's
// crc32 (loaded at run time, so the benchmark needs no extra link line),
// and __crc32c_le against the two ways user space commonly computes it: a
// slicing-by-8 table loop, and the processor's CRC32 instruction eight
// bytes at a time where it has one.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include <tarvo/crc32.h>
#include <tarvo/crc64.h>

namespace {

using zlib_crc32_fn = unsigned long (*)(unsigned long crc, const unsigned char* buf, unsigned int len);

zlib_crc32_fn zlib_crc32()
{
	static zlib_crc32_fn fn = [] {
		void* lib = dlopen("libz.so.1", RTLD_NOW);
		return lib ? reinterpret_cast<zlib_crc32_fn>(dlsym(lib, "crc32")) : nullptr;
	}();
	return fn;
}

struct byte_table {
	uint32_t t[256];
	explicit byte_table(uint32_t poly)
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			for (int k = 0; k < 8; k++)
				c = (c >> 1) ^ ((c & 1) ? poly : 0);
			t[i] = c;
		}
	}
};

struct slice8_table {
	uint32_t t[8][256];
	explicit slice8_table(uint32_t poly)
	{
		const byte_table base(poly);
		for (int i = 0; i < 256; i++)
			t[0][i] = base.t[i];
		for (int k = 1; k < 8; k++)
			for (int i = 0; i < 256; i++)
				t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
	}
};

uint32_t crc32c_slice8(uint32_t crc, const unsigned char* p, size_t len)
{
	static const slice8_table table(0x82f63b78);
	const auto& t = table.t;
	for (; len >= 8; len -= 8, p += 8) {
		uint64_t v;
		__builtin_memcpy(&v, p, sizeof(v));
		v ^= crc;
		crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
		      t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
	}
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
	return crc;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(uint32_t crc, const unsigned char* p, size_t len)
{
	uint64_t c = crc;
	for (; len >= 8; len -= 8, p += 8) {
		uint64_t v;
		__builtin_memcpy(&v, p, sizeof(v));
		c = __builtin_ia32_crc32di(c, v);
	}
	while (len--)
		c = __builtin_ia32_crc32qi(static_cast<uint32_t>(c), *p++);
	return static_cast<uint32_t>(c);
}

const std::vector<unsigned char>& buffer()
{
	static std::vector<unsigned char> buf = [] {
		std::vector<unsigned char> b(1 << 20);
		for (size_t i = 0; i < b.size(); i++)
			b[i] = static_cast<unsigned char>(i * 131 + (i >> 7));
		return b;
	}();
	return buf;
}

template <typename Fn>
void run(benchmark::State& state, Fn fn)
{
	const auto& buf = buffer();
	size_t len = state.range(0);
	uint64_t crc = 0;
	for (auto _ : state) {
		crc = fn(crc, buf.data(), len);
		benchmark::DoNotOptimize(crc);
	}
	state.SetBytesProcessed(state.iterations() * len);
}

void BM_crc32_tarvo(benchmark::State& s)
{
	// zlib inverts before and after; the same work is done here.
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t {
		return ~tarvo::crc32_le(~static_cast<uint32_t>(c), p, n);
	});
}

void BM_crc32_zlib(benchmark::State& s)
{
	if (!zlib_crc32()) {
		s.SkipWithError("libz.so.1 not found");
		return;
	}
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t {
		return zlib_crc32()(c, p, static_cast<unsigned int>(n));
	});
}

void BM_crc32c_tarvo(benchmark::State& s)
{
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t {
		return tarvo::__crc32c_le(static_cast<uint32_t>(c), p, n);
	});
}

void BM_crc32c_slice8(benchmark::State& s)
{
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t {
		return crc32c_slice8(static_cast<uint32_t>(c), p, n);
	});
}

void BM_crc32c_instruction(benchmark::State& s)
{
	if (!__builtin_cpu_supports("sse4.2")) {
		s.SkipWithError("no CRC32 instruction");
		return;
	}
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t {
		return crc32c_instruction(static_cast<uint32_t>(c), p, n);
	});
}

void BM_crc32_be_tarvo(benchmark::State& s)
{
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t {
		return tarvo::crc32_be(static_cast<uint32_t>(c), p, n);
	});
}

void BM_crc64_be_tarvo(benchmark::State& s)
{
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t { return tarvo::crc64_be(c, p, n); });
}

BENCHMARK(BM_crc32_tarvo)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32_zlib)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32c_tarvo)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32c_slice8)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32c_instruction)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32_be_tarvo)->Arg(4096);
BENCHMARK(BM_crc64_be_tarvo)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
