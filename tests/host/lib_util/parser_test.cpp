// Option token patterns, captures and conversions.
#include <gtest/gtest.h>

#include <string>

#include <tarvo/errno.h>
#include <tarvo/parser.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace {

enum { opt_size, opt_name, opt_short, opt_pct, opt_four, opt_mode, opt_err };

const match_entry tokens[] = {
	{opt_four, "four=%d,%d,%d,%d"}, {opt_size, "size=%u"},    {opt_short, "name=%3s"},
	{opt_name, "name=%s"},          {opt_pct, "rate=%d%%"},   {opt_mode, "mode=%o"},
	{opt_err, nullptr},
};

std::string cap(const substring& s) { return std::string(s.from, s.to); }

TEST(MatchToken, Patterns)
{
	struct {
		const char* option;
		int token;
		const char* arg0;
	} cases[] = {
		{"size=", opt_err, nullptr},       {"size=12", opt_size, "12"},   {"size=12k", opt_err, nullptr},
		{"name=", opt_err, nullptr},       {"name=abc", opt_short, "abc"}, {"name=abcdef", opt_name, "abcdef"},
		{"rate=50%", opt_pct, "50"},       {"rate=50", opt_err, nullptr}, {"four=1,2,3,4", opt_err, nullptr},
		{"mode=0755", opt_mode, "0755"},   {"mode=9", opt_err, nullptr},  {"size=0x10", opt_size, "0x10"},
	};
	for (auto c : cases) {
		std::string s = c.option;
		substring args[MAX_OPT_ARGS];
		EXPECT_EQ(match_token(s.data(), tokens, args), c.token) << c.option;
		if (c.arg0) {
			EXPECT_EQ(cap(args[0]), c.arg0) << c.option;
		}
	}
}

TEST(MatchToken, Conversions)
{
	std::string s = "size=4294967296";
	substring args[MAX_OPT_ARGS];
	ASSERT_EQ(match_token(s.data(), tokens, args), opt_size);
	int v = 7;
	EXPECT_EQ(match_int(&args[0], &v), -ERANGE);
	EXPECT_EQ(v, 7);
	u64 big = 0;
	EXPECT_EQ(match_u64(&args[0], &big), 0);
	EXPECT_EQ(big, 4294967296ULL);
	unsigned int u = 9;
	EXPECT_EQ(match_uint(&args[0], &u), -ERANGE);
	EXPECT_EQ(u, 9u);

	std::string text = "-0x1f 017 ff zz 123456789012345678901234";
	substring sub{text.data(), text.data() + 5};
	EXPECT_EQ(match_int(&sub, &v), 0);
	EXPECT_EQ(v, -31);
	sub = {text.data() + 6, text.data() + 9};
	EXPECT_EQ(match_octal(&sub, &v), 0);
	EXPECT_EQ(v, 15);
	sub = {text.data() + 10, text.data() + 12};
	EXPECT_EQ(match_hex(&sub, &v), 0);
	EXPECT_EQ(v, 255);
	sub = {text.data() + 13, text.data() + 15};
	EXPECT_EQ(match_int(&sub, &v), -EINVAL);
	sub = {text.data() + 16, text.data() + 16 + 24};
	EXPECT_EQ(match_int(&sub, &v), -ERANGE);
	EXPECT_EQ(match_u64(&sub, &big), -ERANGE);

	char buf[4];
	sub = {text.data() + 16, text.data() + 22};
	EXPECT_EQ(match_strlcpy(buf, &sub, sizeof(buf)), 6u);
	EXPECT_STREQ(buf, "123");
	char* dup = match_strdup(&sub);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "123456");
	kfree(dup);
}

TEST(MatchWildcard, Patterns)
{
	EXPECT_TRUE(match_wildcard("a*c?", "abxcd"));
	EXPECT_FALSE(match_wildcard("a*c", "ab"));
	EXPECT_TRUE(match_wildcard("*", ""));
	EXPECT_TRUE(match_wildcard("a*", "a"));
	EXPECT_TRUE(match_wildcard("*b*", "abc"));
	EXPECT_FALSE(match_wildcard("?", ""));
	EXPECT_TRUE(match_wildcard("a*b*c", "aXbYc"));
	EXPECT_FALSE(match_wildcard("abc", "abcd"));
}

} // namespace
