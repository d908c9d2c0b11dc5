// The two primitives of the random-number generator: the ChaCha20 block
// function (RFC 8439) and BLAKE2s with an optional key (RFC 7693).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr size_t CHACHA_BLOCK_SIZE = 64;
constexpr size_t CHACHA_KEY_SIZE = 32;
constexpr size_t BLAKE2S_HASH_SIZE = 32;
constexpr size_t BLAKE2S_BLOCK_SIZE = 64;
constexpr size_t BLAKE2S_KEY_SIZE = 32;

// state words 0-3 constants, 4-11 key, 12 counter, 13-15 nonce (or a
// 64-bit counter in 12-13). One block of 20 rounds into out; word 12 is
// incremented.
void chacha20_block(u32 state[16], u8 out[CHACHA_BLOCK_SIZE]);
// Words 0-3 = "expand 32-byte k", 4-11 = key, 12-15 = 0.
void chacha_init_consts(u32 state[16], const u8 key[CHACHA_KEY_SIZE]);

struct blake2s_state {
	u32 h[8];
	u32 t[2];
	u32 f[2];
	u8 buf[BLAKE2S_BLOCK_SIZE];
	unsigned int buflen;
	unsigned int outlen;
};

void blake2s_init(blake2s_state* state, size_t outlen);
void blake2s_init_key(blake2s_state* state, size_t outlen, const void* key, size_t keylen);
void blake2s_update(blake2s_state* state, const void* in, size_t inlen);
// Writes outlen bytes and wipes the state.
void blake2s_final(blake2s_state* state, u8* out);
// One-shot keyed (keylen may be 0) hash.
void blake2s(u8* out, const void* in, const void* key, size_t outlen, size_t inlen, size_t keylen);

// Zeroing the compiler keeps.
void memzero_explicit(void* p, size_t n);

} // namespace tarvo
