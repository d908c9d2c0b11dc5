// Built-in fonts: lookup, the table layout and the choice by screen size.
#include <gtest/gtest.h>

#include <cstring>

#include <tarvo/font.h>

using namespace tarvo;

namespace {

TEST(Font, FindAndLayout)
{
	const builtin_font* f8 = find_font("VGA8x8");
	const builtin_font* f16 = find_font("VGA8x16");
	ASSERT_NE(f8, nullptr);
	ASSERT_NE(f16, nullptr);
	EXPECT_EQ(find_font("vga8x8"), nullptr);
	EXPECT_EQ(find_font("VGA8x"), nullptr);
	EXPECT_EQ(f8->height, 8u);
	EXPECT_EQ(f16->height, 16u);
	EXPECT_EQ(f16->charcount, 256u);

	// The header words sit just before the glyphs.
	const u32* hdr16 = static_cast<const u32*>(f16->data) - 4;
	EXPECT_EQ(hdr16[2], 4096u);
	EXPECT_EQ(hdr16[0] | hdr16[1] | hdr16[3], 0u);
	EXPECT_EQ((static_cast<const u32*>(f8->data) - 4)[2], 2048u);

	// Glyph 'A' and the blank glyph 0.
	const u8* g = static_cast<const u8*>(f16->data) + 'A' * 16;
	const u8 a16[16] = {0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0};
	EXPECT_EQ(std::memcmp(g, a16, 16), 0);
	const u8 zero[16] = {};
	EXPECT_EQ(std::memcmp(f16->data, zero, 16), 0);
	const u8 a8[8] = {0x30, 0x78, 0xcc, 0xcc, 0xfc, 0xcc, 0xcc, 0x00};
	EXPECT_EQ(std::memcmp(static_cast<const u8*>(f8->data) + 'A' * 8, a8, 8), 0);
}

TEST(Font, DefaultChoice)
{
	EXPECT_STREQ(get_default_font(1024, 768, nullptr, nullptr)->name, "VGA8x16");
	EXPECT_STREQ(get_default_font(640, 350, nullptr, nullptr)->name, "VGA8x8");
	unsigned long only8 = 1UL << 7; // height 8 allowed, 16 not
	EXPECT_STREQ(get_default_font(1024, 768, nullptr, &only8)->name, "VGA8x8");
	unsigned long none = 0;
	// Nothing allowed: the screen size decides.
	EXPECT_STREQ(get_default_font(1024, 768, &none, nullptr)->name, "VGA8x16");
}

} // namespace
