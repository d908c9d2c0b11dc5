// ChaCha20 (RFC 8439 2.3.2) and BLAKE2s (RFC 7693 appendix B, and hashlib
// over keys, lengths and block edges).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "../../../drivers/char/random_crypto.h"
#include "blake2s_oracle.h"

using namespace tarvo;

namespace {

std::string hex(const u8* p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		std::snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

TEST(ChaCha20, Rfc8439BlockVector)
{
	u8 key[32];
	for (int i = 0; i < 32; i++)
		key[i] = static_cast<u8>(i);
	u32 state[16];
	chacha_init_consts(state, key);
	state[12] = 1;
	state[13] = 0x09000000;
	state[14] = 0x4a000000;
	state[15] = 0;
	u8 out[64];
	chacha20_block(state, out);
	EXPECT_EQ(hex(out, 64), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
				"d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
	EXPECT_EQ(state[12], 2u);
}

TEST(Blake2s, Rfc7693Abc)
{
	u8 out[32];
	blake2s(out, "abc", nullptr, 32, 3, 0);
	EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2s, MatchesHashlib)
{
	for (const auto& row : blake2s_oracle) {
		u8 key[32], data[256], out[32];
		for (unsigned i = 0; i < row.keylen; i++)
			key[i] = static_cast<u8>(i);
		for (unsigned i = 0; i < row.inlen; i++)
			data[i] = static_cast<u8>((i * 7 + 3) & 0xff);
		blake2s(out, data, key, row.outlen, row.inlen, row.keylen);
		EXPECT_EQ(hex(out, row.outlen), row.hex) << row.keylen << "/" << row.inlen << "/" << row.outlen;
		// The same in pieces of 1 byte.
		blake2s_state s;
		blake2s_init_key(&s, row.outlen, key, row.keylen);
		for (unsigned i = 0; i < row.inlen; i++)
			blake2s_update(&s, data + i, 1);
		blake2s_final(&s, out);
		EXPECT_EQ(hex(out, row.outlen), row.hex);
	}
}

} // namespace
