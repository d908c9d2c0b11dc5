// Video set-up: remember the text screen, let the loader's vid_mode (or the
// user, through the menu) choose a mode, set it, and record the result in
// screen_info.
#include "video.h"

namespace tarvo::setup {

u16 video_segment;
int force_x, force_y;
bool do_restore;
bool graphic_mode;

namespace {

struct saved_screen {
	int x, y;
	int curx, cury;
	u16* data;
};

saved_screen saved;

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

void save_screen()
{
	saved.x = params.screen_info.orig_video_cols;
	saved.y = params.screen_info.orig_video_lines;
	saved.curx = params.screen_info.orig_x;
	saved.cury = params.screen_info.orig_y;
	saved.data = nullptr;
	const unsigned bytes = saved.x * saved.y * sizeof(u16);
	if (!heap_free(bytes + 512))
		return;
	saved.data = static_cast<u16*>(heap_alloc(bytes));
	if (!saved.data)
		return;
	set_fs(video_segment);
	for (unsigned i = 0; i < bytes / 2; i++)
		saved.data[i] = rdfs16(static_cast<u16>(i * 2));
}

void wrfs16(u16 v, u16 addr)
{
	asm volatile("movw %0, %%fs:(%1)" : : "r"(v), "r"(u32(addr)) : "memory");
}

void restore_screen()
{
	if (graphic_mode || !saved.data)
		return;
	const int xs = params.screen_info.orig_video_cols;
	const int ys = params.screen_info.orig_video_lines;
	const int xlim = xs < saved.x ? xs : saved.x;
	const int ylim = ys < saved.y ? ys : saved.y;

	set_fs(video_segment);
	u16 dst = 0;
	for (int y = 0; y < ys; y++) {
		for (int x = 0; x < xs; x++, dst += 2) {
			u16 cell = (y < ylim && x < xlim) ? saved.data[y * saved.x + x] : 0x0720;
			wrfs16(cell, dst);
		}
	}

	int curx = saved.curx < xs ? saved.curx : xs - 1;
	int cury = saved.cury < ys ? saved.cury : ys - 1;
	biosregs ireg;
	initregs(&ireg);
	ireg.ah = 0x02;
	ireg.bh = 0;
	ireg.dh = static_cast<u8>(cury);
	ireg.dl = static_cast<u8>(curx);
	intcall(0x10, &ireg, nullptr);
	store_cursor_position();
}

} // namespace

void store_mode_params()
{
	if (graphic_mode)
		return;
	store_cursor_position();
	store_video_mode();

	video_segment = params.screen_info.orig_video_mode == 0x07 ? 0xb000 : 0xb800;
	set_fs(0);
	u16 font_size = rdfs16(0x485);
	u16 x = rdfs16(0x44a);
	u16 y = (adapter == adapter_class::cga) ? 25 : static_cast<u16>(rdfs8(0x484) + 1);
	if (force_x)
		x = static_cast<u16>(force_x);
	if (force_y)
		y = static_cast<u16>(force_y);
	params.screen_info.orig_video_points = font_size;
	params.screen_info.orig_video_cols = static_cast<u8>(x);
	params.screen_info.orig_video_lines = static_cast<u8>(y);
}

void set_video()
{
	u16 mode = params.hdr.vid_mode;

	heap_ptr = _end;
	store_mode_params();
	save_screen();
	probe_cards(false);

	for (;;) {
		if (mode == ASK_VGA)
			mode = mode_menu();
		if (!set_mode(mode))
			break;
		printf("Undefined video mode number: %x\n", mode);
		mode = ASK_VGA;
	}
	params.hdr.vid_mode = mode;
	store_mode_params();
	if (do_restore)
		restore_screen();
}

} // namespace tarvo::setup
