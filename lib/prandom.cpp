// LFSR113: four Tausworthe generators combined by XOR.
#include <tarvo/prandom.h>

#include <tarvo/bug.h>
#include <tarvo/random.h>

namespace tarvo {

namespace {

inline u32 taus(u32 s, u32 mask, int a, int b, int c)
{
	return ((s & mask) << a) ^ (((s << b) ^ s) >> c);
}

} // namespace

u32 prandom_u32_state(prandom_state* state)
{
	state->s1 = taus(state->s1, 0xfffffffeU, 18, 6, 13);
	state->s2 = taus(state->s2, 0xfffffff8U, 2, 2, 27);
	state->s3 = taus(state->s3, 0xfffffff0U, 7, 13, 21);
	state->s4 = taus(state->s4, 0xffffff80U, 13, 3, 12);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(prandom_state* state, void* buf, size_t bytes)
{
	u8* ptr = static_cast<u8*>(buf);
	for (; bytes >= sizeof(u32); bytes -= sizeof(u32), ptr += sizeof(u32)) {
		u32 v = prandom_u32_state(state);
		for (size_t i = 0; i < sizeof(u32); i++)
			ptr[i] = static_cast<u8>(v >> (8 * i));
	}
	if (bytes > 0) {
		u32 rem = prandom_u32_state(state);
		do {
			*ptr++ = static_cast<u8>(rem);
			rem >>= 8;
		} while (--bytes > 0);
	}
}

void prandom_seed_state(prandom_state* state, const u32 seed[4])
{
	// A word below its minimum would lock its generator at zero.
	state->s1 = seed[0] < 2 ? seed[0] + 2 : seed[0];
	state->s2 = seed[1] < 8 ? seed[1] + 8 : seed[1];
	state->s3 = seed[2] < 16 ? seed[2] + 16 : seed[2];
	state->s4 = seed[3] < 128 ? seed[3] + 128 : seed[3];
}

void prandom_seed_full_state(prandom_state __percpu* pcpu_state)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		prandom_state* state = per_cpu_ptr(pcpu_state, cpu);
		u32 seed[4] = {};
		get_random_bytes(seed, sizeof(seed));
		prandom_seed_state(state, seed);
		for (int i = 0; i < 10; i++)
			(void)prandom_u32_state(state);
	}
}

} // namespace tarvo
