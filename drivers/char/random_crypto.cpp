// ChaCha20 block function and BLAKE2s for the random-number generator.
#include <tarvo/string.h>

#include "random_crypto.h"

namespace tarvo {

namespace {

u32 rol32(u32 v, unsigned int n) { return (v << n) | (v >> (32 - n)); }
u32 ror32(u32 v, unsigned int n) { return (v >> n) | (v << (32 - n)); }
u32 get_le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
void put_le32(u8* p, u32 v)
{
	p[0] = static_cast<u8>(v);
	p[1] = static_cast<u8>(v >> 8);
	p[2] = static_cast<u8>(v >> 16);
	p[3] = static_cast<u8>(v >> 24);
}

void quarter_round(u32* x, int a, int b, int c, int d)
{
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 16);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 12);
	x[a] += x[b];
	x[d] = rol32(x[d] ^ x[a], 8);
	x[c] += x[d];
	x[b] = rol32(x[b] ^ x[c], 7);
}

constexpr u32 blake2s_iv[8] = { 0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
				0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19 };

constexpr u8 blake2s_sigma[10][16] = {
	{ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 }, { 14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3 },
	{ 11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4 }, { 7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8 },
	{ 9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13 }, { 2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9 },
	{ 12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11 }, { 13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10 },
	{ 6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5 }, { 10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0 },
};

void blake2s_compress(blake2s_state* s, const u8* block, u32 inc)
{
	u32 m[16], v[16];
	s->t[0] += inc;
	s->t[1] += s->t[0] < inc;
	for (int i = 0; i < 16; i++)
		m[i] = get_le32(block + 4 * i);
	for (int i = 0; i < 8; i++)
		v[i] = s->h[i];
	v[8] = blake2s_iv[0];
	v[9] = blake2s_iv[1];
	v[10] = blake2s_iv[2];
	v[11] = blake2s_iv[3];
	v[12] = blake2s_iv[4] ^ s->t[0];
	v[13] = blake2s_iv[5] ^ s->t[1];
	v[14] = blake2s_iv[6] ^ s->f[0];
	v[15] = blake2s_iv[7] ^ s->f[1];
	auto g = [&](int r, int i, int a, int b, int c, int d) {
		v[a] = v[a] + v[b] + m[blake2s_sigma[r][2 * i]];
		v[d] = ror32(v[d] ^ v[a], 16);
		v[c] = v[c] + v[d];
		v[b] = ror32(v[b] ^ v[c], 12);
		v[a] = v[a] + v[b] + m[blake2s_sigma[r][2 * i + 1]];
		v[d] = ror32(v[d] ^ v[a], 8);
		v[c] = v[c] + v[d];
		v[b] = ror32(v[b] ^ v[c], 7);
	};
	for (int r = 0; r < 10; r++) {
		g(r, 0, 0, 4, 8, 12);
		g(r, 1, 1, 5, 9, 13);
		g(r, 2, 2, 6, 10, 14);
		g(r, 3, 3, 7, 11, 15);
		g(r, 4, 0, 5, 10, 15);
		g(r, 5, 1, 6, 11, 12);
		g(r, 6, 2, 7, 8, 13);
		g(r, 7, 3, 4, 9, 14);
	}
	for (int i = 0; i < 8; i++)
		s->h[i] ^= v[i] ^ v[i + 8];
	memzero_explicit(m, sizeof(m));
	memzero_explicit(v, sizeof(v));
}

} // namespace

void memzero_explicit(void* p, size_t n)
{
	memset(p, 0, n);
	asm volatile("" : : "r"(p) : "memory");
}

void chacha_init_consts(u32 state[16], const u8 key[CHACHA_KEY_SIZE])
{
	state[0] = 0x61707865; // "expand 32-byte k"
	state[1] = 0x3320646e;
	state[2] = 0x79622d32;
	state[3] = 0x6b206574;
	for (int i = 0; i < 8; i++)
		state[4 + i] = get_le32(key + 4 * i);
	state[12] = state[13] = state[14] = state[15] = 0;
}

void chacha20_block(u32 state[16], u8 out[CHACHA_BLOCK_SIZE])
{
	u32 x[16];
	for (int i = 0; i < 16; i++)
		x[i] = state[i];
	for (int i = 0; i < 10; i++) {
		quarter_round(x, 0, 4, 8, 12);
		quarter_round(x, 1, 5, 9, 13);
		quarter_round(x, 2, 6, 10, 14);
		quarter_round(x, 3, 7, 11, 15);
		quarter_round(x, 0, 5, 10, 15);
		quarter_round(x, 1, 6, 11, 12);
		quarter_round(x, 2, 7, 8, 13);
		quarter_round(x, 3, 4, 9, 14);
	}
	for (int i = 0; i < 16; i++)
		put_le32(out + 4 * i, x[i] + state[i]);
	state[12]++;
	memzero_explicit(x, sizeof(x));
}

void blake2s_init_key(blake2s_state* s, size_t outlen, const void* key, size_t keylen)
{
	memset(s, 0, sizeof(*s));
	for (int i = 0; i < 8; i++)
		s->h[i] = blake2s_iv[i];
	s->h[0] ^= 0x01010000u | static_cast<u32>(keylen) << 8 | static_cast<u32>(outlen);
	s->outlen = static_cast<unsigned int>(outlen);
	if (keylen) {
		memcpy(s->buf, key, keylen);
		s->buflen = BLAKE2S_BLOCK_SIZE;
	}
}

void blake2s_init(blake2s_state* s, size_t outlen) { blake2s_init_key(s, outlen, nullptr, 0); }

void blake2s_update(blake2s_state* s, const void* in_v, size_t inlen)
{
	const u8* in = static_cast<const u8*>(in_v);
	while (inlen > 0) {
		// The last block is compressed only at finalisation.
		if (s->buflen == BLAKE2S_BLOCK_SIZE) {
			blake2s_compress(s, s->buf, BLAKE2S_BLOCK_SIZE);
			s->buflen = 0;
		}
		size_t fill = BLAKE2S_BLOCK_SIZE - s->buflen;
		if (fill > inlen)
			fill = inlen;
		memcpy(s->buf + s->buflen, in, fill);
		s->buflen += static_cast<unsigned int>(fill);
		in += fill;
		inlen -= fill;
	}
}

void blake2s_final(blake2s_state* s, u8* out)
{
	s->f[0] = 0xffffffffu;
	memset(s->buf + s->buflen, 0, BLAKE2S_BLOCK_SIZE - s->buflen);
	blake2s_compress(s, s->buf, s->buflen);
	u8 full[BLAKE2S_HASH_SIZE];
	for (int i = 0; i < 8; i++)
		put_le32(full + 4 * i, s->h[i]);
	memcpy(out, full, s->outlen);
	memzero_explicit(full, sizeof(full));
	memzero_explicit(s, sizeof(*s));
}

void blake2s(u8* out, const void* in, const void* key, size_t outlen, size_t inlen, size_t keylen)
{
	blake2s_state s;
	blake2s_init_key(&s, outlen, key, keylen);
	blake2s_update(&s, in, inlen);
	blake2s_final(&s, out);
}

} // namespace tarvo
