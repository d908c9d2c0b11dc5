// The format walk: widths, precision, flags, length modifiers, windows.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <tarvo/sprintf.h>

#include "fixtures.h"
#include "tarvo_host.h"

namespace {

#define F fmt_fixture::format

struct Row {
	std::string got;
	const char* want;
};

TEST(Vsprintf, Integers)
{
	const Row rows[] = {
		{F("%d", 0), "0"},
		{F("%d", -1), "-1"},
		{F("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
		{F("%08.3d", 5), "00000005"},
		{F("%-05d", 5), "5    "},
		{F("%.3d", 5), "005"},
		{F("%+d|%+d|% d|% d", 0, -3, 7, -7), "+0|-3| 7|-7"},
		{F("%+u|% u", 5u, 5u), "5|5"},
		{F("%#x|%#o|%#o|%#X", 0, 0, 8, 255), "0x0|0|010|0XFF"},
		{F("%#08x|%#8x|%-#8x|", 255, 255, 255), "0x0000ff|    0xff|0xff    |"},
		{F("%x|%X|%o", 0xdeadbeefu, 0xdeadbeefu, 0777u), "deadbeef|DEADBEEF|777"},
		{F("%hhd|%hhu|%hu|%hd", 300, 300, -1, 40000), "44|44|65535|-25536"},
		{F("%lld", LLONG_MIN), "-9223372036854775808"},
		{F("%llu", ULLONG_MAX), "18446744073709551615"},
		{F("%lx|%zx|%td", ULONG_MAX, static_cast<size_t>(255), static_cast<ptrdiff_t>(-4)),
		 "ffffffffffffffff|ff|-4"},
		{F("%llo", ULLONG_MAX), "1777777777777777777777"},
		{F("%Lu|%lu", 12345678901234567ULL, 100000000UL), "12345678901234567|100000000"},
		{F("%u|%u|%u", 99999999u, 100000000u, 4294967295u), "99999999|100000000|4294967295"},
		{F("%llu", 10000000000000000ULL), "10000000000000000"},
		{F("%llu", 9999999999999999ULL), "9999999999999999"},
		{F("%i", -17), "-17"},
		{F("%*d|%-*d|%*d", 4, 1, 4, 1, -4, 1), "   1|1   |1   "},
		{F("%.*d|%.*d", 3, 7, -1, 7), "007|7"},
	};
	for (const Row& r : rows)
		EXPECT_EQ(r.got, r.want);
}

TEST(Vsprintf, TextAndCharacters)
{
	const Row rows[] = {
		{F("%s", "abc"), "abc"},
		{F("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
		{F("%.*s|", -1, "abc"), "|"},
		{F("%.s|", "abc"), "abc|"},
		{F("%.2s|%.0s|", "abc", "abc"), "ab||"},
		{F("%3c|%-3c|%c", 'x', 'y', 'z'), "  x|y  |z"},
		{F("%s", static_cast<char*>(nullptr)), "(null)"},
		{F("%s", reinterpret_cast<char*>(16)), "(efault)"},
		{F("%s", reinterpret_cast<char*>(-22L)), "(efault)"},
		{F("%.3s", static_cast<char*>(nullptr)), "(nu"},
		{F("%%|100%%"), "%|100%"},
		{F("plain text"), "plain text"},
	};
	for (const Row& r : rows)
		EXPECT_EQ(r.got, r.want);
}

TEST(Vsprintf, WindowAndTruncation)
{
	char buf[16];
	std::memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(tarvo::snprintf(buf, 0, "abc"), 3);
	EXPECT_EQ(buf[0], 'X');

	EXPECT_EQ(tarvo::snprintf(buf, 4, "abcdef"), 6);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(tarvo::scnprintf(buf, 4, "abcdef"), 3);
	EXPECT_EQ(tarvo::scnprintf(buf, 0, "abcdef"), 0);
	EXPECT_EQ(tarvo::scnprintf(buf, 16, "abcdef"), 6);

	// Right-justified text that does not fit moves only what fits.
	EXPECT_EQ(tarvo::snprintf(buf, 4, "%6s", "ab"), 6);
	EXPECT_STREQ(buf, "   ");
	EXPECT_EQ(tarvo::snprintf(buf, 6, "%6s", "abc"), 6);
	EXPECT_STREQ(buf, "   ab");
	EXPECT_EQ(tarvo::snprintf(buf, 5, "%d", 1234567), 7);
	EXPECT_STREQ(buf, "1234");

	std::memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(tarvo::sprintf(buf, "%d-%s", 12, "ab"), 5);
	EXPECT_STREQ(buf, "12-ab");
}

TEST(Vsprintf, AbsurdSizeWarnsAndWritesNothing)
{
	char buf[8] = "keep";
	long before = tarvo_host::warnings();
	EXPECT_EQ(tarvo::snprintf(buf, static_cast<size_t>(INT_MAX) + 1, "abc"), 0);
	EXPECT_STREQ(buf, "keep");
	EXPECT_EQ(tarvo_host::warnings(), before + 1);
}

TEST(Vsprintf, UnsupportedConversionStopsFormatting)
{
	// Formats held in variables: the compiler would rightly object.
	const char* q = "ab%qcd";
	const char* trailing = "ab%";
	const char* j = "x%jdy";
	EXPECT_EQ(F(q), "ab");
	EXPECT_EQ(F(trailing), "ab");
	EXPECT_EQ(F(j, 5), "x");
}

TEST(Vsprintf, OversizedStarArgumentsAreClamped)
{
	char buf[8];
	long before = tarvo_host::warnings();
	// The clamped width still counts in full.
	EXPECT_EQ(tarvo::snprintf(buf, sizeof(buf), "%*d", 9000000, 1), 8388607);
	EXPECT_EQ(tarvo::snprintf(buf, sizeof(buf), "%.*d", 40000, 1), 32767);
	EXPECT_EQ(tarvo_host::warnings(), before + 2);
	EXPECT_STREQ(buf, "0000000");
}

TEST(Vsprintf, DecimalToTextWidth)
{
	char buf[16];
	struct {
		unsigned long long v;
		int size;
		unsigned int width;
		const char* want;
		int ret;
	} rows[] = {
		{7, 16, 0, "7", 1},	 {1234, 16, 6, "  1234", 6}, {1234, 4, 2, "1234", 4},
		{12345, 4, 0, "", 0},	 {5, 4, 5, "", 0},	    {18446744073709551615ULL, 20, 20, "18446744073709551615", 20},
	};
	for (auto& r : rows) {
		std::memset(buf, 0, sizeof(buf) - 0);
		char big[32] = {};
		int n = tarvo::decimal_to_text_width(big, r.size, r.v, r.width);
		EXPECT_EQ(n, r.ret);
		EXPECT_EQ(std::string(big, static_cast<size_t>(n)), r.want);
	}
}

} // namespace
