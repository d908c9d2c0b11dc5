// String helpers, hex conversion and hex dumps.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <tarvo/err.h>
#include <tarvo/hexdump.h>
#include <tarvo/slab.h>
#include <tarvo/string_helpers.h>

#include "fixtures.h"
#include "tarvo_host.h"

namespace {

std::string size_text(unsigned long long size, unsigned long long blk, unsigned int units)
{
	char buf[32];
	tarvo::string_get_size(size, blk, units, buf, sizeof(buf));
	return buf;
}

TEST(StringHelpers, GetSize)
{
	using namespace tarvo;
	EXPECT_EQ(size_text(0, 512, STRING_UNITS_10), "0 B");
	EXPECT_EQ(size_text(5, 0, STRING_UNITS_10), "0 B");
	EXPECT_EQ(size_text(1, 1, STRING_UNITS_10), "1.00 B");
	EXPECT_EQ(size_text(1000, 512, STRING_UNITS_10), "512 kB");
	EXPECT_EQ(size_text(1536, 1, STRING_UNITS_2), "1.50 KiB");
	EXPECT_EQ(size_text(999999, 1, STRING_UNITS_10), "1000 kB");
	EXPECT_EQ(size_text(123456789, 1, STRING_UNITS_10), "123 MB");
	EXPECT_EQ(size_text(2048, 1, STRING_UNITS_2 | STRING_UNITS_NO_SPACE | STRING_UNITS_NO_BYTES), "2.00Ki");
	EXPECT_EQ(size_text(15, 1, STRING_UNITS_10), "15.0 B");
	EXPECT_EQ(size_text(1ULL << 40, 1ULL << 40, STRING_UNITS_2), "1.00 YiB");
	EXPECT_EQ(size_text(~0ULL, ~0ULL, STRING_UNITS_10), "340 UNKB");
}

std::string unescape(const char* src, unsigned int flags, size_t size = 0)
{
	char out[64];
	int n = tarvo::string_unescape(src, out, size, flags);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(out));
	return std::string(out, static_cast<size_t>(n));
}

TEST(StringHelpers, Unescape)
{
	using namespace tarvo;
	EXPECT_EQ(unescape("a\\qb", UNESCAPE_ANY), "a\\qb");
	EXPECT_EQ(unescape("\\101", UNESCAPE_ANY), "A");
	EXPECT_EQ(unescape("\\477", UNESCAPE_ANY), "'7");
	EXPECT_EQ(unescape("\\x4g", UNESCAPE_ANY), std::string("\x04g"));
	EXPECT_EQ(unescape("\\xg", UNESCAPE_ANY), "\\xg");
	EXPECT_EQ(unescape("\\n\\t\\\"\\\\\\a\\e", UNESCAPE_ANY), "\n\t\"\\\a\x1b");
	EXPECT_EQ(unescape("\\n", UNESCAPE_OCTAL), "\\n");
	EXPECT_EQ(unescape("\\101", UNESCAPE_SPACE), "\\101");
	EXPECT_EQ(unescape("abcdef", UNESCAPE_ANY, 4), "abc");
	EXPECT_EQ(unescape("a\\n", UNESCAPE_ANY, 3), "a\\");
	EXPECT_EQ(unescape("trailing\\", UNESCAPE_ANY), "trailing\\");
}

std::string escape(const void* src, size_t len, unsigned int flags, const char* only = nullptr)
{
	char out[128];
	int n = tarvo::string_escape_mem(src, len, out, sizeof(out), flags, only);
	return std::string(out, static_cast<size_t>(n));
}

TEST(StringHelpers, EscapeMem)
{
	using namespace tarvo;
	EXPECT_EQ(escape("\xe9", 1, 0x30), "\xe9");
	EXPECT_EQ(escape("\xe9", 1, 0x60), "\\xe9");
	EXPECT_EQ(escape("\xe9", 1, 0x40), "\xe9");
	EXPECT_EQ(escape("\xe9", 1, ESCAPE_NAP | ESCAPE_OCTAL), "\\351");
	EXPECT_EQ(escape("a\"b\\", 4, ESCAPE_SPECIAL), "a\\\"b\\\\");
	EXPECT_EQ(escape("\a\x1b", 2, ESCAPE_SPECIAL), "\\a\\e");
	EXPECT_EQ(escape("\t\n\v\f\r", 5, ESCAPE_SPACE), "\\t\\n\\v\\f\\r");
	EXPECT_EQ(escape("ab\n", 3, ESCAPE_HEX, "b"), "a\\x62\n");
	EXPECT_EQ(escape("ab\n", 3, ESCAPE_HEX | ESCAPE_NP | ESCAPE_APPEND, "b"), "a\\x62\\x0a");
	char small[3];
	EXPECT_EQ(tarvo::string_escape_mem("\n\n", 2, small, sizeof(small), ESCAPE_SPACE, nullptr), 4);
	EXPECT_EQ(std::string(small, 3), "\\n\\");
	EXPECT_EQ(tarvo::string_escape_mem("\n\n", 2, nullptr, 0, ESCAPE_OCTAL, nullptr), 8);
}

TEST(StringHelpers, Quotable)
{
	long live = tarvo_host::live_allocations();
	char* q = tarvo::kstrdup_quotable("a\tb\"c\\", tarvo::GFP_KERNEL);
	EXPECT_STREQ(q, "a\\x09b\\x22c\\x5c");
	tarvo::kfree(q);
	EXPECT_EQ(tarvo::kstrdup_quotable(nullptr, tarvo::GFP_KERNEL), nullptr);
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(tarvo::kstrdup_quotable("x", tarvo::GFP_KERNEL), nullptr);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
}

TEST(StringHelpers, QuotableFile)
{
	struct {
		fmt_fixture::file_rec f;
		fmt_fixture::path_rec p;
	} ok{{nullptr}, {"/tmp/a\tb"}}, huge{{nullptr}, {nullptr}};
	std::string long_name(5000, 'x');
	huge.p.name = long_name.c_str();
	long live = tarvo_host::live_allocations();
	auto quoted = [](void* f) {
		char* q = tarvo::kstrdup_quotable_file(static_cast<tarvo::file*>(f), tarvo::GFP_KERNEL);
		std::string s = q ? q : "(nullptr)";
		tarvo::kfree(q);
		return s;
	};
	EXPECT_EQ(quoted(&ok), "/tmp/a\\x09b");
	EXPECT_EQ(quoted(nullptr), "<unknown>");
	EXPECT_EQ(quoted(&huge), "<too_long>");
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(quoted(&ok), "<no_memory>");
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
}

TEST(StringHelpers, MatchingTrimmingAndReplacing)
{
	using namespace tarvo;
	EXPECT_TRUE(sysfs_streq("on", "on\n"));
	EXPECT_TRUE(sysfs_streq("on\n", "on"));
	EXPECT_FALSE(sysfs_streq("on", "on\n\n"));
	EXPECT_FALSE(sysfs_streq("on", "off"));
	const char* words[] = {"low", "medium", nullptr, "high"};
	EXPECT_EQ(__sysfs_match_string(words, 4, "medium\n"), 1);
	EXPECT_EQ(__sysfs_match_string(words, 4, "high"), -22);
	EXPECT_EQ(match_string(words, 4, "low"), 0);
	EXPECT_EQ(match_string(words, 4, "low\n"), -22);
	EXPECT_EQ(match_string(words, 1, "medium"), -22);

	char t[] = "  \t text \n ";
	EXPECT_STREQ(strim(t), "text");
	char e[] = "";
	EXPECT_EQ(strim(e), e);
	EXPECT_STREQ(skip_spaces("\n\v x"), "x");
	char r[] = "a/b/c";
	EXPECT_STREQ(strreplace(r, '/', '!'), "a!b!c");
	char* dup = kstrdup_and_replace("x.y", '.', '_', GFP_KERNEL);
	EXPECT_STREQ(dup, "x_y");
	kfree(dup);

	char pad[6];
	memcpy_and_pad(pad, sizeof(pad), "abc", 3, '*');
	EXPECT_EQ(std::string(pad, 6), "abc***");
	memcpy_and_pad(pad, 2, "xyz", 3, '*');
	EXPECT_EQ(std::string(pad, 2), "xy");
}

TEST(StringHelpers, StringArrays)
{
	long live = tarvo_host::live_allocations();
	char** names = tarvo::kasprintf_strarray(tarvo::GFP_KERNEL, "gpio", 3);
	ASSERT_NE(names, nullptr);
	EXPECT_STREQ(names[0], "gpio-0");
	EXPECT_STREQ(names[2], "gpio-2");
	EXPECT_EQ(names[3], nullptr);
	tarvo::kfree_strarray(names, 3);
	tarvo::kfree_strarray(nullptr, 3);
	tarvo_host::fail_allocations(3);
	EXPECT_EQ(tarvo::kasprintf_strarray(tarvo::GFP_KERNEL, "gpio", 3), nullptr);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
}

TEST(StringHelpers, DeviceManagedStringArrays)
{
	long live = tarvo_host::live_allocations();
	auto* dev = reinterpret_cast<tarvo::device*>(0x1000);
	char** names = tarvo::devm_kasprintf_strarray(dev, "pin", 2);
	ASSERT_FALSE(tarvo::IS_ERR(names));
	EXPECT_STREQ(names[1], "pin-1");
	fmt_fixture::release_device(dev);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
	tarvo_host::fail_allocations(2);
	EXPECT_EQ(tarvo::devm_kasprintf_strarray(dev, "pin", 2), tarvo::ERR_PTR<char*>(-12));
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(tarvo_host::live_allocations(), live);
}

TEST(StringHelpers, FortifyReport)
{
	long before = tarvo_host::warnings();
	tarvo::__fortify_report(8 << 1 | 1, 4, 9);
	tarvo::__fortify_report(99 << 1, 4, 9);
	EXPECT_EQ(tarvo_host::warnings(), before + 2);
}

TEST(Hex, Conversion)
{
	for (int c = 0; c < 256; c++) {
		int want = -1;
		if (c >= '0' && c <= '9')
			want = c - '0';
		else if (c >= 'a' && c <= 'f')
			want = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			want = c - 'A' + 10;
		ASSERT_EQ(tarvo::hex_to_bin(static_cast<unsigned char>(c)), want) << c;
	}
	char hex[8];
	const unsigned char bytes[] = {0x00, 0xab, 0x7f};
	EXPECT_EQ(tarvo::bin2hex(hex, bytes, 3), hex + 6);
	EXPECT_EQ(std::string(hex, 6), "00ab7f");
	unsigned char out[3] = {};
	EXPECT_EQ(tarvo::hex2bin(out, "00AB7f", 3), 0);
	EXPECT_EQ(std::memcmp(out, bytes, 3), 0);
	unsigned char partial[3] = {};
	EXPECT_EQ(tarvo::hex2bin(partial, "0102zz", 3), -22);
	EXPECT_EQ(partial[0], 1);
	EXPECT_EQ(partial[1], 2);
}

std::string dump(const void* p, size_t len, int row, int group, bool ascii, size_t buflen = 200, int* ret = nullptr)
{
	char line[200];
	int n = tarvo::hex_dump_to_buffer(p, len, row, group, line, buflen, ascii);
	if (ret)
		*ret = n;
	return line;
}

TEST(Hex, DumpLines)
{
	unsigned char d[32];
	for (int i = 0; i < 32; i++)
		d[i] = static_cast<unsigned char>(i);
	std::string line = dump(d, 16, 16, 1, true);
	EXPECT_EQ(line, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................");
	EXPECT_EQ(line.find('.'), 49u);
	EXPECT_EQ(dump(d, 16, 16, 8, false), "0706050403020100 0f0e0d0c0b0a0908");
	EXPECT_EQ(dump(d, 8, 16, 4, false), "03020100 07060504");
	EXPECT_EQ(dump(d, 6, 16, 4, false), "00 01 02 03 04 05"); // 4 does not divide 6
	EXPECT_EQ(dump(d, 4, 16, 2, false), "0100 0302");
	EXPECT_EQ(dump(d, 32, 20, 1, false), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
	const char text[] = "Hi!\x7f";
	EXPECT_EQ(dump(text, 4, 16, 1, true), "48 69 21 7f                                      Hi!.");
	int ret;
	EXPECT_EQ(dump(d, 0, 16, 1, true, 200, &ret), "");
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(dump(d, 16, 16, 1, true, 10, &ret), "00 01 02 ");
	EXPECT_EQ(ret, 65);
	EXPECT_EQ(dump(d, 16, 16, 1, false, 10, &ret), "00 01 02 ");
	EXPECT_EQ(ret, 47);
	char none[1] = {'x'};
	EXPECT_EQ(tarvo::hex_dump_to_buffer(d, 16, 16, 1, none, 0, false), 47);
	EXPECT_EQ(none[0], 'x');
	EXPECT_EQ(dump(d, 16, 16, 8, false, 10, &ret), "070605040"); // cut by the formatter
}

TEST(Hex, PrintHexDump)
{
	auto& log = fmt_fixture::printed();
	log.clear();
	unsigned char d[20] = {};
	tarvo::print_hex_dump("<L>", "pfx ", tarvo::DUMP_PREFIX_OFFSET, 16, 1, d, sizeof(d), false);
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0], "<L>pfx 00000000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
	EXPECT_EQ(log[1], "<L>pfx 00000010: 00 00 00 00\n");
	log.clear();
	tarvo::print_hex_dump("", "", tarvo::DUMP_PREFIX_NONE, 16, 1, d, 2, false);
	EXPECT_EQ(log, (std::vector<std::string>{"00 00\n"}));
}

TEST(Hex, DumpAgreesWithXxd)
{
	// xxd -g1 shows the same byte columns; compare the hex part of a row.
	FILE* f = popen("printf 'Tarvo formatter!' | xxd -g1 -c16 2>/dev/null", "r");
	if (!f)
		GTEST_SKIP() << "xxd not available";
	char line[256] = {};
	bool got = std::fgets(line, sizeof(line), f) != nullptr;
	pclose(f);
	if (!got)
		GTEST_SKIP() << "xxd not available";
	std::string x(line);
	std::string ours = dump("Tarvo formatter!", 16, 16, 1, true);
	// xxd: "00000000: 54 61 ... 21  Tarvo formatter!"
	EXPECT_EQ(x.substr(10, 47), ours.substr(0, 47));
	EXPECT_EQ(x.substr(59, 16), ours.substr(49, 16));
}

} // namespace
