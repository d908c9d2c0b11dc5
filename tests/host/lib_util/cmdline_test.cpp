// Command-line helpers on quoted and odd command lines.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <tarvo/cmdline.h>
#include <tarvo/gfp_types.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace {

struct Word {
	std::string name;
	bool has_value;
	std::string value;
};

std::vector<Word> split(const std::string& line)
{
	std::vector<char> buf(line.begin(), line.end());
	buf.push_back('\0');
	std::vector<Word> words;
	char* args = buf.data();
	while (*args) {
		char *param, *val;
		args = next_arg(args, &param, &val);
		words.push_back({param, val != nullptr, val ? val : ""});
	}
	return words;
}

TEST(NextArg, QuotesAndSplits)
{
	struct {
		const char* line;
		std::vector<Word> want;
	} cases[] = {
		{"a=\"b c\" d", {{"a", true, "b c"}, {"d", false, ""}}},
		{"\"x y\"", {{"x y", false, ""}}},
		{"=v", {{"=v", false, ""}}},
		{"==v", {{"=", true, "v"}}},
		{"a==b", {{"a", true, "=b"}}},
		{"k=", {{"k", true, ""}}},
		{"k=\"\"", {{"k", true, ""}}},
		{"\"k=v w\" z", {{"k", true, "v w"}, {"z", false, ""}}},
		{"a\tb\n c", {{"a", false, ""}, {"b", false, ""}, {"c", false, ""}}},
		{"p=\"unterminated rest", {{"p", true, "unterminated rest"}}},
		{"\"", {{"", false, ""}}},
		{"-- x", {{"--", false, ""}, {"x", false, ""}}},
		{"a=b=c", {{"a", true, "b=c"}}},
		{"x   ", {{"x", false, ""}}},
		{"mid\"q r\"end", {{"mid\"q r\"end", false, ""}}},
	};
	for (const auto& c : cases) {
		auto got = split(c.line);
		ASSERT_EQ(got.size(), c.want.size()) << c.line;
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i].name, c.want[i].name) << c.line;
			EXPECT_EQ(got[i].has_value, c.want[i].has_value) << c.line;
			EXPECT_EQ(got[i].value, c.want[i].value) << c.line;
		}
	}
}

TEST(GetOption, Values)
{
	struct {
		const char* text;
		int result, value;
		const char* rest;
	} cases[] = {
		{"-12,7", 2, -12, "7"}, {"x", 0, 0, "x"}, {"5-9", 3, 5, "-9"}, {"0x10", 1, 16, ""},
		{"010,", 2, 8, ""},     {"42 z", 1, 42, " z"}, {"", 0, 99, ""},
		{"-2147483648", 1, INT_MIN, ""},
	};
	for (auto c : cases) {
		std::string s = c.text;
		char* p = s.data();
		int v = 99;
		EXPECT_EQ(get_option(&p, &v), c.result) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
		EXPECT_STREQ(p, c.rest) << c.text;
	}
	char* none = nullptr;
	int v;
	EXPECT_EQ(get_option(&none, &v), 0);
}

TEST(GetOptions, ListsAndRanges)
{
	struct {
		const char* text;
		int count;
		std::vector<int> want; // ints[0], ints[1..]
		const char* rest;
	} cases[] = {
		{"1-3,7", 5, {4, 1, 2, 3, 7}, ""},
		{"1,2,3", 3, {2, 1, 2}, "3"},
		{"4-2,9", 5, {0, 4}, "2,9"},
		{"5", 5, {1, 5}, ""},
		{"", 5, {0}, ""},
		{"7,x", 5, {1, 7}, "x"},
		// A range longer than the array reports only the stored values.
		{"1-10", 4, {3, 1, 2, 3}, "10"},
		// A range wider than an int holds.
		{"-2147483648-2147483647", 4, {3, INT_MIN, INT_MIN + 1, INT_MIN + 2}, "2147483647"},
	};
	for (const auto& c : cases) {
		std::vector<int> ints(c.count, -1);
		char* rest = get_options(c.text, c.count, ints.data());
		for (size_t i = 0; i < c.want.size(); i++)
			EXPECT_EQ(ints[i], c.want[i]) << c.text << " slot " << i;
		EXPECT_STREQ(rest, c.rest) << c.text;
	}
	// Counting mode: no slots written beyond ints[0].
	int only[2] = {-1, -1};
	get_options("1-3,7,9", 0, only);
	EXPECT_EQ(only[0], 5);
	EXPECT_EQ(only[1], -1);
	// A count beyond an int saturates.
	get_options("-5-2147483647", 0, only);
	EXPECT_EQ(only[0], INT_MAX);
}

TEST(Memparse, Suffixes)
{
	struct {
		const char* text;
		unsigned long long value;
		size_t end;
	} cases[] = {
		{"64K", 65536, 3}, {"0x10m", 16ULL << 20, 5}, {"12X", 12, 2}, {"1g", 1ULL << 30, 2},
		{"2T", 2ULL << 40, 2}, {"1P", 1ULL << 50, 2}, {"1E", 1ULL << 60, 2}, {"x", 0, 0}, {"077k", 63 << 10, 4},
	};
	for (auto c : cases) {
		char* end;
		EXPECT_EQ(memparse(c.text, &end), c.value) << c.text;
		EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
	}
	EXPECT_EQ(memparse("3M", nullptr), 3ULL << 20);
}

TEST(OptionList, Has)
{
	EXPECT_TRUE(option_list_has("foo,bar,baz", "bar"));
	EXPECT_TRUE(option_list_has("foo,bar,baz", "baz"));
	EXPECT_FALSE(option_list_has("foo,barx,baz", "bar"));
	EXPECT_FALSE(option_list_has("", "bar"));
	EXPECT_TRUE(option_list_has("bar", "bar"));
	EXPECT_FALSE(option_list_has("fo", "foo"));
}

TEST(ArgvSplit, Words)
{
	long live = tarvo_host::live_allocations();
	int argc = -1;
	char** argv = argv_split(GFP_KERNEL, "  one\ttwo  ", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2);
	EXPECT_STREQ(argv[0], "one");
	EXPECT_STREQ(argv[1], "two");
	EXPECT_EQ(argv[2], nullptr);
	argv_free(argv);

	argv = argv_split(GFP_KERNEL, "", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 0);
	EXPECT_EQ(argv[0], nullptr);
	argv_free(argv);

	tarvo_host::fail_allocations(2);
	EXPECT_EQ(argv_split(GFP_KERNEL, "a b", &argc), nullptr);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
}

} // namespace
