// Random bytes: the generator's output construction (a key-erasure block,
// then ChaCha20 blocks, as getrandom serves a request) beside the host
// kernel's getrandom, which does the same work behind a system call.
#include <sys/random.h>

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "../drivers/char/random_crypto.h"

namespace {

using namespace tarvo;

void fill(u8 key[32], u8* out, size_t len)
{
	u32 state[16];
	u8 block[CHACHA_BLOCK_SIZE];
	chacha_init_consts(state, key);
	chacha20_block(state, block);
	std::memcpy(key, block, 32);
	size_t first = len < 32 ? len : 32;
	std::memcpy(out, block + 32, first);
	size_t done = first;
	while (done < len) {
		chacha20_block(state, block);
		size_t n = len - done < sizeof(block) ? len - done : sizeof(block);
		std::memcpy(out + done, block, n);
		done += n;
	}
	memzero_explicit(block, sizeof(block));
	memzero_explicit(state, sizeof(state));
}

void BM_random_tarvo(benchmark::State& state)
{
	size_t len = static_cast<size_t>(state.range(0));
	std::vector<u8> buf(len);
	u8 key[32] = { 1 };
	for (auto _ : state) {
		fill(key, buf.data(), len);
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * len));
}

void BM_random_getrandom(benchmark::State& state)
{
	size_t len = static_cast<size_t>(state.range(0));
	std::vector<u8> buf(len);
	for (auto _ : state) {
		size_t done = 0;
		while (done < len) {
			ssize_t n = getrandom(buf.data() + done, len - done, 0);
			if (n <= 0)
				break;
			done += static_cast<size_t>(n);
		}
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * len));
}

BENCHMARK(BM_random_tarvo)->Arg(32)->Arg(4096)->Arg(65536);
BENCHMARK(BM_random_getrandom)->Arg(32)->Arg(4096)->Arg(65536);

} // namespace
