// Lenient readers: sscanf and simple_strto*.
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include <tarvo/kstrtox.h>
#include <tarvo/sprintf.h>

namespace {

TEST(Sscanf, NumbersAndLiterals)
{
	int a = -1, b = -1;
	EXPECT_EQ(tarvo::sscanf("12 34", "%d %d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 34);
	b = -1;
	EXPECT_EQ(tarvo::sscanf("12 34", "%d,%d", &a, &b), 1);
	EXPECT_EQ(b, -1);
	EXPECT_EQ(tarvo::sscanf("+5", "%d", &a), 0);
	EXPECT_EQ(tarvo::sscanf("-5", "%d", &a), 1);
	EXPECT_EQ(a, -5);
	EXPECT_EQ(tarvo::sscanf("-5", "%1d", &a), 0);
	unsigned int x;
	EXPECT_EQ(tarvo::sscanf("0x1A", "%x", &x), 1);
	EXPECT_EQ(x, 26u);
	EXPECT_EQ(tarvo::sscanf("010", "%i", &a), 1);
	EXPECT_EQ(a, 8);
	int n = -1;
	EXPECT_EQ(tarvo::sscanf("0xz", "%i%n", &a, &n), 1);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(n, 1);
	EXPECT_EQ(tarvo::sscanf("  42", "%u", &x), 1);
	EXPECT_EQ(x, 42u);
	EXPECT_EQ(tarvo::sscanf("777", "%o", &x), 1);
	EXPECT_EQ(x, 0777u);
	EXPECT_EQ(tarvo::sscanf("12345", "%3d%d", &a, &b), 2);
	EXPECT_EQ(a, 123);
	EXPECT_EQ(b, 45);
	EXPECT_EQ(tarvo::sscanf("7:8", "%d:%d", &a, &b), 2);
	EXPECT_EQ(tarvo::sscanf("7:8", "%d;%d", &a, &b), 1);
	EXPECT_EQ(tarvo::sscanf("50%", "%d%%", &a), 1);
}

TEST(Sscanf, Qualifiers)
{
	unsigned char c = 0;
	unsigned short h = 0;
	unsigned long long ll = 0;
	unsigned long l = 0;
	size_t z = 0;
	EXPECT_EQ(tarvo::sscanf("300 70000 -1 99999999999 5", "%hhu %hu %lld %lu %zu", &c, &h, &ll, &l, &z), 5);
	EXPECT_EQ(c, 44);
	EXPECT_EQ(h, 70000 & 0xffff);
	EXPECT_EQ(ll, ULLONG_MAX);
	EXPECT_EQ(l, 99999999999UL);
	EXPECT_EQ(z, 5u);
}

TEST(Sscanf, StringsCharactersAndSets)
{
	char s[16], t[16];
	std::memset(s, 'X', sizeof(s));
	EXPECT_EQ(tarvo::sscanf("abcdef", "%3s", s), 1);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(tarvo::sscanf("   word next", "%s %s", s, t), 2);
	EXPECT_STREQ(s, "word");
	EXPECT_STREQ(t, "next");
	std::memset(s, 'X', sizeof(s));
	EXPECT_EQ(tarvo::sscanf(" ab", "%c", s), 1);
	EXPECT_EQ(s[0], ' ');
	EXPECT_EQ(s[1], 'X');
	EXPECT_EQ(tarvo::sscanf("abc", "%2c", s), 1);
	EXPECT_EQ(std::memcmp(s, "abX", 3), 0);
	EXPECT_EQ(tarvo::sscanf("abc", "%[a-z]", s), 0);
	EXPECT_EQ(tarvo::sscanf("ab,cd", "%5[^,]", s), 1);
	EXPECT_STREQ(s, "ab");
	EXPECT_EQ(tarvo::sscanf("a-b", "%5[-a]", s), 1);
	EXPECT_STREQ(s, "a-");
	EXPECT_EQ(tarvo::sscanf("xyz", "%5[a]", s), 0);
}

TEST(Sscanf, SuppressedCountAndEnd)
{
	int a = 0, n = -1;
	EXPECT_EQ(tarvo::sscanf("1 2", "%*d %d", &a), 1);
	EXPECT_EQ(a, 2);
	EXPECT_EQ(tarvo::sscanf("aaa", "%*[a]"), 0);
	EXPECT_EQ(tarvo::sscanf("12 abc", "%d %n", &a, &n), 1);
	EXPECT_EQ(n, 3);
	EXPECT_EQ(tarvo::sscanf("", "%d", &a), 0);
	EXPECT_EQ(tarvo::sscanf("5", "%d %d", &a, &n), 1);
	const char* z = "%0d";
	EXPECT_EQ(tarvo::sscanf("5", z, &a), 0);
	const char* bad = "%q";
	EXPECT_EQ(tarvo::sscanf("5", bad, &a), 0);
}

TEST(SimpleStrto, StopsWrapsAndReportsEnd)
{
	char* end;
	const char spaced[] = "  5";
	EXPECT_EQ(tarvo::simple_strtoul(spaced, &end, 10), 0u);
	EXPECT_EQ(end, spaced);
	const char hex[] = "0x10";
	EXPECT_EQ(tarvo::simple_strtoul(hex, &end, 16), 16u);
	EXPECT_EQ(end, hex + 4);
	EXPECT_EQ(tarvo::simple_strtoull("99999999999999999999", nullptr, 10), 7766279631452241919ULL);
	const char neg[] = "-42abc";
	EXPECT_EQ(tarvo::simple_strtol(neg, &end, 10), -42);
	EXPECT_EQ(end, neg + 3);
	EXPECT_EQ(tarvo::simple_strtoll("-0x10", nullptr, 0), -16);
	EXPECT_EQ(tarvo::simple_strtoull("0755", nullptr, 0), 0755u);
	EXPECT_EQ(tarvo::simple_strtoull("+1", nullptr, 10), 0u);
	// The most negative value, and beyond it a silent wrap.
	EXPECT_EQ(tarvo::simple_strtol("-9223372036854775808", nullptr, 10), LONG_MIN);
	EXPECT_EQ(tarvo::simple_strtoll("-9223372036854775809", nullptr, 10), LLONG_MAX);
	long long v = 0;
	EXPECT_EQ(tarvo::sscanf("-9223372036854775808", "%lld", &v), 1);
	EXPECT_EQ(v, LLONG_MIN);
}

} // namespace
