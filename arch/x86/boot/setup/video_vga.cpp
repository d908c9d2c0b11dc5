// The VGA card: the text modes of CGA, EGA and VGA adapters.
#include "video.h"

namespace tarvo::setup {

adapter_class adapter;

namespace {

video_mode_entry cga_modes[] = {
	{VIDEO_80x25, 80, 25, 0},
};

video_mode_entry ega_modes[] = {
	{VIDEO_80x25, 80, 25, 0},
	{VIDEO_8POINT, 80, 43, 0},
};

video_mode_entry vga_modes[] = {
	{VIDEO_80x25, 80, 25, 0}, {VIDEO_8POINT, 80, 50, 0}, {VIDEO_80x43, 80, 43, 0},
	{VIDEO_80x28, 80, 28, 0}, {VIDEO_80x30, 80, 30, 0},  {VIDEO_80x34, 80, 34, 0},
	{VIDEO_80x60, 80, 60, 0},
};

void bios10(u16 ax, u8 bl = 0, u16 cx = 0)
{
	biosregs ireg;
	initregs(&ireg);
	ireg.ax = ax;
	ireg.bl = bl;
	ireg.cx = cx;
	intcall(0x10, &ireg, nullptr);
}

void vga_set_basic_mode()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);
	u8 mode = oreg.al == 7 ? 7 : 3;
	bios10(mode); // AH = 0: set mode
	do_restore = true;
}

void vga_set_8font()
{
	bios10(0x1112);       // 8x8 font
	bios10(0x1200, 0x20); // print-screen routine
	bios10(0x1201, 0x34); // cursor emulation off
	bios10(0x0100, 0, 0x0607);
}

void vga_set_14font()
{
	bios10(0x1111);
	bios10(0x1201, 0x34);
	bios10(0x0100, 0, 0x0b0c);
}

void vga_set_80x43()
{
	bios10(0x1201, 0x30); // 350 scan lines
	bios10(0x0003);
	vga_set_8font();
}

void vga_set_480_scanlines()
{
	u16 crtc = vga_crtc();
	out_idx(0x0c, crtc, 0x11); // vertical sync end, unlocked
	out_idx(0x0b, crtc, 0x06); // vertical total
	out_idx(0x3e, crtc, 0x07); // overflow
	out_idx(0xea, crtc, 0x10); // vertical sync start
	out_idx(0xdf, crtc, 0x12); // vertical display end
	out_idx(0xe7, crtc, 0x15); // vertical blank start
	out_idx(0x04, crtc, 0x16); // vertical blank end
	u8 csel = inb(0x3cc);
	csel &= 0x0d;
	csel |= 0xe2;
	outb(csel, 0x3c2);
}

void vga_set_vertical_end(int lines)
{
	u16 crtc = vga_crtc();
	out_idx(0x3e, crtc, 0x07);
	out_idx(static_cast<u8>(lines - 1), crtc, 0x12);
}

int vga_set_mode(video_mode_entry* mode)
{
	vga_set_basic_mode();
	force_x = mode->x;
	force_y = mode->y;

	switch (mode->mode) {
	case VIDEO_80x25:
		break;
	case VIDEO_8POINT:
		vga_set_8font();
		break;
	case VIDEO_80x43:
		vga_set_80x43();
		break;
	case VIDEO_80x28:
		vga_set_14font();
		break;
	case VIDEO_80x30:
		vga_set_480_scanlines();
		vga_set_vertical_end(480);
		break;
	case VIDEO_80x34:
		vga_set_480_scanlines();
		vga_set_14font();
		vga_set_vertical_end(476);
		break;
	case VIDEO_80x60:
		vga_set_480_scanlines();
		vga_set_8font();
		vga_set_vertical_end(480);
		break;
	}
	return 0;
}

int vga_probe()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0x1200;
	ireg.bl = 0x10; // EGA information
	intcall(0x10, &ireg, &oreg);
	params.screen_info.orig_video_ega_bx = oreg.bx;

	if (oreg.bl == 0x10) {
		adapter = adapter_class::cga;
		video_vga.card_name = "CGA/MDA/HGC";
		video_vga.modes = cga_modes;
		return static_cast<int>(ARRAY_SIZE(cga_modes));
	}
	ireg.ax = 0x1a00; // display combination
	intcall(0x10, &ireg, &oreg);
	if (oreg.al == 0x1a) {
		adapter = adapter_class::vga;
		params.screen_info.orig_video_isVGA = 1;
		video_vga.card_name = "VGA";
		video_vga.modes = vga_modes;
		return static_cast<int>(ARRAY_SIZE(vga_modes));
	}
	adapter = adapter_class::ega;
	video_vga.card_name = "EGA";
	video_vga.modes = ega_modes;
	return static_cast<int>(ARRAY_SIZE(ega_modes));
}

} // namespace

card_info video_vga = {"VGA", vga_set_mode, vga_probe, nullptr, 0, false, 0, 0};

} // namespace tarvo::setup
