// Strict integer conversion, from kernel strings and from user memory.
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include <tarvo/kstrtox.h>
#include <tarvo/slab.h>

#include "fixtures.h"
#include "tarvo_host.h"

namespace {

constexpr int EINVAL_ = -22;
constexpr int ERANGE_ = -34;

TEST(Kstrtox, Unsigned64)
{
	struct {
		const char* s;
		unsigned int base;
		int rv;
		unsigned long long v;
	} rows[] = {
		{"0x1f", 0, 0, 31},
		{"0x1f", 16, 0, 31},
		{"1f", 16, 0, 31},
		{"0X1F", 16, 0, 31},
		{"0x1f", 10, EINVAL_, 0},
		{"0x", 0, EINVAL_, 0},
		{"0xg", 0, EINVAL_, 0},
		{"0x", 16, EINVAL_, 0},
		{"017", 0, 0, 15},
		{"08", 0, EINVAL_, 0},
		{"0", 0, 0, 0},
		{"12\n", 10, 0, 12},
		{"12\n\n", 10, EINVAL_, 0},
		{"12 ", 10, EINVAL_, 0},
		{" 12", 10, EINVAL_, 0},
		{"", 10, EINVAL_, 0},
		{"\n", 10, EINVAL_, 0},
		{"+5", 10, 0, 5},
		{"++5", 10, EINVAL_, 0},
		{"-1", 10, EINVAL_, 0},
		{"18446744073709551615", 10, 0, ULLONG_MAX},
		{"18446744073709551616", 10, ERANGE_, 0},
		{"99999999999999999999999", 10, ERANGE_, 0},
		{"ffffffffffffffff", 16, 0, ULLONG_MAX},
		{"10000000000000000", 16, ERANGE_, 0},
		{"1777777777777777777777", 8, 0, ULLONG_MAX},
		{"2000000000000000000000", 8, ERANGE_, 0},
	};
	for (auto& r : rows) {
		unsigned long long v = 0xdead;
		EXPECT_EQ(tarvo::kstrtoull(r.s, r.base, &v), r.rv) << r.s;
		EXPECT_EQ(v, r.rv ? 0xdeadULL : r.v) << r.s; // untouched on failure
	}
}

TEST(Kstrtox, Signed64)
{
	struct {
		const char* s;
		int rv;
		long long v;
	} rows[] = {
		{"-9223372036854775808", 0, LLONG_MIN},
		{"9223372036854775807", 0, LLONG_MAX},
		{"9223372036854775808", ERANGE_, 0},
		{"-9223372036854775809", ERANGE_, 0},
		{"+5", 0, 5},
		{"-+5", EINVAL_, 0},
		{"--5", EINVAL_, 0},
		{"-0", 0, 0},
		{"-12\n", 0, -12},
	};
	for (auto& r : rows) {
		long long v = 77;
		EXPECT_EQ(tarvo::kstrtoll(r.s, 10, &v), r.rv) << r.s;
		EXPECT_EQ(v, r.rv ? 77 : r.v) << r.s;
	}
}

TEST(Kstrtox, NarrowTypes)
{
	unsigned char u8v = 1;
	signed char s8v = 1;
	unsigned short u16v = 1;
	short s16v = 1;
	unsigned int u32v = 1;
	int s32v = 1;
	EXPECT_EQ(tarvo::kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(tarvo::kstrtou8("256", 10, &u8v), ERANGE_);
	EXPECT_EQ(tarvo::kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	EXPECT_EQ(tarvo::kstrtos8("128", 10, &s8v), ERANGE_);
	EXPECT_EQ(tarvo::kstrtou16("0xffff", 0, &u16v), 0);
	EXPECT_EQ(u16v, 0xffff);
	EXPECT_EQ(tarvo::kstrtou16("65536", 10, &u16v), ERANGE_);
	EXPECT_EQ(tarvo::kstrtos16("-32769", 10, &s16v), ERANGE_);
	EXPECT_EQ(tarvo::kstrtouint("4294967295", 10, &u32v), 0);
	EXPECT_EQ(u32v, 4294967295u);
	EXPECT_EQ(tarvo::kstrtouint("4294967296", 10, &u32v), ERANGE_);
	EXPECT_EQ(tarvo::kstrtoint("-2147483648", 10, &s32v), 0);
	EXPECT_EQ(s32v, INT_MIN);
	EXPECT_EQ(tarvo::kstrtoint("2147483648", 10, &s32v), ERANGE_);
	unsigned long ul;
	long l;
	EXPECT_EQ(tarvo::kstrtoul("42", 0, &ul), 0);
	EXPECT_EQ(ul, 42u);
	EXPECT_EQ(tarvo::kstrtol("-42", 0, &l), 0);
	EXPECT_EQ(l, -42);
}

TEST(Kstrtox, Bool)
{
	struct {
		const char* s;
		int rv;
		bool v;
	} rows[] = {
		{"y", 0, true},	      {"Yes", 0, true},	  {"t", 0, true},     {"1", 0, true},	 {"on", 0, true},
		{"ON", 0, true},      {"n", 0, false},	  {"F", 0, false},    {"0", 0, false},	 {"of", 0, false},
		{"off", 0, false},    {"o", EINVAL_, false}, {"2", EINVAL_, false}, {"", EINVAL_, false},
		{"ox", EINVAL_, false},
	};
	for (auto& r : rows) {
		bool v = !r.v;
		EXPECT_EQ(tarvo::kstrtobool(r.s, &v), r.rv) << r.s;
		if (!r.rv) {
			EXPECT_EQ(v, r.v) << r.s;
		}
	}
	bool v;
	EXPECT_EQ(tarvo::kstrtobool(nullptr, &v), EINVAL_);
}

TEST(Kstrtox, FromUser)
{
	unsigned char u8v = 9;
	// A long text is refused rather than cut to a different number.
	const char twenty[] = "00000000000000000001";
	EXPECT_EQ(tarvo::kstrtou8_from_user(twenty, 20, 10, &u8v), EINVAL_);
	EXPECT_EQ(u8v, 9);
	EXPECT_EQ(tarvo::kstrtou8_from_user("200\n", 4, 10, &u8v), 0);
	EXPECT_EQ(u8v, 200);
	// The count bounds what is read: no NUL needed in user memory.
	EXPECT_EQ(tarvo::kstrtou8_from_user("12345", 2, 10, &u8v), 0);
	EXPECT_EQ(u8v, 12);

	unsigned long long ull;
	const char max[] = "18446744073709551615\n";
	EXPECT_EQ(tarvo::kstrtoull_from_user(max, std::strlen(max), 10, &ull), 0);
	EXPECT_EQ(ull, ULLONG_MAX);
	long long ll;
	EXPECT_EQ(tarvo::kstrtoll_from_user("-77", 3, 10, &ll), 0);
	EXPECT_EQ(ll, -77);
	int iv;
	EXPECT_EQ(tarvo::kstrtoint_from_user("0x10", 4, 0, &iv), 0);
	EXPECT_EQ(iv, 16);
	short sv;
	EXPECT_EQ(tarvo::kstrtos16_from_user("-300", 4, 10, &sv), 0);
	EXPECT_EQ(sv, -300);

	bool b = false;
	EXPECT_EQ(tarvo::kstrtobool_from_user("yes please", 10, &b), 0);
	EXPECT_TRUE(b);

	fmt_fixture::state().user_fault = true;
	EXPECT_EQ(tarvo::kstrtou8_from_user("1", 1, 10, &u8v), -14);
	EXPECT_EQ(tarvo::kstrtobool_from_user("1", 1, &b), -14);
	fmt_fixture::state().user_fault = false;
}

TEST(Kstrtox, ParseIntArrayUser)
{
	int* array = nullptr;
	const char text[] = "1,3-5,9";
	long live = tarvo_host::live_allocations();
	ASSERT_EQ(tarvo::parse_int_array_user(text, std::strlen(text), &array), 0);
	ASSERT_NE(array, nullptr);
	EXPECT_EQ(array[0], 5);
	EXPECT_EQ(array[1], 1);
	EXPECT_EQ(array[2], 3);
	EXPECT_EQ(array[5], 9);
	tarvo::kfree(array);
	EXPECT_EQ(tarvo::parse_int_array_user("", 0, &array), -2);
	tarvo_host::fail_allocations(2);
	EXPECT_EQ(tarvo::parse_int_array_user(text, std::strlen(text), &array), -12);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
}

} // namespace
