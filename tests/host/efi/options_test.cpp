// The stub's options, the "video=efifb:" grammar and the conversion of the
// firmware's load options into the command line.
#include "stub_fixture.h"

#include <cstring>
#include <string>

namespace efi_test {
namespace {

struct option_case {
	const char* line;
	int loglevel;
	bool noinitrd;
	bool nochunk;
	bool pci_dma_off;
	int mem_encrypt;
};

class OptionsTest : public StubTest, public ::testing::WithParamInterface<option_case> {};

TEST_P(OptionsTest, Parses)
{
	const option_case& c = GetParam();
	ASSERT_EQ(parse_stub_options(c.line), EFI_SUCCESS);
	EXPECT_EQ(stub_opts.loglevel, c.loglevel) << c.line;
	EXPECT_EQ(stub_opts.noinitrd, c.noinitrd) << c.line;
	EXPECT_EQ(stub_opts.nochunk, c.nochunk) << c.line;
	EXPECT_EQ(stub_opts.early_pci_dma_disabled, c.pci_dma_off) << c.line;
	EXPECT_EQ(stub_opts.mem_encrypt, c.mem_encrypt) << c.line;
	EXPECT_EQ(firmware.live_pools, 0); // the working copy is freed
}

INSTANTIATE_TEST_SUITE_P(
	Stub, OptionsTest,
	::testing::Values(
		option_case{"", 7, false, false, false, 0},
		option_case{"quiet efi=debug", 10, false, false, false, 0},
		option_case{"efi=debug quiet", 4, false, false, false, 0},
		option_case{"  noinitrd", 7, true, false, false, 0},
		option_case{"efi=disable_early_pci_dma,no_disable_early_pci_dma", 7, false, false, false, 0},
		option_case{"efi=nochunk,disable_early_pci_dma", 7, false, true, true, 0},
		option_case{"efi=nochunk efi=debug", 10, false, false, false, 0}, // nochunk is taken anew
		option_case{"efi=nochunky", 7, false, false, false, 0},
		option_case{"mem_encrypt=on,off", 7, false, false, false, 1},
		option_case{"mem_encrypt=off", 7, false, false, false, -1},
		option_case{"mem_encrypt=offset", 7, false, false, false, 0},
		option_case{"mem_encrypt efi", 7, false, false, false, 0}, // no value: ignored
		option_case{"\"quiet\" noinitrd", 4, true, false, false, 0},
		option_case{"xquiet quietx", 7, false, false, false, 0},
		option_case{"-- quiet", 7, false, false, false, 0},
		option_case{"noinitrd -- quiet", 7, true, false, false, 0}));

TEST(OptionList, MatchesWholeElementsOnly)
{
	EXPECT_TRUE(option_list_contains("a,debug,b", "debug"));
	EXPECT_TRUE(option_list_contains("debug", "debug"));
	EXPECT_FALSE(option_list_contains("debugx,xdebug", "debug"));
	EXPECT_FALSE(option_list_contains("", "debug"));
	EXPECT_TRUE(option_list_contains("x,,debug", "debug"));
}

struct efifb_case {
	const char* text;
	efifb_option want;
};

class EfifbTest : public StubTest, public ::testing::WithParamInterface<efifb_case> {};

TEST_P(EfifbTest, Parses)
{
	parse_efifb_option(GetParam().text);
	const efifb_option& got = stub_opts.efifb;
	const efifb_option& want = GetParam().want;
	EXPECT_EQ(got.option, want.option) << GetParam().text;
	EXPECT_EQ(got.mode, want.mode) << GetParam().text;
	EXPECT_EQ(got.width, want.width) << GetParam().text;
	EXPECT_EQ(got.height, want.height) << GetParam().text;
	EXPECT_EQ(got.format, want.format) << GetParam().text;
	EXPECT_EQ(got.depth, want.depth) << GetParam().text;
}

constexpr efifb_option NONE = {efifb_choice::none, 0, 0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
	Video, EfifbTest,
	::testing::Values(
		efifb_case{"mode=3", {efifb_choice::mode, 3, 0, 0, 0, 0}},
		efifb_case{"mode=0x10", {efifb_choice::mode, 16, 0, 0, 0, 0}},
		efifb_case{"1024x768", {efifb_choice::resolution, 0, 1024, 768, -1, 0}},
		efifb_case{"1024x768-rgb", {efifb_choice::resolution, 0, 1024, 768, 0, 0}},
		efifb_case{"800x600-bgr", {efifb_choice::resolution, 0, 800, 600, 1, 0}},
		efifb_case{"800x600-24", {efifb_choice::resolution, 0, 800, 600, -1, 24}},
		efifb_case{"auto", {efifb_choice::automatic, 0, 0, 0, 0, 0}},
		efifb_case{"1024x768-bgr,list", {efifb_choice::list, 0, 1024, 768, 1, 0}},
		efifb_case{"list,mode=2", {efifb_choice::mode, 2, 0, 0, 0, 0}},
		efifb_case{"mode=", NONE},
		efifb_case{"mode=2x", NONE},
		efifb_case{"1024x", NONE},
		efifb_case{"x768", NONE},
		efifb_case{"1024x768-xyz", NONE},
		efifb_case{"autox", NONE},
		efifb_case{"bogus,auto,bogus", {efifb_choice::automatic, 0, 0, 0, 0, 0}}));

TEST_F(StubTest, VideoOptionReachesTheEfifbParserOnlyWithItsPrefix)
{
	ASSERT_EQ(parse_stub_options("video=vesafb:mode=3 video=efifb:mode=5"), EFI_SUCCESS);
	EXPECT_EQ(stub_opts.efifb.option, efifb_choice::mode);
	EXPECT_EQ(stub_opts.efifb.mode, 5u);
}

// --- load options -------------------------------------------------------------

class LoadOptionsTest : public StubTest {
protected:
	efi_loaded_image image{};

	std::string convert(const std::u16string& options, u32 bytes)
	{
		buffer = options;
		image.load_options = buffer.empty() ? nullptr : buffer.data();
		image.load_options_size = bytes;
		u32 len = 0;
		char* line = convert_load_options(&image, &len);
		EXPECT_NE(line, nullptr);
		std::string s(line);
		EXPECT_EQ(len, s.size() + 1);
		free_pool(line);
		return s;
	}
	std::string convert(const std::u16string& options)
	{
		return convert(options, static_cast<u32>((options.size() + 1) * 2));
	}

	std::u16string buffer;
};

TEST_F(LoadOptionsTest, EmptyOptionsGiveAnEmptyLine)
{
	EXPECT_EQ(convert(u"", 0), "");
}

TEST_F(LoadOptionsTest, ConvertsToUtf8)
{
	EXPECT_EQ(convert(u"root=/dev/vda \u00e9t\u00e9 \u20ac \U0001F600"), "root=/dev/vda \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST_F(LoadOptionsTest, StopsAtALineFeed)
{
	EXPECT_EQ(convert(u"quiet\nignored"), "quiet");
}

TEST_F(LoadOptionsTest, OptionsWithoutANulAreBoundedByTheirSize)
{
	// Ten characters given, of which the firmware counts six.
	EXPECT_EQ(convert(u"abcdefXXXX", 12), "abcdef");
}

TEST_F(LoadOptionsTest, AHighSurrogateAtTheEndIsDropped)
{
	std::u16string s = u"ab";
	s += static_cast<char16_t>(0xd83d);
	EXPECT_EQ(convert(s, 6), "ab");
}

TEST_F(LoadOptionsTest, LongLinesAreCutAtTheLastBlankOutsideQuotes)
{
	std::u16string s = u"first=1 ";
	s += u"q=\"" + std::u16string(1000, u'a') + u" " + std::u16string(1100, u'b') + u"\"";
	const std::string got = convert(s);
	EXPECT_EQ(got, "first=1");
	EXPECT_NE(firmware.console.find("EFI stub: ERROR: Command line is too long: truncated to 7 bytes"),
		  std::string::npos);
}

TEST_F(LoadOptionsTest, ExactlyAtTheLimitIsCut)
{
	std::u16string s = std::u16string(2000, u'a') + u" " + std::u16string(46, u'b');
	EXPECT_EQ(convert(s).size(), 2047u);
	s += u"c";
	EXPECT_EQ(convert(s), std::string(2000, 'a'));
}

// EFI_LOAD_OPTION: attributes, path-list length, description, paths, optional data.
std::u16string load_option_record(const std::u16string& optional, u32 attributes = 1)
{
	std::string b;
	auto put16 = [&](u16 v) { b += static_cast<char>(v & 0xff); b += static_cast<char>(v >> 8); };
	put16(static_cast<u16>(attributes));
	put16(static_cast<u16>(attributes >> 16));
	put16(4 + 4); // a file path node of 4 bytes and the end node
	for (char16_t c : std::u16string(u"Tarvo")) put16(c);
	put16(0);
	b += std::string("\x04\x04\x04\x00", 4);
	b += std::string("\x7f\xff\x04\x00", 4);
	for (char16_t c : optional) put16(c);
	std::u16string out(b.size() / 2, 0);
	std::memcpy(out.data(), b.data(), b.size());
	return out;
}

TEST_F(LoadOptionsTest, AWholeLoadOptionRecordIsReplacedByItsOptionalData)
{
	const std::u16string rec = load_option_record(u"console=ttyS0");
	EXPECT_EQ(convert(rec, static_cast<u32>(rec.size() * 2)), "console=ttyS0");
	EXPECT_NE(firmware.console.find("[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor"),
		  std::string::npos);
}

TEST_F(LoadOptionsTest, RecordsWithUnknownAttributesAreLeftAlone)
{
	const std::u16string rec = load_option_record(u"x", 0x00010000);
	const void* options = rec.data();
	u32 size = static_cast<u32>(rec.size() * 2);
	apply_load_option_quirk(&options, &size);
	EXPECT_EQ(options, rec.data());
	EXPECT_EQ(size, rec.size() * 2);
}

TEST_F(LoadOptionsTest, ARecordWithoutOptionalDataLeavesNoOptions)
{
	const std::u16string rec = load_option_record(u"");
	const void* options = rec.data();
	u32 size = static_cast<u32>(rec.size() * 2);
	apply_load_option_quirk(&options, &size);
	EXPECT_EQ(options, nullptr);
	EXPECT_EQ(size, 0u);
}

} // namespace
} // namespace efi_test
