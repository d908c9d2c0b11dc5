// The value handlers behind /proc/sys files, driven as the file code does:
// a kernel buffer, an in/out length and an in/out position.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tarvo/errno.h>
#include <tarvo/panic.h>
#include <tarvo/sysctl.h>

using namespace tarvo;

namespace tarvo {
bool host_admin = true;
bool capable(int) { return host_admin; }
} // namespace tarvo

namespace {

struct outcome {
	int err;
	size_t length;
	s64 pos;
};

outcome write_text(const sysctl_table_entry& e, const std::string& text, s64 pos = 0)
{
	std::string buffer = text;
	buffer.push_back('\0');
	size_t length = text.size();
	int err = e.handler(&e, 1, buffer.data(), &length, &pos);
	return {err, length, pos};
}

std::string read_text(const sysctl_table_entry& e, size_t room = 256)
{
	std::string buffer(room, '\0');
	size_t length = room;
	s64 pos = 0;
	EXPECT_EQ(e.handler(&e, 0, buffer.data(), &length, &pos), 0);
	EXPECT_EQ(pos, static_cast<s64>(length));
	return buffer.substr(0, length);
}

sysctl_table_entry entry(void* data, int size, sysctl_handler_t handler, const void* lo = nullptr,
			 const void* hi = nullptr)
{
	return {"value", data, size, 0644, handler, nullptr, lo, hi};
}

struct int_case {
	const char* text;
	int err;
	int stored; // when err is 0
};

TEST(SysctlInt, NumberSyntax)
{
	const int_case cases[] = {
		{"  12\n", 0, 12},	      {"12x", -EINVAL, 0},	     {"0x10", 0, 16},
		{"010", 0, 8},		      {"-2147483648", 0, INT32_MIN}, {"2147483648", -EINVAL, 0},
		{"2147483647", 0, INT32_MAX}, {"-", -EINVAL, 0},	     {"", 0, 99}, // nothing given, nothing done
		{"   ", -EINVAL, 0},	      {"abc", -EINVAL, 0},	     {"0000000000000000000012", -EINVAL, 0},
		{"99999999999999999999", -EINVAL, 0}, {"-0", 0, 0},	     {"7\t", 0, 7},
	};
	for (const auto& c : cases) {
		int value = 99;
		auto e = entry(&value, sizeof(value), proc_dointvec);
		outcome r = write_text(e, c.text);
		EXPECT_EQ(r.err, c.err) << c.text;
		EXPECT_EQ(value, c.err ? 99 : c.stored) << c.text;
	}
}

TEST(SysctlInt, VectorStopsAtLastElementAndReadsWithTabs)
{
	int values[2] = {0, 0};
	auto e = entry(values, sizeof(values), proc_dointvec);
	outcome r = write_text(e, "1 2 3");
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.length, 4u); // the last number stays unread
	EXPECT_EQ(r.pos, 4);
	EXPECT_EQ(values[0], 1);
	EXPECT_EQ(values[1], 2);
	values[1] = -5;
	EXPECT_EQ(read_text(e), "1\t-5\n");
	EXPECT_EQ(read_text(e, 3), "1\t-"); // cut to the room
}

TEST(SysctlInt, FailingElementKeepsEarlierOnes)
{
	int values[3] = {0, 0, 0};
	auto e = entry(values, sizeof(values), proc_dointvec);
	EXPECT_EQ(write_text(e, "4 x 6").err, -EINVAL);
	EXPECT_EQ(values[0], 4);
	EXPECT_EQ(values[1], 0);
}

TEST(SysctlInt, BoundsAndConversions)
{
	struct bounded_case {
		sysctl_handler_t handler;
		const char* text;
		int err;
		int stored;
		const char* read_back;
	};
	const int lo = 1, hi = 100;
	const bounded_case cases[] = {
		{proc_dointvec_minmax, "0", -EINVAL, 0, nullptr},
		{proc_dointvec_minmax, "101", -EINVAL, 0, nullptr},
		{proc_dointvec_minmax, "100", 0, 100, "100\n"},
		{proc_dointvec_jiffies, "3", 0, 300, "3\n"},
		{proc_dointvec_jiffies, "21474837", -EINVAL, 0, nullptr},
		{proc_dointvec_ms_jiffies, "250", 0, 25, "250\n"},
		{proc_dointvec_userhz_jiffies, "-7", 0, -7, "-7\n"},
		{int_ms_jiffies_minmax_handler, "1000", 0, 100, "1000\n"},
		{int_ms_jiffies_minmax_handler, "1010", -EINVAL, 0, nullptr},
	};
	for (const auto& c : cases) {
		int value = 42;
		auto e = entry(&value, sizeof(value), c.handler, &lo, &hi);
		EXPECT_EQ(write_text(e, c.text).err, c.err) << c.text;
		if (c.err) {
			EXPECT_EQ(value, 42) << c.text;
			continue;
		}
		EXPECT_EQ(value, c.stored) << c.text;
		EXPECT_EQ(read_text(e), c.read_back) << c.text;
	}
}

TEST(SysctlUnsigned, OneValueHandlers)
{
	unsigned int u = 5;
	auto e = entry(&u, sizeof(u), proc_douintvec);
	EXPECT_EQ(write_text(e, "-1").err, -EINVAL);
	EXPECT_EQ(write_text(e, "4294967296").err, -EINVAL);
	outcome r = write_text(e, "4294967295\n");
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.length, 11u);
	EXPECT_EQ(r.pos, 0); // the one handler that leaves the position alone
	EXPECT_EQ(u, 0xffffffffu);
	EXPECT_EQ(read_text(e), "4294967295\n");

	unsigned int pair[2] = {};
	auto wide = entry(pair, sizeof(pair), proc_douintvec);
	EXPECT_EQ(write_text(wide, "1").err, -EINVAL);

	u8 byte = 3;
	auto b = entry(&byte, 1, proc_dou8vec_minmax);
	EXPECT_EQ(write_text(b, "256").err, -EINVAL);
	EXPECT_EQ(write_text(b, "255").err, 0);
	EXPECT_EQ(byte, 255);
	const unsigned int lo = 2, hi = 9;
	auto bb = entry(&byte, 1, proc_dou8vec_minmax, &lo, &hi);
	EXPECT_EQ(write_text(bb, "10").err, -EINVAL);
	EXPECT_EQ(write_text(bb, "1").err, -EINVAL);
	EXPECT_EQ(write_text(bb, "9").err, 0);
	auto bad = entry(&byte, 4, proc_dou8vec_minmax);
	EXPECT_EQ(write_text(bad, "1").err, -EINVAL);

	bool flag = false;
	auto f = entry(&flag, 1, proc_dobool);
	EXPECT_EQ(write_text(f, "7").err, 0);
	EXPECT_TRUE(flag);
	EXPECT_EQ(read_text(f), "1\n");
}

TEST(SysctlUnsigned, LongVectors)
{
	unsigned long values[2] = {};
	const unsigned long hi = 1000;
	auto e = entry(values, sizeof(values), proc_doulongvec_minmax, nullptr, &hi);
	EXPECT_EQ(write_text(e, "-1").err, -EINVAL);
	EXPECT_EQ(write_text(e, "1001").err, -EINVAL);
	EXPECT_EQ(write_text(e, "10 20").err, 0);
	EXPECT_EQ(read_text(e), "10\t20\n");
	unsigned long jiffies = 0;
	auto j = entry(&jiffies, sizeof(jiffies), proc_doulongvec_ms_jiffies_minmax);
	EXPECT_EQ(write_text(j, "2000").err, 0);
	EXPECT_EQ(jiffies, 200u);
	EXPECT_EQ(read_text(j), "2000\n");
}

TEST(SysctlPosition, StrictWritesIgnoredForNumbersAppendForStrings)
{
	int value = 1;
	auto e = entry(&value, sizeof(value), proc_dointvec);
	outcome r = write_text(e, "9", 3);
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.pos, 4);
	EXPECT_EQ(value, 1);

	char text[8] = "abc";
	auto s = entry(text, sizeof(text), proc_dostring);
	EXPECT_EQ(write_text(s, "de", 3).err, 0);
	EXPECT_STREQ(text, "abcde");
	EXPECT_EQ(write_text(s, "zz", 7).err, 0); // beyond the string: refused silently
	EXPECT_STREQ(text, "abcde");
	EXPECT_EQ(write_text(s, "0123456789\n").err, 0);
	EXPECT_STREQ(text, "0123456"); // capped at size - 1
	EXPECT_EQ(read_text(s), "0123456\n");

	sysctl_writes_strict = -1;
	EXPECT_EQ(write_text(e, "9", 3).err, 0);
	EXPECT_EQ(value, 9);
	sysctl_writes_strict = 1;
}

TEST(SysctlBitmap, RangesReadBackAndRefusals)
{
	unsigned long word = 0;
	unsigned long* bits = &word;
	auto e = entry(&bits, 16, proc_do_large_bitmap);
	EXPECT_EQ(write_text(e, "0-3,8\n").err, 0);
	EXPECT_EQ(word, 0x10fUL);
	EXPECT_EQ(read_text(e), "0-3,8\n");
	EXPECT_EQ(write_text(e, "3-1").err, -EINVAL);
	EXPECT_EQ(write_text(e, "16").err, -EINVAL);
	EXPECT_EQ(word, 0x10fUL);
	EXPECT_EQ(write_text(e, "12", 5).err, 0); // at a position: added
	EXPECT_EQ(word, 0x110fUL);
}

TEST(SysctlTaint, AddsBitsAndNeedsAdmin)
{
	unsigned long unused = 0;
	sysctl_table_entry e = {"tainted", &unused, sizeof(unsigned long), 0644, taint_mask_handler, nullptr,
				nullptr, nullptr};
	EXPECT_EQ(write_text(e, "4160").err, 0); // bits 6 and 12
	EXPECT_TRUE(test_taint(6));
	EXPECT_TRUE(test_taint(12));
	EXPECT_EQ(read_text(e), std::to_string(taint_mask_get()) + "\n");
	host_admin = false;
	EXPECT_EQ(write_text(e, "2").err, -EPERM);
	host_admin = true;
}

} // namespace
