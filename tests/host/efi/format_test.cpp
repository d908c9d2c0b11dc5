// The stub's formatter against the host C library's, and its console output.
#include "stub_fixture.h"

#include "../boot/seams.h"

#include <cstdio>
#include <string>

namespace efi_test {
namespace {

std::string stub_format(const char* fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int n = stub_vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
	return buf;
}

#define SAME_AS_LIBC(...)                                                        \
	do {                                                                      \
		char want[256];                                                   \
		std::snprintf(want, sizeof(want), __VA_ARGS__);                   \
		EXPECT_EQ(stub_format(__VA_ARGS__), std::string(want)) << #__VA_ARGS__; \
	} while (0)

TEST(StubFormat, AgreesWithTheCLibrary)
{
	SAME_AS_LIBC("%d %i %u", -42, 7, 3000000000u);
	SAME_AS_LIBC("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42);
	SAME_AS_LIBC("%x %X %#x %#X %#o %o", 255, 255, 255, 255, 8, 8);
	SAME_AS_LIBC("%#x %#o", 0, 0);
	SAME_AS_LIBC("%.3d|%8.3d|%-8.3x|%.0d|%.0x", 7, 7, 7, 0, 0);
	SAME_AS_LIBC("%lx %llu %ld", 0xfedcba9876543210ul, 18446744073709551615ull, -9000000000l);
	SAME_AS_LIBC("%hhu %hd %hhx", 300, 70000, 511);
	SAME_AS_LIBC("%s|%10s|%-10s|%.2s|%*s|%-*s|", "abc", "abc", "abc", "abc", 6, "ab", 6, "ab");
	SAME_AS_LIBC("%c%c%5c%-3c|", 'a', 'b', 'c', 'd');
	SAME_AS_LIBC("%%|%*.*d|", 8, 4, 12);
	SAME_AS_LIBC("%08lx %016llx", 0x1234ul, 0xabcull);
	SAME_AS_LIBC("%3u %c%c: Resolution %ux%u-%s%.0hhu", 7u, '*', ' ', 1024u, 768u, "rgb", 0);
	SAME_AS_LIBC("%.0hhu|%.0hhu", 24, 0);
}

TEST(StubFormat, NullStrings)
{
	EXPECT_EQ(stub_format("[%s]", static_cast<const char*>(nullptr)), "[(null)]");
	EXPECT_EQ(stub_format("[%.5s]", static_cast<const char*>(nullptr)), "[]");
	EXPECT_EQ(stub_format("[%.6s]", static_cast<const char*>(nullptr)), "[(null)]");
}

TEST(StubFormat, AnUnknownConversionEndsTheOutput)
{
	char buf[64];
	EXPECT_EQ(stub_snprintf(buf, sizeof(buf), "abc %f def %d", 1.0, 5), 4);
	EXPECT_STREQ(buf, "abc ");
	EXPECT_EQ(stub_snprintf(buf, sizeof(buf), "x%n"), 1);
	EXPECT_STREQ(buf, "x");
}

TEST(StubFormat, WideStringsBecomeUtf8WithWholeCharactersUnderThePrecision)
{
	const char16_t* s = u"a\u00e9\u20ac\U0001F600z";
	EXPECT_EQ(stub_format("%ls", s), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z");
	EXPECT_EQ(stub_format("%.2ls", s), "a");  // "é" needs two more bytes
	EXPECT_EQ(stub_format("%.3ls", s), "a\xc3\xa9");
	EXPECT_EQ(stub_format("%.9ls", s), "a\xc3\xa9\xe2\x82\xac");
	EXPECT_EQ(stub_format("%.10ls", s), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
	EXPECT_EQ(stub_format("[%5ls]", u"ab"), "[   ab]");
}

TEST(StubFormat, TruncatesButCountsTheWholeResult)
{
	char buf[8];
	EXPECT_EQ(stub_snprintf(buf, sizeof(buf), "%s", "0123456789"), 10);
	EXPECT_STREQ(buf, "0123456");
	EXPECT_EQ(stub_snprintf(buf, 0, "%d", 12345), 5);
}

TEST_F(StubTest, PrintkAddsThePrefixAndHonoursTheLevel)
{
	stub_printk(STUB_LEVEL(3) "ERROR: one %d\n", 1);
	stub_printk(STUB_LEVEL(6) "info\n");
	stub_printk("plain\n");
	stub_opts.loglevel = LOGLEVEL_QUIET;
	stub_printk(STUB_LEVEL(6) "hidden\n");
	stub_printk(STUB_LEVEL(4) "WARNING: hidden too\n");
	stub_printk(STUB_LEVEL(3) "ERROR: shown\n");
	EXPECT_EQ(firmware.console, "EFI stub: ERROR: one 1\nEFI stub: info\nplain\nEFI stub: ERROR: shown\n");
}

TEST_F(StubTest, PrintkReportsTruncation)
{
	const std::string longer(300, 'x');
	EXPECT_EQ(stub_printk(STUB_LEVEL(3) "%s\n", longer.c_str()), -1);
	EXPECT_NE(firmware.console.find("[Message truncated]\n"), std::string::npos);
	EXPECT_EQ(firmware.console.find("EFI stub: " + std::string(245, 'x')), 0u);
}

struct utf8_case {
	const char* in;
	std::u16string out;
};

TEST_F(StubTest, PutsDecodesUtf8AndKeepsInvalidLeadBytes)
{
	const utf8_case cases[] = {
		{"a\n", u"a\r\n"},
		{"\xc3\xa9", u"\u00e9"},
		{"\xf0\x9f\x98\x80", u"\U0001F600"},
		{"\xc3x", u"\u00c3x"},             // missing continuation
		{"\xc0\x80", u"\u00c0\u0080"},     // overlong NUL
		{"\xed\xa0\x80", u"\u00ed\u00a0\u0080"}, // an encoded surrogate
		{"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"}, // above 0x10ffff
	};
	// Capture the raw UTF-16 the firmware receives.
	static std::u16string raw;
	firmware.con_out.output_string = [](efi_simple_text_output*, const char16_t* s) EFIAPI -> efi_status {
		raw += s;
		return EFI_SUCCESS;
	};
	for (const utf8_case& c : cases) {
		raw.clear();
		stub_puts(c.in);
		EXPECT_EQ(raw, c.out) << c.in;
	}
}

TEST_F(StubTest, PutsSplitsLongTextIntoFirmwareSizedPieces)
{
	static std::vector<size_t> pieces;
	pieces.clear();
	firmware.con_out.output_string = [](efi_simple_text_output*, const char16_t* s) EFIAPI -> efi_status {
		pieces.push_back(std::u16string(s).size());
		return EFI_SUCCESS;
	};
	stub_puts(std::string(300, 'y').c_str());
	size_t total = 0;
	for (size_t n : pieces) {
		EXPECT_LE(n, 127u);
		total += n;
	}
	EXPECT_EQ(total, 300u);
}

TEST_F(StubTest, AfterExitBootServicesTextGoesToTheEarlyConsole)
{
	boot_test::set_cmdline("earlyprintk=serial,ttyS0,115200");
	stub.boot_services_ended = true;
	stub_printk(STUB_LEVEL(3) "ERROR: late\n");
	EXPECT_EQ(firmware.console, "");
	EXPECT_EQ(boot_test::uart.text, "EFI stub: ERROR: late\r\n");
}

} // namespace
} // namespace efi_test
