// Integer math, the generator and identifiers, base64, glob, MAC and UCS-2
// tables, the CPU signature and the raw boot-option scan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tarvo/base64.h>
#include <tarvo/cmdline.h>
#include <tarvo/cpu_signature.h>
#include <tarvo/errno.h>
#include <tarvo/glob.h>
#include <tarvo/hwaddr.h>
#include <tarvo/math.h>
#include <tarvo/prandom.h>
#include <tarvo/ucs2_string.h>
#include <tarvo/uuid.h>

#include "tarvo_host.h"

namespace tarvo {
// The entropy source, played by a counter so the identifiers are known.
void get_random_bytes(void* buf, size_t len)
{
	static unsigned char next = 0;
	auto* p = static_cast<unsigned char*>(buf);
	for (size_t i = 0; i < len; i++)
		p[i] = next++;
}
} // namespace tarvo

using namespace tarvo;

namespace {

TEST(Math, GcdLcm)
{
	struct {
		unsigned long a, b, gcd, lcm;
	} cases[] = {{0, 0, 0, 0}, {12, 18, 6, 36}, {7, 1, 1, 7}, {4, 6, 2, 12}, {0, 5, 5, 0},
		     {5, 0, 5, 0}, {1UL << 40, 1UL << 20, 1UL << 20, 1UL << 40}, {48, 180, 12, 720}, {17, 17, 17, 17}};
	for (auto c : cases) {
		EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << "," << c.b;
		EXPECT_EQ(lcm(c.a, c.b), c.lcm) << c.a << "," << c.b;
	}
	EXPECT_EQ(lcm_not_zero(0, 5), 5u);
	EXPECT_EQ(lcm_not_zero(5, 0), 5u);
	EXPECT_EQ(lcm_not_zero(4, 6), 12u);
}

TEST(Math, SqrtPow)
{
	EXPECT_EQ(int_sqrt(0), 0u);
	EXPECT_EQ(int_sqrt(1), 1u);
	EXPECT_EQ(int_sqrt(15), 3u);
	EXPECT_EQ(int_sqrt(16), 4u);
	EXPECT_EQ(int_sqrt(~0UL), 0xffffffffUL);
	for (unsigned long x = 0; x < 100000; x += 7) {
		unsigned long r = int_sqrt(x);
		ASSERT_LE(r * r, x);
		ASSERT_GT((r + 1) * (r + 1), x);
	}
	EXPECT_EQ(int_pow(3, 4), 81u);
	EXPECT_EQ(int_pow(2, 64), 0u);
	EXPECT_EQ(int_pow(7, 0), 1u);
}

TEST(Math, Logs)
{
	EXPECT_EQ(intlog2(1), 0u);
	EXPECT_EQ(intlog2(2), 1u << 24);
	EXPECT_EQ(intlog2(1024), 10u << 24);
	long warned = tarvo_host::warnings();
	EXPECT_EQ(intlog2(0), 0u);
	EXPECT_EQ(intlog10(0), 0u);
	EXPECT_EQ(tarvo_host::warnings(), warned + 2);
	// log2(3) = 1.58496 -> 0x195c01a in 8.24; allow interpolation error.
	EXPECT_NEAR(static_cast<double>(intlog2(3)) / (1 << 24), 1.5849625, 1e-4);
	EXPECT_NEAR(static_cast<double>(intlog10(1000)) / (1 << 24), 3.0, 1e-4);
	EXPECT_NEAR(static_cast<double>(intlog2(0xffffffff)) / (1 << 24), 32.0, 1e-4);
}

TEST(Math, Reciprocals)
{
	auto r1 = reciprocal_value(1);
	EXPECT_EQ(r1.m, 1u);
	EXPECT_EQ(r1.sh1, 0);
	EXPECT_EQ(r1.sh2, 0);
	auto r7 = reciprocal_value(7);
	EXPECT_EQ(r7.sh1, 1);
	EXPECT_EQ(r7.sh2, 2);
	for (u32 d : {1u, 2u, 3u, 7u, 10u, 641u, 65537u, 0x7fffffffu, 0x80000000u, 0xfffffffbu}) {
		auto r = reciprocal_value(d);
		for (u32 a : {0u, 1u, 6u, 7u, 100u, 12345678u, 0x7fffffffu, 0xfffffffeu, 0xffffffffu})
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << "/" << d;
	}
	auto adv = reciprocal_value_adv(10, 32);
	EXPECT_EQ(adv.exp, 4);
	// A divisor above 2^31 warns and still yields a defined result.
	long warned = tarvo_host::warnings();
	auto big = reciprocal_value_adv(0x80000001u, 32);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_EQ(big.exp, 32);

	u64 rem;
	EXPECT_EQ(iter_div_u64_rem(10, 3, &rem), 3u);
	EXPECT_EQ(rem, 1u);
	EXPECT_EQ(iter_div_u64_rem(2, 3, &rem), 0u);
	EXPECT_EQ(rem, 2u);
}

TEST(Math, RationalApproximation)
{
	unsigned long n, d;
	rational_best_approximation(314159, 100000, 1000, 1000, &n, &d);
	EXPECT_EQ(n, 355u);
	EXPECT_EQ(d, 113u);
	rational_best_approximation(1, 3, 10, 10, &n, &d);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(d, 3u);
	rational_best_approximation(31, 1000, 255, 255, &n, &d); // 0.031 ~ 4/129, not 1/32
	EXPECT_EQ(n, 4u);
	EXPECT_EQ(d, 129u);
	rational_best_approximation(5, 1, 3, 3, &n, &d); // numerator capped
	EXPECT_EQ(n, 3u);
	EXPECT_EQ(d, 1u);
}

TEST(Math, DecimalWidth)
{
	struct {
		int v, w;
	} cases[] = {{0, 1}, {-5, 2}, {10, 2}, {-100, 4}, {9, 1}, {99, 2}, {2147483647, 10}, {-2147483647 - 1, 11}};
	for (auto c : cases)
		EXPECT_EQ(decimal_width(c.v), c.w) << c.v;
}

TEST(Prandom, Lfsr113)
{
	// Reference: the generator's rule applied by hand for one step.
	prandom_state s = {2, 8, 16, 128};
	u32 s1 = ((2u & 0xfffffffeu) << 18) ^ (((2u << 6) ^ 2u) >> 13);
	u32 s2 = ((8u & 0xfffffff8u) << 2) ^ (((8u << 2) ^ 8u) >> 27);
	u32 s3 = ((16u & 0xfffffff0u) << 7) ^ (((16u << 13) ^ 16u) >> 21);
	u32 s4 = ((128u & 0xffffff80u) << 13) ^ (((128u << 3) ^ 128u) >> 12);
	EXPECT_EQ(prandom_u32_state(&s), s1 ^ s2 ^ s3 ^ s4);

	prandom_state a = {12345, 67890, 13579, 24680}, b = a;
	u8 bytes[7];
	prandom_bytes_state(&a, bytes, sizeof(bytes));
	u32 v0 = prandom_u32_state(&b), v1 = prandom_u32_state(&b);
	EXPECT_EQ(std::memcmp(bytes, &v0, 4), 0);
	EXPECT_EQ(std::memcmp(bytes + 4, &v1, 3), 0);
	EXPECT_EQ(a.s1, b.s1); // exactly two values were used

	const u32 zeros[4] = {0, 0, 0, 0};
	prandom_seed_state(&s, zeros);
	EXPECT_EQ(s.s1, 2u);
	EXPECT_EQ(s.s2, 8u);
	EXPECT_EQ(s.s3, 16u);
	EXPECT_EQ(s.s4, 128u);
}

TEST(Uuid, ParseValidateGenerate)
{
	const char* text = "00112233-4455-6677-8899-aabbccddeeff";
	uuid_t u;
	guid_t g;
	ASSERT_EQ(uuid_parse(text, &u), 0);
	ASSERT_EQ(guid_parse(text, &g), 0);
	const u8 want_u[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	const u8 want_g[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(std::memcmp(u.b, want_u, 16), 0);
	EXPECT_EQ(std::memcmp(g.b, want_g, 16), 0);
	EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-AABBCCDDEEFFxyz"));
	EXPECT_FALSE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeef"));
	EXPECT_FALSE(uuid_is_valid("00112233+4455-6677-8899-aabbccddeeff"));
	EXPECT_FALSE(uuid_is_valid("0011223g-4455-6677-8899-aabbccddeeff"));
	EXPECT_EQ(uuid_parse("nonsense", &u), -EINVAL);

	unsigned char r[16];
	generate_random_uuid(r);
	EXPECT_EQ(r[6] >> 4, 4);
	EXPECT_EQ(r[8] >> 6, 2);
	generate_random_guid(r);
	EXPECT_EQ(r[7] >> 4, 4);
	EXPECT_EQ(r[8] >> 6, 2);
}

TEST(Base64, RoundTripsAndErrors)
{
	struct {
		const char* raw;
		const char* enc;
	} cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"foobar", "Zm9vYmFy"},
		     {"\xff\xfe\xfd", "//79"}};
	for (auto c : cases) {
		char out[64];
		int n = base64_encode(reinterpret_cast<const u8*>(c.raw), static_cast<int>(strlen(c.raw)), out);
		EXPECT_EQ(std::string(out, n), c.enc);
		u8 back[64];
		int m = base64_decode(c.enc, static_cast<int>(strlen(c.enc)), back);
		ASSERT_EQ(m, static_cast<int>(strlen(c.raw))) << c.enc;
		EXPECT_EQ(std::memcmp(back, c.raw, m), 0);
	}
	u8 back[16];
	EXPECT_EQ(base64_decode("YW Jj", 5, back), -1);
	EXPECT_EQ(base64_decode("YR", 2, back), -1); // the last character has non-zero spare bits
	EXPECT_EQ(base64_decode("YQ", 2, back), 1);
	EXPECT_EQ(base64_decode("YQ\0=", 4, back), -1);
	EXPECT_EQ(base64_decode("Y!==", 4, back), -1);
}

TEST(Glob, Patterns)
{
	struct {
		const char* pat;
		const char* str;
		bool match;
	} cases[] = {
		{"*.c", "main.c", true},   {"*.c", "main.h", false}, {"[]x]", "]", true},   {"[]x]", "x", true},
		{"[]x]", "y", false},      {"[a-]", "-", true},      {"[a-]", "a", true},   {"\\*", "*", true},
		{"\\*", "a", false},       {"a[", "a[", true},       {"a[", "a", false},    {"?", "", false},
		{"a?c", "abc", true},      {"[!a-c]x", "dx", true},  {"[!a-c]x", "bx", false}, {"*", "", true},
		{"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false}, {"[0-9][0-9]", "42", true},
		{"ST*[0-9]*", "ST3500418AS", true}, {"", "", true}, {"", "a", false}, {"a", "", false},
	};
	for (auto c : cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " vs " << c.str;
	EXPECT_TRUE(glob_match_len("main.c", "main.cXYZ", 6));
	EXPECT_FALSE(glob_match_len("main.c", "main.cXYZ", 7));
	EXPECT_TRUE(glob_match_len("ma*", "maXXXX", 3));
}

TEST(Mac, Pton)
{
	u8 mac[6];
	ASSERT_TRUE(mac_pton("00:1A:2b:3C:4d:5E", mac));
	const u8 want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	EXPECT_EQ(std::memcmp(mac, want, 6), 0);
	EXPECT_TRUE(mac_pton("00:1a:2b:3c:4d:5e and more", mac));
	EXPECT_FALSE(mac_pton("00-1a-2b-3c-4d-5e", mac));
	EXPECT_FALSE(mac_pton("00:1a:2b:3c:4d:5", mac));
	EXPECT_FALSE(mac_pton("00:1a:2b:3c:4d:5g", mac));
}

TEST(Ucs2, Strings)
{
	const ucs2_char_t hello[] = {'h', 'e', 'l', 'l', 'o', 0};
	EXPECT_EQ(ucs2_strlen(hello), 5u);
	EXPECT_EQ(ucs2_strnlen(hello, 3), 3u);
	EXPECT_EQ(ucs2_strsize(hello, 7), 6u);
	const ucs2_char_t help[] = {'h', 'e', 'l', 'p', 0};
	EXPECT_EQ(ucs2_strncmp(hello, help, 5), -1);
	EXPECT_EQ(ucs2_strncmp(hello, help, 3), 0);
	EXPECT_EQ(ucs2_strncmp(hello, hello, 100), 0);
	const ucs2_char_t hi[] = {0xffff, 0};
	EXPECT_EQ(ucs2_strncmp(hi, hello, 1), 1); // unsigned comparison

	ucs2_char_t dst[6];
	EXPECT_EQ(ucs2_strscpy(dst, hello, 6), 5);
	EXPECT_EQ(ucs2_strscpy(dst, hello, 3), -E2BIG);
	EXPECT_EQ(dst[2], 0);
	EXPECT_EQ(ucs2_strscpy(dst, hello, 0), -E2BIG);

	const ucs2_char_t mixed[] = {'A', 0xe9, 0x20ac, 0xd800, 0};
	EXPECT_EQ(ucs2_utf8size(mixed), 1u + 2u + 3u + 3u);
	u8 out[16];
	EXPECT_EQ(ucs2_as_utf8(out, mixed, sizeof(out)), 9u);
	const u8 want[] = {'A', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xed, 0xa0, 0x80, 0};
	EXPECT_EQ(std::memcmp(out, want, 10), 0);

	const ucs2_char_t euro[] = {0x20ac, 0};
	u8 small[2] = {0x55, 0x55};
	EXPECT_EQ(ucs2_as_utf8(small, euro, 2), 0u);
	EXPECT_EQ(small[0], 0);
	EXPECT_EQ(small[1], 0x55);
}

TEST(CpuSignature, Fields)
{
	EXPECT_EQ(x86_family(0x00100f00), 0x10u);
	EXPECT_EQ(x86_family(0x00000f00), 0xfu);
	EXPECT_EQ(x86_model(0x000306c3), 0x3cu);
	EXPECT_EQ(x86_stepping(0x000306c3), 3u);
	EXPECT_EQ(x86_model(0x00030520), 0x2u); // family 5 ignores the extended model
}

TEST(BootCmdline, GetOption)
{
	struct {
		const char* line;
		const char* opt;
		int size;
		int result;
		const char* buf;
	} cases[] = {
		{"a=1 ab=22 a=333", "a", 8, 3, "333"}, {"a", "a", 8, -1, ""},     {"xa=1", "a", 8, -1, ""},
		{"a=123456", "a", 4, 6, "123"},        {"ab=1", "a", 8, -1, ""},  {" \ta=x\x01", "a", 8, 1, "x"},
		{"a= b", "a", 8, 0, ""},
	};
	for (auto c : cases) {
		char buf[16];
		std::memset(buf, 0x55, sizeof(buf));
		buf[0] = 0;
		EXPECT_EQ(boot_cmdline_get_option(c.line, c.opt, buf, c.size), c.result) << c.line;
		EXPECT_STREQ(buf, c.buf) << c.line;
	}
	char untouched = 'Z';
	EXPECT_EQ(boot_cmdline_get_option("a=1", "a", &untouched, 0), 1);
	EXPECT_EQ(untouched, 'Z');
	EXPECT_EQ(boot_cmdline_get_option(nullptr, "a", &untouched, 0), -1);
	// Only the first 2048 bytes are scanned.
	std::string longline(2048, 'x');
	longline += " a=1";
	char buf[8];
	EXPECT_EQ(boot_cmdline_get_option(longline.c_str(), "a", buf, sizeof(buf)), -1);
}

// Bare words in a line in memory: a word with a value or a longer word of
// the same start is not the bare word.
TEST(BootCmdline, BareWordInMemory)
{
	struct {
		const char* line;
		const char* word;
		bool found;
	} cases[] = {
		{"noxsave", "noxsave", true},
		{"quiet noxsave\tx", "noxsave", true},
		{"noxsaveopt", "noxsave", false},
		{"noxsave=1", "noxsave", false},
		{"anoxsave", "noxsave", false},
		{"", "noxsave", false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(boot_cmdline_has_word(c.line, c.word), c.found) << c.line;
	EXPECT_FALSE(boot_cmdline_has_word(nullptr, "a"));
}

} // namespace
