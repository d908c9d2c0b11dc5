// Video state for the kernel: the current text mode's parameters from the
// BIOS and the adapter class.
#include "boot.h"

namespace tarvo::setup {

namespace {

enum class adapter { cga, ega, vga };

adapter probe_adapter()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0x1200;
	ireg.bl = 0x10; // EGA information
	intcall(0x10, &ireg, &oreg);
	params.screen_info.orig_video_ega_bx = oreg.bx;
	if (oreg.bl == 0x10)
		return adapter::cga;

	ireg.ax = 0x1a00; // display combination
	intcall(0x10, &ireg, &oreg);
	if (oreg.al == 0x1a) {
		params.screen_info.orig_video_isVGA = 1;
		return adapter::vga;
	}
	return adapter::ega;
}

void store_cursor_position()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x03;
	intcall(0x10, &ireg, &oreg);
	params.screen_info.orig_x = oreg.dl;
	params.screen_info.orig_y = oreg.dh;
	if ((oreg.ch & 0x20) || (oreg.cl & 0x1f) < (oreg.ch & 0x1f))
		params.screen_info.flags |= 1; // cursor hidden
}

void store_video_mode()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);
	params.screen_info.orig_video_mode = oreg.al & 0x7f;
	params.screen_info.orig_video_page = oreg.bh;
}

void store_mode_params(adapter a)
{
	store_cursor_position();
	store_video_mode();

	set_fs(0);
	u16 font_size = rdfs16(0x485);
	u16 x = rdfs16(0x44a);
	u16 y = (a == adapter::cga) ? 25 : static_cast<u16>(rdfs8(0x484) + 1);
	params.screen_info.orig_video_points = font_size;
	params.screen_info.orig_video_cols = static_cast<u8>(x);
	params.screen_info.orig_video_lines = static_cast<u8>(y);
}

} // namespace

void set_video()
{
	heap_ptr = _end;
	// The mode stays as the BIOS left it: vid_mode (copied with the header)
	// records what was asked for.
	store_mode_params(probe_adapter());
}

} // namespace tarvo::setup
