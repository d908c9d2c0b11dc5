// A fast, non-cryptographic generator with caller-owned state (the combined
// Tausworthe generator LFSR113), for statistical randomness that may be
// reproduced from a seed. A state is not locked: per-CPU states are used
// with preemption off, other states belong to one owner.
#pragma once

#include <tarvo/percpu.h>
#include <tarvo/types.h>

namespace tarvo {

// Valid states have s1 >= 2, s2 >= 8, s3 >= 16, s4 >= 128.
struct prandom_state {
	u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(prandom_state* state);
void prandom_bytes_state(prandom_state* state, void* buf, size_t bytes);
// Reseeds every possible CPU's state from the entropy source.
void prandom_seed_full_state(prandom_state __percpu* pcpu_state);

// Seeds one state from four words, raising each to its minimum.
void prandom_seed_state(prandom_state* state, const u32 seed[4]);

} // namespace tarvo
