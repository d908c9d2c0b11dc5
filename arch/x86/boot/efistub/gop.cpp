// The firmware's frame buffer for the kernel: a graphics output protocol
// (optionally switched to the "video=efifb:" mode) or an old UGA adapter,
// described in boot_params.screen_info.
#include "gop.h"
#include "guids.h"
#include "options.h"
#include "stub.h"

#include "../bootparam.h"
#include "../compressed/boot_string.h"

namespace tarvo::efi {

namespace {

constexpr u8 VIDEO_TYPE_EFI = 0x70;
constexpr u32 VIDEO_CAPABILITY_SKIP_QUIRKS = 1 << 0;
constexpr u32 VIDEO_CAPABILITY_64BIT_BASE = 1 << 1;
constexpr u64 LIST_WAIT_US = 10 * 1000 * 1000;

u32 parse_decimal(const char** p)
{
	u32 v = 0;
	while (boot::isdigit(**p))
		v = v * 10 + static_cast<u32>(*(*p)++ - '0');
	return v;
}

bool item_ends(const char* p) { return *p == ',' || *p == '\0'; }

// One item at p; false (option unchanged) when it does not parse to its end.
bool parse_item(const char* p, efifb_option* o)
{
	char* end;
	if (!boot::strncmp(p, "mode=", 5)) {
		const u32 mode = static_cast<u32>(boot::simple_strtoull(p + 5, &end, 0));
		if (end == p + 5 || !item_ends(end))
			return false;
		o->option = efifb_choice::mode;
		o->mode = mode;
		return true;
	}
	if (boot::isdigit(*p)) {
		efifb_option r = {efifb_choice::resolution, 0, 0, 0, -1, 0};
		r.width = parse_decimal(&p);
		if (*p++ != 'x' || !boot::isdigit(*p))
			return false;
		r.height = parse_decimal(&p);
		if (*p == '-') {
			p++;
			if (!boot::strncmp(p, "rgb", 3)) {
				r.format = 0;
				p += 3;
			} else if (!boot::strncmp(p, "bgr", 3)) {
				r.format = 1;
				p += 3;
			} else if (boot::isdigit(*p)) {
				r.depth = static_cast<u8>(parse_decimal(&p));
			} else {
				return false;
			}
		}
		if (!item_ends(p))
			return false;
		*o = r;
		return true;
	}
	if (!boot::strncmp(p, "auto", 4) && item_ends(p + 4)) {
		o->option = efifb_choice::automatic;
		return true;
	}
	if (!boot::strncmp(p, "list", 4) && item_ends(p + 4)) {
		o->option = efifb_choice::list;
		return true;
	}
	return false;
}

bool mode_usable(const efi_graphics_output_mode_info* info) { return info->pixel_format < PIXEL_BLT_ONLY; }

void mask_position(u32 mask, u8* size, u8* pos)
{
	if (!mask) {
		*size = *pos = 0;
		return;
	}
	*pos = static_cast<u8>(__builtin_ctz(mask));
	*size = static_cast<u8>(32 - __builtin_clz(mask) - *pos);
}

efi_graphics_output_protocol* choose_gop(efi_handle* handles, u64 count)
{
	efi_graphics_output_protocol* first = nullptr;
	for (u64 i = 0; i < count; i++) {
		void* p;
		if (efi_failed(bs()->handle_protocol(handles[i], &GRAPHICS_OUTPUT_PROTOCOL_GUID, &p)))
			continue;
		auto* gop = static_cast<efi_graphics_output_protocol*>(p);
		if (gop->mode->info->pixel_format == PIXEL_BLT_ONLY)
			continue;
		void* con_out;
		if (!efi_failed(bs()->handle_protocol(handles[i], &CONSOLE_OUT_DEVICE_GUID, &con_out)))
			return gop;
		if (!first)
			first = gop;
	}
	return first;
}

bool query(efi_graphics_output_protocol* gop, u32 mode, efi_graphics_output_mode_info** info)
{
	u64 size;
	return !efi_failed(gop->query_mode(gop, mode, &size, info));
}

u32 choose_by_number(efi_graphics_output_protocol* gop, const efifb_option& o)
{
	const u32 cur = gop->mode->mode;
	if (o.mode == cur)
		return cur;
	efi_graphics_output_mode_info* info;
	if (o.mode >= gop->mode->max_mode) {
		stub_err("Requested mode is invalid\n");
	} else if (!query(gop, o.mode, &info)) {
		stub_err("Couldn't get mode information\n");
	} else if (!mode_usable(info)) {
		stub_err("Invalid PixelFormat\n");
	} else {
		return o.mode;
	}
	return cur;
}

bool matches(const efi_graphics_output_mode_info* info, const efifb_option& o)
{
	return info->horizontal_resolution == o.width && info->vertical_resolution == o.height &&
	       (o.format < 0 || static_cast<u32>(o.format) == info->pixel_format) &&
	       (!o.depth || o.depth == bits_per_pixel_of(info));
}

u32 choose_by_resolution(efi_graphics_output_protocol* gop, const efifb_option& o)
{
	const u32 cur = gop->mode->mode;
	if (matches(gop->mode->info, o))
		return cur;
	for (u32 m = 0; m < gop->mode->max_mode; m++) {
		efi_graphics_output_mode_info* info;
		if (m != cur && query(gop, m, &info) && mode_usable(info) && matches(info, o))
			return m;
	}
	stub_err("Couldn't find requested mode\n");
	return cur;
}

u32 choose_best(efi_graphics_output_protocol* gop)
{
	u32 best = gop->mode->mode;
	const efi_graphics_output_mode_info* b = gop->mode->info;
	u64 best_area = u64(b->horizontal_resolution) * b->vertical_resolution;
	u32 best_depth = bits_per_pixel_of(b);
	for (u32 m = 0; m < gop->mode->max_mode; m++) {
		efi_graphics_output_mode_info* info;
		if (!query(gop, m, &info) || !mode_usable(info))
			continue;
		const u64 area = u64(info->horizontal_resolution) * info->vertical_resolution;
		const u32 depth = bits_per_pixel_of(info);
		if (area > best_area || (area == best_area && depth > best_depth)) {
			best = m;
			best_area = area;
			best_depth = depth;
		}
	}
	return best;
}

const char* format_name(u32 format)
{
	switch (format) {
	case PIXEL_RGB_RESERVED_8BIT_PER_COLOR: return "rgb";
	case PIXEL_BGR_RESERVED_8BIT_PER_COLOR: return "bgr";
	case PIXEL_BIT_MASK: return "";
	case PIXEL_BLT_ONLY: return "blt";
	}
	return "xxx";
}

void list_modes(efi_graphics_output_protocol* gop)
{
	const u32 cur = gop->mode->mode;
	stub_printk("Available graphics modes are 0-%u\n", gop->mode->max_mode - 1);
	stub_puts("  * = current mode\n  - = unusable mode\n");
	for (u32 m = 0; m < gop->mode->max_mode; m++) {
		efi_graphics_output_mode_info* info;
		if (!query(gop, m, &info))
			continue;
		const u8 depth = info->pixel_format == PIXEL_BIT_MASK ? static_cast<u8>(bits_per_pixel_of(info)) : 0;
		stub_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == cur ? '*' : ' ',
			    mode_usable(info) ? ' ' : '-', info->horizontal_resolution,
			    info->vertical_resolution, format_name(info->pixel_format), depth);
	}
	stub_puts("\nPress any key to continue (or wait 10 seconds)\n");
	efi_input_key key;
	efi_status status = wait_for_key(LIST_WAIT_US, &key);
	if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
		stub_err("Unable to read key, continuing in 10 seconds\n");
		bs()->stall(LIST_WAIT_US);
	}
}

u32 choose_mode(efi_graphics_output_protocol* gop)
{
	const efifb_option& o = stub_opts.efifb;
	switch (o.option) {
	case efifb_choice::mode: return choose_by_number(gop, o);
	case efifb_choice::resolution: return choose_by_resolution(gop, o);
	case efifb_choice::automatic: return choose_best(gop);
	case efifb_choice::list: list_modes(gop); break;
	case efifb_choice::none: break;
	}
	return gop->mode->mode;
}

void describe_mode(screen_info* si, const efi_graphics_output_mode* mode)
{
	const efi_graphics_output_mode_info* info = mode->info;
	si->orig_video_isVGA = VIDEO_TYPE_EFI;
	si->lfb_width = static_cast<u16>(info->horizontal_resolution);
	si->lfb_height = static_cast<u16>(info->vertical_resolution);
	si->lfb_base = static_cast<u32>(mode->frame_buffer_base);
	si->ext_lfb_base = static_cast<u32>(mode->frame_buffer_base >> 32);
	if (si->ext_lfb_base)
		si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
	si->pages = 1;
	if (info->pixel_format == PIXEL_BIT_MASK) {
		const efi_graphics_pixel_bitmask& m = info->pixel_information;
		mask_position(m.red_mask, &si->red_size, &si->red_pos);
		mask_position(m.green_mask, &si->green_size, &si->green_pos);
		mask_position(m.blue_mask, &si->blue_size, &si->blue_pos);
		mask_position(m.reserved_mask, &si->rsvd_size, &si->rsvd_pos);
		si->lfb_depth = static_cast<u16>(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
		si->lfb_linelength = static_cast<u16>(si->lfb_depth * info->pixels_per_scan_line / 8);
	} else {
		const bool rgb = info->pixel_format == PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
		si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
		si->red_pos = rgb ? 0 : 16;
		si->green_pos = 8;
		si->blue_pos = rgb ? 16 : 0;
		si->rsvd_pos = 24;
		si->lfb_depth = 32;
		si->lfb_linelength = static_cast<u16>(info->pixels_per_scan_line * 4);
	}
	si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
	si->lfb_size = static_cast<u32>(si->lfb_linelength) * si->lfb_height;
}

void setup_uga(screen_info* si)
{
	efi_handle* handles;
	u64 count;
	if (efi_failed(locate_handles(UGA_DRAW_PROTOCOL_GUID, &handles, &count)))
		return;
	u32 width = 0, height = 0;
	for (u64 i = 0; i < count; i++) {
		void* p;
		if (efi_failed(bs()->handle_protocol(handles[i], &UGA_DRAW_PROTOCOL_GUID, &p)))
			continue;
		auto* uga = static_cast<efi_uga_draw_protocol*>(p);
		void* pci;
		const bool has_pci = !efi_failed(bs()->handle_protocol(handles[i], &PCI_IO_PROTOCOL_GUID, &pci));
		u32 w, h, depth, refresh;
		if (efi_failed(uga->get_mode(uga, &w, &h, &depth, &refresh)))
			continue;
		if (has_pci || (!width && !height)) {
			width = w;
			height = h;
		}
		if (has_pci)
			break;
	}
	if (width || height) {
		si->orig_video_isVGA = VIDEO_TYPE_EFI;
		si->lfb_depth = 32;
		si->lfb_width = static_cast<u16>(width);
		si->lfb_height = static_cast<u16>(height);
		si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
		si->red_pos = 16;
		si->green_pos = 8;
		si->blue_pos = 0;
		si->rsvd_pos = 24;
	}
	free_pool(handles);
}

} // namespace

u32 bits_per_pixel_of(const efi_graphics_output_mode_info* info)
{
	if (info->pixel_format != PIXEL_BIT_MASK)
		return 32;
	const efi_graphics_pixel_bitmask& m = info->pixel_information;
	const u32 all = m.red_mask | m.green_mask | m.blue_mask | m.reserved_mask;
	if (!all)
		return 0;
	return static_cast<u32>(32 - __builtin_clz(all) - __builtin_ctz(all));
}

void parse_efifb_option(const char* text)
{
	for (const char* p = text; *p;) {
		parse_item(p, &stub_opts.efifb);
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
}

efi_status configure_gop_output(screen_info* si, const efi_guid& guid, u64 size)
{
	efi_handle* handles;
	efi_status status = allocate_pool(EFI_LOADER_DATA, size, reinterpret_cast<void**>(&handles));
	if (efi_failed(status))
		return status;
	status = bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &guid, nullptr, &size, handles);
	efi_graphics_output_protocol* gop = efi_failed(status) ? nullptr : choose_gop(handles, size / sizeof(efi_handle));
	if (!gop) {
		free_pool(handles);
		return efi_failed(status) ? status : EFI_NOT_FOUND;
	}
	const u32 mode = choose_mode(gop);
	if (mode != gop->mode->mode && efi_failed(gop->set_mode(gop, mode)))
		stub_err("Failed to set requested mode\n");
	describe_mode(si, gop->mode);
	free_pool(handles);
	return EFI_SUCCESS;
}

void init_graphics_output(boot_params* bp)
{
	screen_info* si = &bp->screen_info;
	__builtin_memset(si, 0, sizeof(*si));
	u64 size = 0;
	efi_status status = bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
						&size, nullptr);
	if (status == EFI_BUFFER_TOO_SMALL &&
	    !efi_failed(configure_gop_output(si, GRAPHICS_OUTPUT_PROTOCOL_GUID, size)))
		return;
	setup_uga(si);
}

} // namespace tarvo::efi
