// CRC throughput, each figure beside its peer: crc32_le against zlib's
// crc32 (loaded at run time, so the benchmark needs no extra link line),
// and __crc32c_le against a plain byte-at-a-time table reference.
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

uint32_t crc32c_reference(uint32_t crc, const unsigned char* p, size_t len)
{
	static const byte_table table(0x82f63b78);
	while (len--)
		crc = (crc >> 8) ^ table.t[(crc ^ *p++) & 0xff];
	return crc;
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

void BM_crc32c_bytewise(benchmark::State& s)
{
	run(s, [](uint64_t c, const unsigned char* p, size_t n) -> uint64_t {
		return crc32c_reference(static_cast<uint32_t>(c), p, n);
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
BENCHMARK(BM_crc32c_bytewise)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_crc32_be_tarvo)->Arg(4096);
BENCHMARK(BM_crc64_be_tarvo)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
