// Parameter value types set and shown through their operation tables, and
// the command-line parser handing values to them.
#include <gtest/gtest.h>

#include <string>

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/moduleparam.h>

using namespace tarvo;

namespace tarvo {
bool slab_is_available_flag = true; // string values are copied, as after start-up
}

namespace {

// Any variable: wide enough and aligned for every scalar type.
union value {
	unsigned long long u64;
	bool flag;
	char* text;
};

std::string shown(const param_ops* ops, void* var)
{
	module_param_record kp = {"test.p", nullptr, ops, 0644, -1, 0, var};
	char buf[4096] = {};
	int n = ops->get(buf, &kp);
	return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
}

int set(const param_ops* ops, void* var, const char* text)
{
	module_param_record kp = {"test.p", nullptr, ops, 0644, -1, 0, var};
	return ops->set(text, &kp);
}

TEST(ParamTypes, NumbersOfEveryWidth)
{
	struct row {
		const param_ops* ops;
		const char* text;
		int result;
		const char* shows; // after the set, when it succeeded
	};
	const row rows[] = {
		{&param_ops_byte, "255", 0, "255\n"},
		{&param_ops_byte, "256", -ERANGE, nullptr},
		{&param_ops_byte, "0x10", 0, "16\n"},
		{&param_ops_short, "-32768", 0, "-32768\n"},
		{&param_ops_short, "32768", -ERANGE, nullptr},
		{&param_ops_ushort, "65535", 0, "65535\n"},
		{&param_ops_ushort, "-1", -EINVAL, nullptr},
		{&param_ops_long, "-9223372036854775808", 0, "-9223372036854775808\n"},
		{&param_ops_ullong, "18446744073709551615", 0, "18446744073709551615\n"},
		{&param_ops_hexint, "255", 0, "0x0000ff\n"},
		{&param_ops_hexint, "010", 0, "0x000008\n"},
		{&param_ops_int, "12x", -EINVAL, nullptr},
	};
	for (const row& r : rows) {
		value v = {};
		EXPECT_EQ(set(r.ops, &v, r.text), r.result) << r.text;
		if (r.shows) {
			EXPECT_EQ(shown(r.ops, &v), r.shows) << r.text;
		}
	}
}

TEST(ParamTypes, UintWithinBounds)
{
	unsigned int v = 7;
	module_param_record kp = {"test.p", nullptr, &param_ops_uint, 0644, -1, 0, &v};
	EXPECT_EQ(param_set_uint_minmax("5", &kp, 1, 10), 0);
	EXPECT_EQ(v, 5u);
	EXPECT_EQ(param_set_uint_minmax("11", &kp, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax(nullptr, &kp, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax("x", &kp, 1, 10), -EINVAL);
	EXPECT_EQ(v, 5u);
}

TEST(ParamTypes, BooleanFamily)
{
	bool b = false;
	EXPECT_EQ(set(&param_ops_invbool, &b, "n"), 0);
	EXPECT_TRUE(b);
	EXPECT_EQ(shown(&param_ops_invbool, &b), "N\n");
	EXPECT_EQ(set(&param_ops_invbool, &b, "maybe"), -EINVAL);

	int i = 5;
	EXPECT_EQ(set(&param_ops_bint, &i, "on"), 0);
	EXPECT_EQ(i, 1);
	EXPECT_EQ(set(&param_ops_bint, &i, "off"), 0);
	EXPECT_EQ(i, 0);
	EXPECT_EQ(set(&param_ops_bint, &i, nullptr), 0); // no value: true
	EXPECT_EQ(i, 1);

	bool once = false;
	EXPECT_EQ(set(&param_ops_bool_enable_only, &once, "N"), 0); // off over off
	EXPECT_FALSE(once);
	EXPECT_EQ(set(&param_ops_bool_enable_only, &once, "Y"), 0);
	EXPECT_EQ(set(&param_ops_bool_enable_only, &once, "N"), -EROFS);
	EXPECT_TRUE(once);
	EXPECT_EQ(shown(&param_ops_bool_enable_only, &once), "Y\n");
}

TEST(ParamTypes, StringPointerUpTo1024Characters)
{
	char* p = nullptr;
	std::string fits(1024, 'a'), too_long(1025, 'a');
	EXPECT_EQ(set(&param_ops_charp, &p, fits.c_str()), 0);
	EXPECT_EQ(std::string(p), fits);
	EXPECT_EQ(set(&param_ops_charp, &p, too_long.c_str()), -ENOSPC);
	EXPECT_EQ(std::string(p), fits);
	// The value is a copy: a changed source leaves it alone.
	char source[] = "first";
	EXPECT_EQ(set(&param_ops_charp, &p, source), 0);
	source[0] = 'F';
	EXPECT_EQ(shown(&param_ops_charp, &p), "first\n");
	param_free_charp(&p);
}

TEST(ParamTypes, StringCopiedIntoItsBuffer)
{
	char buf[6] = "";
	param_string s = {sizeof(buf), buf};
	EXPECT_EQ(set(&param_ops_string, &s, "hello"), 0);
	EXPECT_EQ(shown(&param_ops_string, &s), "hello\n");
	EXPECT_EQ(set(&param_ops_string, &s, "hello!"), -ENOSPC);
	EXPECT_STREQ(buf, "hello");
}

TEST(ParamTypes, ArraysTakeUpToTheirMaximum)
{
	int elems[4] = {};
	unsigned int count = 0;
	param_array arr = {4, sizeof(int), &count, &param_ops_int, elems};
	kernel_param_lock(nullptr);
	char list[] = "1,2,3";
	EXPECT_EQ(set(&param_array_ops, &arr, list), 0);
	EXPECT_EQ(count, 3u);
	EXPECT_EQ(shown(&param_array_ops, &arr), "1,2,3\n");
	char five[] = "5,6,7,8,9";
	EXPECT_EQ(set(&param_array_ops, &arr, five), -EINVAL);
	EXPECT_EQ(elems[3], 8); // the first four are stored
	EXPECT_EQ(count, 3u);
	char bad[] = "1,x,3";
	EXPECT_EQ(set(&param_array_ops, &arr, bad), -EINVAL); // the first error
	EXPECT_EQ(count, 3u);
	EXPECT_EQ(elems[2], 3);
	kernel_param_unlock(nullptr);

	// Without a count the whole array is shown.
	param_array fixed = {2, sizeof(int), nullptr, &param_ops_int, elems};
	EXPECT_EQ(shown(&param_array_ops, &fixed), "1,6\n"); // the failed element kept its value
}

TEST(ParamTypes, ArrayOfStringsReleasesEachElement)
{
	char* elems[3] = {};
	unsigned int count = 0;
	param_array arr = {3, sizeof(char*), &count, &param_ops_charp, elems};
	kernel_param_lock(nullptr);
	char list[] = "ab,cd";
	EXPECT_EQ(set(&param_array_ops, &arr, list), 0);
	kernel_param_unlock(nullptr);
	EXPECT_EQ(shown(&param_array_ops, &arr), "ab,cd\n");
	param_array_release(&arr); // the leak checker sees the copies go
}

// The parser: dashes match underscores, a boolean needs no value, an int does.
TEST(ParamTypes, ParserHandsValuesToTheTypes)
{
	int elems[4] = {};
	unsigned int count = 0;
	param_array arr = {4, sizeof(int), &count, &param_ops_int, elems};
	bool flag = false;
	int number = 0;
	const module_param_record table[] = {
		{"area.some_list", nullptr, &param_array_ops, 0644, 0, 0, &arr},
		{"area.flag_name", nullptr, &param_ops_bool, 0644, 0, 0, &flag},
		{"area.number", nullptr, &param_ops_int, 0644, 0, 0, &number},
	};
	char line[] = "area.some-list=4,5 area.flag-name area.number -- rest";
	char* rest = params_parse_all("test", line, table, 3, 0, 0, nullptr, nullptr);
	EXPECT_EQ(PTR_ERR(rest), -EINVAL); // the valueless int
	EXPECT_EQ(count, 2u);
	EXPECT_EQ(elems[1], 5);
	EXPECT_TRUE(flag);
	char ok[] = "area.number=3 -- rest";
	rest = params_parse_all("test", ok, table, 3, 0, 0, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(rest));
	EXPECT_STREQ(rest, "rest");
	EXPECT_EQ(number, 3);
}

} // namespace
