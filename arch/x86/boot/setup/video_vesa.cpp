// The VESA card: text and linear-frame-buffer graphics modes from the VBE
// BIOS (version 1.2 or later).
#include "video.h"

namespace tarvo::setup {

namespace {

struct vesa_general_info {
	u32 signature;
	u16 version;
	u32 vendor_string;
	u32 capabilities;
	u16 video_mode_off;
	u16 video_mode_seg;
	u16 total_memory; // 64 KiB units
	u8 reserved[236 + 256];
} __attribute__((packed));
static_assert(sizeof(vesa_general_info) == 512);

struct vesa_mode_info {
	u16 mode_attr;
	u8 win_attr[2];
	u16 win_grain;
	u16 win_size;
	u16 win_seg[2];
	u32 win_scheme;
	u16 logical_scan;
	u16 h_res;
	u16 v_res;
	u8 char_width;
	u8 char_height;
	u8 memory_planes;
	u8 bpp;
	u8 banks;
	u8 memory_layout;
	u8 bank_size;
	u8 image_planes;
	u8 page_function;
	u8 rmask, rpos, gmask, gpos, bmask, bpos, resv_mask, resv_pos;
	u8 dcm_info;
	u32 lfb_ptr;
	u8 reserved[256 - 44];
} __attribute__((packed));
static_assert(sizeof(vesa_mode_info) == 256);

constexpr u32 VESA_MAGIC = 0x41534556; // "VESA"

vesa_general_info vginfo;
vesa_mode_info vminfo;

bool is_text_mode(const vesa_mode_info& m) { return (m.mode_attr & 0x15) == 0x05; }

// Graphics with a linear frame buffer, packed pixels or direct colour, one plane.
bool is_lfb_mode(const vesa_mode_info& m)
{
	return (m.mode_attr & 0x99) == 0x99 && (m.memory_layout == 4 || m.memory_layout == 6) &&
	       m.memory_planes == 1;
}

bool get_mode_info(u16 mode)
{
	__builtin_memset(&vminfo, 0, sizeof(vminfo));
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0x4f01;
	ireg.cx = mode;
	ireg.di = static_cast<u16>(reinterpret_cast<u32>(&vminfo));
	intcall(0x10, &ireg, &oreg);
	return oreg.ax == 0x004f;
}

int vesa_probe()
{
	video_mode_entry* mi = nullptr;
	int nmodes = 0;

	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0x4f00;
	ireg.di = static_cast<u16>(reinterpret_cast<u32>(&vginfo));
	intcall(0x10, &ireg, &oreg);
	if (oreg.ax != 0x004f || vginfo.signature != VESA_MAGIC || vginfo.version < 0x0102)
		return 0;

	for (u16 off = vginfo.video_mode_off;; off += 2) {
		set_fs(vginfo.video_mode_seg);
		u16 mode = rdfs16(off);
		if (mode == 0xffff || !heap_free(sizeof(video_mode_entry)))
			break;
		if (mode & ~0x1ff)
			continue;
		if (!get_mode_info(mode))
			continue;
		video_mode_entry entry;
		if (is_text_mode(vminfo))
			entry = {static_cast<u16>(mode + VIDEO_FIRST_VESA), vminfo.h_res, vminfo.v_res, 0};
		else if (is_lfb_mode(vminfo))
			entry = {static_cast<u16>(mode + VIDEO_FIRST_VESA), vminfo.h_res, vminfo.v_res, vminfo.bpp};
		else
			continue;
		if (!add_mode(&mi, entry))
			break;
		nmodes++;
	}
	video_vesa.modes = mi;
	return nmodes;
}

// The palette's colour width: 8 bits when the DAC can be switched, else 6.
void vesa_dac_set_8bits()
{
	u8 dac_size = 6;
	if (vginfo.capabilities & 1) {
		biosregs ireg, oreg;
		initregs(&ireg);
		ireg.ax = 0x4f08;
		ireg.bh = 0x08;
		intcall(0x10, &ireg, &oreg);
		if (oreg.ax == 0x004f)
			dac_size = oreg.bh;
	}
	screen_info& si = params.screen_info;
	si.red_size = si.green_size = si.blue_size = si.rsvd_size = dac_size;
	si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
}

void vesa_store_pm_info()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0x4f0a;
	intcall(0x10, &ireg, &oreg);
	if (oreg.ax != 0x004f)
		return;
	params.screen_info.vesapm_seg = oreg.es;
	params.screen_info.vesapm_off = oreg.di;
}

void vesa_store_mode_params_graphics()
{
	screen_info& si = params.screen_info;
	si.orig_video_isVGA = 0x23;
	si.vesa_attributes = vminfo.mode_attr;
	si.lfb_linelength = vminfo.logical_scan;
	si.lfb_width = vminfo.h_res;
	si.lfb_height = vminfo.v_res;
	si.lfb_depth = vminfo.bpp;
	si.pages = vminfo.image_planes;
	si.lfb_base = vminfo.lfb_ptr;
	__builtin_memcpy(&si.red_size, &vminfo.rmask, 8);
	si.lfb_size = vginfo.total_memory;
	if (vminfo.bpp <= 8)
		vesa_dac_set_8bits();
	vesa_store_pm_info();
}

int vesa_set_mode(video_mode_entry* mode)
{
	u16 vesa_mode = mode->mode - VIDEO_FIRST_VESA;
	if (!get_mode_info(vesa_mode))
		return -1;

	bool is_graphic;
	if (is_text_mode(vminfo)) {
		is_graphic = false;
	} else if (is_lfb_mode(vminfo)) {
		vesa_mode |= 0x4000; // linear frame buffer
		is_graphic = true;
	} else {
		return -1;
	}

	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0x4f02;
	ireg.bx = vesa_mode;
	intcall(0x10, &ireg, &oreg);
	if (oreg.ax != 0x004f)
		return -1;

	graphic_mode = is_graphic;
	if (!is_graphic) {
		force_x = mode->x;
		force_y = mode->y;
		do_restore = true;
	} else {
		vesa_store_mode_params_graphics();
	}
	return 0;
}

} // namespace

card_info video_vesa = {"VESA", vesa_set_mode, vesa_probe, nullptr, 0, false, VIDEO_FIRST_VESA, 0x200};

} // namespace tarvo::setup
