// The BIOS card (probed only on request): text modes 0x14-0x7f that the
// BIOS of an EGA or VGA adapter sets without complaint.
#include "video.h"

namespace tarvo::setup {

namespace {

u8 current_mode()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);
	return oreg.al & 0x7f;
}

int set_bios_mode(u8 mode)
{
	biosregs ireg;
	initregs(&ireg);
	ireg.al = mode; // AH = 0: set mode
	intcall(0x10, &ireg, nullptr);

	u8 new_mode = current_mode();
	if (new_mode == mode)
		return 0;
	// The BIOS refused: go back to the mode we started with.
	if (new_mode != params.screen_info.orig_video_mode) {
		ireg.ax = params.screen_info.orig_video_mode;
		intcall(0x10, &ireg, nullptr);
	}
	return -1;
}

int bios_set_mode(video_mode_entry* mi)
{
	return set_bios_mode(static_cast<u8>(mi->mode - VIDEO_FIRST_BIOS));
}

// The adapter shows text: attribute and graphics controllers in text mode, no
// cursor start line.
bool is_text()
{
	(void)inb(0x3da); // attribute controller to its index state
	outb(0x10, 0x3c0);
	u8 attr = inb(0x3c1);
	outb(0x20, 0x3c0);
	if (attr & 1)
		return false;
	outb(0x06, 0x3ce);
	if (inb(0x3cf) & 1)
		return false;
	return in_idx(vga_crtc(), 0x0f) == 0;
}

int bios_probe()
{
	if (adapter != adapter_class::ega && adapter != adapter_class::vga)
		return 0;

	video_mode_entry* mi = nullptr;
	int nmodes = 0;
	const u8 saved_mode = current_mode();

	for (u16 mode = 0x14; mode <= 0x7f; mode++) {
		if (!heap_free(sizeof(video_mode_entry)))
			break;
		if (mode_defined(VIDEO_FIRST_BIOS + mode))
			continue;
		if (set_bios_mode(static_cast<u8>(mode)))
			continue;
		if (!is_text())
			continue;
		set_fs(0);
		if (!add_mode(&mi, {static_cast<u16>(VIDEO_FIRST_BIOS + mode), rdfs16(0x44a),
				    static_cast<u16>(rdfs8(0x484) + 1), 0}))
			break;
		nmodes++;
	}
	set_bios_mode(saved_mode);
	video_bios.modes = mi;
	return nmodes;
}

} // namespace

card_info video_bios = {"BIOS", bios_set_mode, bios_probe, nullptr, 0, true, VIDEO_FIRST_BIOS, 0x80};

} // namespace tarvo::setup
