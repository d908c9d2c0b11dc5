// Graphics output: the mode the options choose and the frame buffer's
// description in screen_info.
#include "stub_fixture.h"

#include "../../../arch/x86/boot/bootparam.h"
#include "../../../arch/x86/boot/efistub/gop.h"
#include "../../../arch/x86/boot/efistub/guids.h"

#include <cstring>
#include <memory>

namespace efi_test {
namespace {

struct fake_gop {
	efi_graphics_output_protocol proto;
	efi_graphics_output_mode mode;
	std::vector<efi_graphics_output_mode_info> modes;
	std::vector<u32> set_calls;
};

fake_gop* gop_of(efi_graphics_output_protocol* p) { return reinterpret_cast<fake_gop*>(p); }

EFIAPI efi_status query_mode(efi_graphics_output_protocol* p, u32 m, u64* size, efi_graphics_output_mode_info** info)
{
	fake_gop* g = gop_of(p);
	if (m >= g->modes.size())
		return EFI_INVALID_PARAMETER;
	*size = sizeof(**info);
	*info = &g->modes[m];
	return EFI_SUCCESS;
}

EFIAPI efi_status set_mode(efi_graphics_output_protocol* p, u32 m)
{
	fake_gop* g = gop_of(p);
	g->set_calls.push_back(m);
	g->mode.mode = m;
	g->mode.info = &g->modes[m];
	return EFI_SUCCESS;
}

efi_graphics_output_mode_info rgb(u32 w, u32 h, u32 format = PIXEL_RGB_RESERVED_8BIT_PER_COLOR)
{
	return {0, w, h, format, {}, w};
}

class GopTest : public StubTest {
protected:
	fake_gop gop{};
	std::unique_ptr<boot_params> bp = std::make_unique<boot_params>();

	void SetUp() override
	{
		StubTest::SetUp();
		std::memset(bp.get(), 0, sizeof(*bp));
		gop.proto.query_mode = query_mode;
		gop.proto.set_mode = set_mode;
		gop.proto.mode = &gop.mode;
		gop.modes = {rgb(1024, 768), rgb(1600, 1200, PIXEL_BGR_RESERVED_8BIT_PER_COLOR), rgb(1920, 1080),
			     rgb(2560, 1600, PIXEL_BLT_ONLY)};
		gop.mode = {static_cast<u32>(gop.modes.size()), 0, &gop.modes[0], sizeof(gop.modes[0]),
			    0x80000000, 0};
		firmware.install_handle_protocol(reinterpret_cast<void*>(0x50), GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
	}

	const screen_info& si() const { return bp->screen_info; }
};

TEST_F(GopTest, WithoutOptionsTheCurrentModeIsDescribed)
{
	init_graphics_output(bp.get());
	EXPECT_TRUE(gop.set_calls.empty());
	EXPECT_EQ(si().orig_video_isVGA, 0x70);
	EXPECT_EQ(si().lfb_width, 1024);
	EXPECT_EQ(si().lfb_height, 768);
	EXPECT_EQ(si().lfb_depth, 32);
	EXPECT_EQ(si().lfb_linelength, 4096);
	EXPECT_EQ(si().lfb_size, 4096u * 768);
	EXPECT_EQ(si().lfb_base, 0x80000000u);
	EXPECT_EQ(si().ext_lfb_base, 0u);
	EXPECT_EQ(si().capabilities, 1u);
	EXPECT_EQ(si().pages, 1);
	EXPECT_EQ(si().red_pos, 0);
	EXPECT_EQ(si().blue_pos, 16);
	EXPECT_EQ(si().green_pos, 8);
	EXPECT_EQ(si().rsvd_pos, 24);
}

TEST_F(GopTest, AutoTakesTheLargestUsableArea)
{
	parse_efifb_option("auto");
	init_graphics_output(bp.get());
	EXPECT_EQ(gop.set_calls, std::vector<u32>{2}); // 1920x1080 over 1600x1200; the blit-only mode is out
	EXPECT_EQ(si().lfb_width, 1920);
}

TEST_F(GopTest, ARequestedResolutionThatIsCurrentSetsNothing)
{
	parse_efifb_option("1024x768");
	init_graphics_output(bp.get());
	EXPECT_TRUE(gop.set_calls.empty());
	parse_efifb_option("1600x1200-bgr");
	init_graphics_output(bp.get());
	EXPECT_EQ(gop.set_calls, std::vector<u32>{1});
	EXPECT_EQ(si().red_pos, 16);
	EXPECT_EQ(si().blue_pos, 0);
}

TEST_F(GopTest, AnInvalidModeNumberKeepsTheCurrentMode)
{
	parse_efifb_option("mode=99");
	init_graphics_output(bp.get());
	EXPECT_TRUE(gop.set_calls.empty());
	EXPECT_NE(firmware.console.find("EFI stub: ERROR: Requested mode is invalid\n"), std::string::npos);
	parse_efifb_option("mode=3");
	init_graphics_output(bp.get());
	EXPECT_NE(firmware.console.find("EFI stub: ERROR: Invalid PixelFormat\n"), std::string::npos);
	EXPECT_TRUE(gop.set_calls.empty());
}

TEST_F(GopTest, ListShowsTheModesAndChangesNothing)
{
	parse_efifb_option("1024x768-bgr,list");
	init_graphics_output(bp.get());
	EXPECT_TRUE(gop.set_calls.empty());
	EXPECT_NE(firmware.console.find("Available graphics modes are 0-3\n"), std::string::npos);
	EXPECT_NE(firmware.console.find("Mode   0 * : Resolution 1024x768-rgb\n"), std::string::npos);
	EXPECT_NE(firmware.console.find("Mode   3  -: Resolution 2560x1600-blt\n"), std::string::npos);
	// No console input here: the stub says so and waits instead.
	EXPECT_NE(firmware.console.find("Unable to read key, continuing in 10 seconds"), std::string::npos);
}

TEST_F(GopTest, BitMaskModesAreDescribedByTheirMasks)
{
	gop.modes[0] = {0, 800, 600, PIXEL_BIT_MASK, {0xf800, 0x07e0, 0x001f, 0}, 832};
	gop.mode.frame_buffer_base = 0x1234500000ULL;
	init_graphics_output(bp.get());
	EXPECT_EQ(si().lfb_depth, 16);
	EXPECT_EQ(si().red_size, 5);
	EXPECT_EQ(si().red_pos, 11);
	EXPECT_EQ(si().green_size, 6);
	EXPECT_EQ(si().green_pos, 5);
	EXPECT_EQ(si().blue_size, 5);
	EXPECT_EQ(si().blue_pos, 0);
	EXPECT_EQ(si().lfb_linelength, 832 * 2);
	EXPECT_EQ(si().lfb_base, 0x34500000u);
	EXPECT_EQ(si().ext_lfb_base, 0x12u);
	EXPECT_EQ(si().capabilities, 3u); // skip quirks, 64-bit base
	EXPECT_EQ(bits_per_pixel_of(&gop.modes[0]), 16u);
}

TEST_F(StubTest, WithoutGraphicsScreenInfoStaysZero)
{
	auto bp = std::make_unique<boot_params>();
	std::memset(bp.get(), 0xff, sizeof(*bp));
	init_graphics_output(bp.get());
	const u8* p = reinterpret_cast<const u8*>(&bp->screen_info);
	for (size_t i = 0; i < sizeof(bp->screen_info); i++)
		EXPECT_EQ(p[i], 0) << i;
}

} // namespace
} // namespace efi_test
