// Random bytes: the generator's output construction (a key-erasure block,
// then ChaCha20 blocks, as getrandom serves a request) beside a user-space
// generator of the same kind written plainly here: the same ChaCha20 blocks
// from a key it replaces with the first block's first half.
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

// The peer: ChaCha20 (20 rounds, 32-bit counter in word 12) with fast key
// erasure, wiping its temporaries as the generator does.
class chacha20_generator {
public:
	explicit chacha20_generator(const u8 key[32]) { std::memcpy(key_, key, sizeof(key_)); }

	void fill(u8* out, size_t len)
	{
		u32 state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
		std::memcpy(&state[4], key_, sizeof(key_));
		u8 block[64];
		next_block(state, block);
		std::memcpy(key_, block, sizeof(key_));
		size_t done = len < 32 ? len : 32;
		std::memcpy(out, block + 32, done);
		while (done < len) {
			next_block(state, block);
			size_t n = len - done < sizeof(block) ? len - done : sizeof(block);
			std::memcpy(out + done, block, n);
			done += n;
		}
		wipe(block, sizeof(block));
		wipe(state, sizeof(state));
	}

private:
	static u32 rotl(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

	static void quarter(u32* x, int a, int b, int c, int d)
	{
		x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
		x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
		x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
		x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
	}

	static void next_block(u32 state[16], u8 out[64])
	{
		u32 x[16];
		std::memcpy(x, state, sizeof(x));
		for (int round = 0; round < 10; round++) {
			quarter(x, 0, 4, 8, 12);
			quarter(x, 1, 5, 9, 13);
			quarter(x, 2, 6, 10, 14);
			quarter(x, 3, 7, 11, 15);
			quarter(x, 0, 5, 10, 15);
			quarter(x, 1, 6, 11, 12);
			quarter(x, 2, 7, 8, 13);
			quarter(x, 3, 4, 9, 14);
		}
		for (int i = 0; i < 16; i++)
			x[i] += state[i];
		std::memcpy(out, x, sizeof(x)); // little-endian words
		state[12]++;
		wipe(x, sizeof(x));
	}

	static void wipe(void* p, size_t n)
	{
		std::memset(p, 0, n);
		asm volatile("" : : "r"(p) : "memory");
	}

	u8 key_[32];
};

template <typename Fill>
void run(benchmark::State& state, Fill fill_bytes)
{
	size_t len = static_cast<size_t>(state.range(0));
	std::vector<u8> buf(len);
	for (auto _ : state) {
		fill_bytes(buf.data(), len);
		benchmark::DoNotOptimize(buf.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * len));
}

void BM_random_tarvo(benchmark::State& state)
{
	u8 key[32] = {1};
	run(state, [&](u8* out, size_t len) { fill(key, out, len); });
}

void BM_random_chacha20(benchmark::State& state)
{
	const u8 key[32] = {1};
	chacha20_generator gen(key);
	run(state, [&](u8* out, size_t len) { gen.fill(out, len); });
}

BENCHMARK(BM_random_tarvo)->Arg(32)->Arg(4096)->Arg(65536);
BENCHMARK(BM_random_chacha20)->Arg(32)->Arg(4096)->Arg(65536);

} // namespace
