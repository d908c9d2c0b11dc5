// %p: the letter after 'p' picks the form, later letters are its options.
// Forms that read through the pointer check it first, so a NULL, low or
// error-encoded argument prints a marker instead of faulting.
#include <tarvo/bug.h>
#include <tarvo/ctype.h>
#include <tarvo/err.h>
#include <tarvo/errname.h>
#include <tarvo/errno.h>
#include <tarvo/fmt_services.h>
#include <tarvo/hardirq.h>
#include <tarvo/minmax.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>

#include "vsprintf.h"
#include "vsprintf_forms.h"

namespace tarvo {

int kptr_restrict;

namespace {

char* emit_kernel_pointer(char* buf, char* end, const void* ptr, format_spec spec)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		return emit_hashed_pointer(buf, end, ptr, spec);
	case 1: {
		bool atomic_context = in_hardirq() || in_nmi() || in_serving_softirq();
		if (atomic_context) {
			if (spec.field_width == -1)
				spec.field_width = 16;
			return emit_text_unchecked(buf, end, "pK-error", spec);
		}
		if (!current_may_see_kernel_addresses())
			ptr = nullptr;
		return emit_raw_pointer(buf, end, ptr, spec);
	}
	default:
		return emit_raw_pointer(buf, end, nullptr, spec);
	}
}

// Module record: name at byte 24, the text region's base and size at 320.
constexpr size_t MODULE_NAME_OFFSET = 24;
constexpr size_t MODULE_TEXT_BASE_OFFSET = 320;
constexpr size_t MODULE_TEXT_SIZE_OFFSET = 328;

char* emit_symbol(char* buf, char* end, const void* ptr, format_spec spec)
{
	char sym[666];
	unsigned long addr = reinterpret_cast<unsigned long>(ptr);
	int len = snprintf(sym, sizeof(sym), "0x%lx", addr);
	const module* mod = module_owning_address ? module_owning_address(addr) : nullptr;
	if (mod) {
		auto* rec = reinterpret_cast<const char*>(mod);
		u64 base;
		u32 size;
		__builtin_memcpy(&base, rec + MODULE_TEXT_BASE_OFFSET, sizeof(base));
		__builtin_memcpy(&size, rec + MODULE_TEXT_SIZE_OFFSET, sizeof(size));
		scnprintf(sym + len, sizeof(sym) - static_cast<size_t>(len), " [%s@%p+0x%x]",
			  rec + MODULE_NAME_OFFSET, reinterpret_cast<void*>(base), size);
	}
	return emit_text_unchecked(buf, end, sym, spec);
}

char* emit_error_name(char* buf, char* end, const void* ptr, format_spec spec)
{
	long err = PTR_ERR(ptr);
	if (!IS_ERR_VALUE(static_cast<unsigned long>(err)))
		return emit_hashed_pointer(buf, end, ptr, spec);
	if (const char* name = errname(static_cast<int>(err)))
		return emit_text_unchecked(buf, end, name, spec);
	spec.flags |= FMT_SIGNED;
	spec.base = 10;
	return emit_number(buf, end, static_cast<unsigned long long>(err), spec);
}

char* emit_hex_bytes(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt)
{
	if (spec.field_width == 0)
		return buf;
	if (check_pointer_arg(&buf, end, addr, spec))
		return buf;
	char separator;
	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	int len = spec.field_width > 0 ? min(spec.field_width, 64) : 1;
	for (int i = 0; i < len; i++) {
		buf = emit_char(buf, end, hex_asc[addr[i] >> 4]);
		buf = emit_char(buf, end, hex_asc[addr[i] & 0xf]);
		if (separator && i != len - 1)
			buf = emit_char(buf, end, separator);
	}
	return buf;
}

bool bitmap_bit(const unsigned long* map, unsigned int n)
{
	constexpr unsigned int BITS = 8 * sizeof(unsigned long);
	return (map[n / BITS] >> (n % BITS)) & 1;
}

// 32-bit chunks in hex, most significant first.
char* emit_bitmap_hex(char* buf, char* end, const unsigned long* map, format_spec spec)
{
	unsigned int nr_bits = static_cast<unsigned int>(max(spec.field_width, 0));
	if (check_pointer_arg(&buf, end, map, spec))
		return buf;
	unsigned int chunksz = nr_bits % 32 ? nr_bits % 32 : 32;
	format_spec s = number_spec(16, -1, FMT_ZEROPAD | FMT_LOWER);
	bool first = true;
	for (int i = static_cast<int>((nr_bits + 31) / 32 * 32) - 32; i >= 0; i -= 32) {
		constexpr unsigned int BITS = 8 * sizeof(unsigned long);
		u64 chunkmask = (1ULL << chunksz) - 1;
		u64 val = (map[i / BITS] >> (i % BITS)) & chunkmask;
		if (!first)
			buf = emit_char(buf, end, ',');
		first = false;
		s.field_width = static_cast<int>((chunksz + 3) / 4);
		buf = emit_number(buf, end, val, s);
		chunksz = 32;
	}
	return buf;
}

// Set bits as ranges: "0-3,7".
char* emit_bitmap_list(char* buf, char* end, const unsigned long* map, format_spec spec)
{
	unsigned int nr_bits = static_cast<unsigned int>(max(spec.field_width, 0));
	if (check_pointer_arg(&buf, end, map, spec))
		return buf;
	format_spec s = number_spec(10, -1, 0);
	bool first = true;
	unsigned int bit = 0;
	while (bit < nr_bits) {
		if (!bitmap_bit(map, bit)) {
			bit++;
			continue;
		}
		unsigned int last = bit;
		while (last + 1 < nr_bits && bitmap_bit(map, last + 1))
			last++;
		if (!first)
			buf = emit_char(buf, end, ',');
		first = false;
		buf = emit_number(buf, end, bit, s);
		if (last > bit) {
			buf = emit_char(buf, end, '-');
			buf = emit_number(buf, end, last, s);
		}
		bit = last + 1;
	}
	return buf;
}

char* emit_escaped(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt)
{
	int len = spec.field_width;
	if (len == 0)
		return buf;
	if (len < 0)
		len = 1;
	if (check_pointer_arg(&buf, end, addr, spec))
		return buf;
	unsigned int flags = 0;
	while (isalnum(*++fmt)) {
		switch (*fmt) {
		case 'a':
			flags |= ESCAPE_ANY;
			break;
		case 'c':
			flags |= ESCAPE_SPECIAL;
			break;
		case 'h':
			flags |= ESCAPE_HEX;
			break;
		case 'n':
			flags |= ESCAPE_NULL;
			break;
		case 'o':
			flags |= ESCAPE_OCTAL;
			break;
		case 'p':
			flags |= ESCAPE_NP;
			break;
		case 's':
			flags |= ESCAPE_SPACE;
			break;
		default:
			break;
		}
	}
	if (!flags)
		flags = ESCAPE_ANY_NP;
	size_t room = buf < end ? static_cast<size_t>(end - buf) : 0;
	return buf + string_escape_mem(addr, static_cast<size_t>(len), buf, room, flags, nullptr);
}

char* emit_uuid(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt)
{
	static constexpr u8 stored_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	static constexpr u8 guid_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	if (check_pointer_arg(&buf, end, addr, spec))
		return buf;
	bool upper = fmt[1] == 'B' || fmt[1] == 'L';
	const u8* order = (fmt[1] == 'l' || fmt[1] == 'L') ? guid_order : stored_order;
	char uuid[37];
	char* p = uuid;
	for (int i = 0; i < 16; i++) {
		p = upper ? hex_byte_pack_upper(p, addr[order[i]]) : hex_byte_pack(p, addr[order[i]]);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return emit_text_unchecked(buf, end, uuid, spec);
}

char* emit_nested(char* buf, char* end, const va_format* vaf, format_spec spec)
{
	if (check_pointer_arg(&buf, end, vaf, spec))
		return buf;
	va_list va;
	va_copy(va, *vaf->va);
	size_t room = buf < end ? static_cast<size_t>(end - buf) : 0;
	buf += vsnprintf(buf, room, vaf->fmt, va);
	va_end(va);
	return buf;
}

char* emit_hex_word(char* buf, char* end, u64 value)
{
	return emit_number(buf, end, value, number_spec(16, 2 + 16, FMT_ALT | FMT_LOWER | FMT_ZEROPAD));
}

char* emit_address_value(char* buf, char* end, const u64* addr, format_spec spec)
{
	if (check_pointer_arg(&buf, end, addr, spec))
		return buf;
	return emit_hex_word(buf, end, *addr);
}

char* emit_features(char* buf, char* end, const u64* addr, format_spec spec, const char* fmt)
{
	if (fmt[1] != 'F')
		return emit_error_marker(buf, end, "(%pN?)", spec);
	return emit_address_value(buf, end, addr, spec);
}

// The last depth components of a directory entry's path, outermost first.
// The accessors are safe against concurrent renames (the VFS's contract).
char* emit_dentry_path(char* buf, char* end, const dentry* d, format_spec spec, const char* fmt)
{
	if (!dentry_parent || !dentry_name)
		return emit_hashed_pointer(buf, end, d, spec);
	int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
	const char* names[4];
	int i;
	for (i = 0; i < depth; i++) {
		if (check_pointer_arg(&buf, end, d, spec))
			return buf;
		const dentry* p = dentry_parent(d);
		names[i] = dentry_name(d);
		if (p == d) {
			// The root contributes an empty name unless it is all there is.
			if (i)
				names[i] = "";
			i++;
			break;
		}
		d = p;
	}
	const char* s = names[--i];
	int n = 0;
	for (; n != spec.precision; n++) {
		char c = *s++;
		if (!c) {
			if (!i)
				break;
			c = '/';
			s = names[--i];
		}
		buf = emit_char(buf, end, c);
	}
	return right_justify(buf, end, static_cast<unsigned int>(n), spec);
}

char* emit_file_path(char* buf, char* end, const file* f, format_spec spec, const char* fmt)
{
	if (!file_dentry)
		return emit_hashed_pointer(buf, end, f, spec);
	if (check_pointer_arg(&buf, end, f, spec))
		return buf;
	return emit_dentry_path(buf, end, file_dentry(f), spec, fmt);
}

char* emit_block_device(char* buf, char* end, const block_device* bdev, format_spec spec)
{
	if (!bdev_disk_name || !bdev_partno)
		return emit_hashed_pointer(buf, end, bdev, spec);
	if (check_pointer_arg(&buf, end, bdev, spec))
		return buf;
	char name[48];
	const char* disk = bdev_disk_name(bdev);
	size_t len = strnlen(disk, 32);
	memcpy(name, disk, len);
	char* p = name + len;
	if (unsigned int partno = bdev_partno(bdev)) {
		if (len && isdigit(name[len - 1]))
			*p++ = 'p';
		p = put_decimal(p, partno);
	}
	*p = '\0';
	return emit_text_unchecked(buf, end, name, spec);
}

char* emit_clock(char* buf, char* end, const clk* c, format_spec spec)
{
	if (!__clk_get_name)
		return emit_hashed_pointer(buf, end, c, spec);
	if (check_pointer_arg(&buf, end, c, spec))
		return buf;
	return emit_text(buf, end, __clk_get_name(c), spec);
}

char* emit_fwnode(char* buf, char* end, fwnode_handle* node, format_spec spec, const char* fmt)
{
	if (fmt[1] != 'w')
		return emit_error_marker(buf, end, "(%pf?)", spec);
	if (!fwnode_get_name || !fwnode_get_name_prefix || !fwnode_count_parents || !fwnode_get_nth_parent ||
	    !fwnode_handle_put)
		return emit_hashed_pointer(buf, end, node, spec);
	if (check_pointer_arg(&buf, end, node, spec))
		return buf;
	format_spec plain = number_spec(10, -1, 0);
	char* start = buf;
	if (fmt[2] == 'P') {
		buf = emit_text(buf, end, fwnode_get_name(node), plain);
	} else {
		for (int depth = static_cast<int>(fwnode_count_parents(node)); depth >= 0; depth--) {
			fwnode_handle* n = fwnode_get_nth_parent(node, static_cast<unsigned int>(depth));
			buf = emit_text(buf, end, fwnode_get_name_prefix(n), plain);
			buf = emit_text(buf, end, fwnode_get_name(n), plain);
			fwnode_handle_put(n);
		}
	}
	return right_justify(buf, end, static_cast<unsigned int>(buf - start), spec);
}

char* emit_fourcc(char* buf, char* end, const u32* fourcc, format_spec spec, const char* fmt)
{
	if (fmt[1] != 'c' || fmt[2] != 'c')
		return emit_error_marker(buf, end, "(%p4?)", spec);
	if (check_pointer_arg(&buf, end, fourcc, spec))
		return buf;
	u32 orig = *fourcc;
	u32 val = orig & ~(1U << 31);
	char text[sizeof("xxxx little-endian (0x01234567)")];
	char* p = text;
	for (int i = 0; i < 4; i++) {
		unsigned char c = static_cast<unsigned char>(val >> (i * 8));
		*p++ = isascii(c) && isprint(c) ? static_cast<char>(c) : '.';
	}
	p = stpcpy(p, orig & (1U << 31) ? " big-endian (" : " little-endian (");
	p = emit_number(p, text + sizeof(text), orig, number_spec(16, 2 + 8, FMT_ALT | FMT_LOWER | FMT_ZEROPAD));
	*p++ = ')';
	*p = '\0';
	return emit_text_unchecked(buf, end, text, spec);
}

} // namespace

char* emit_raw_pointer(char* buf, char* end, const void* ptr, format_spec spec)
{
	spec.base = 16;
	spec.flags |= FMT_LOWER;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= FMT_ZEROPAD;
	}
	return emit_number(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

bool pointer_form_is_deferred(char c)
{
	return c == 'S' || c == 's' || c == 'x' || c == 'K' || c == 'e' || !isalnum(c);
}

char* format_pointer(const char* fmt, char* buf, char* end, void* ptr, format_spec spec)
{
	switch (*fmt) {
	case 'x':
		return emit_raw_pointer(buf, end, ptr, spec);
	case 'K':
		return emit_kernel_pointer(buf, end, ptr, spec);
	case 'S':
	case 's':
	case 'B':
		return emit_symbol(buf, end, ptr, spec);
	case 'e':
		return emit_error_name(buf, end, ptr, spec);
	case 'k':
	case 'u':
		if (fmt[1] != 's')
			return emit_error_marker(buf, end, "(einval)", spec);
		return emit_text(buf, end, static_cast<const char*>(ptr), spec);
	case 'h':
		return emit_hex_bytes(buf, end, static_cast<const u8*>(ptr), spec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return emit_bitmap_list(buf, end, static_cast<const unsigned long*>(ptr), spec);
		return emit_bitmap_hex(buf, end, static_cast<const unsigned long*>(ptr), spec);
	case 'M':
	case 'm':
		return emit_mac_address(buf, end, static_cast<const u8*>(ptr), spec, fmt);
	case 'I':
	case 'i':
		return emit_ip_address(buf, end, ptr, spec, fmt);
	case 'E':
		return emit_escaped(buf, end, static_cast<const u8*>(ptr), spec, fmt);
	case 'U':
		return emit_uuid(buf, end, static_cast<const u8*>(ptr), spec, fmt);
	case 'V':
		return emit_nested(buf, end, static_cast<const va_format*>(ptr), spec);
	case 'a':
		return emit_address_value(buf, end, static_cast<const u64*>(ptr), spec);
	case 'N':
		return emit_features(buf, end, static_cast<const u64*>(ptr), spec, fmt);
	case 'd':
		return emit_dentry_path(buf, end, static_cast<const dentry*>(ptr), spec, fmt);
	case 'D':
		return emit_file_path(buf, end, static_cast<const file*>(ptr), spec, fmt);
	case 'g':
		return emit_block_device(buf, end, static_cast<const block_device*>(ptr), spec);
	case 't':
		return emit_time(buf, end, ptr, spec, fmt);
	case 'C':
		return emit_clock(buf, end, static_cast<const clk*>(ptr), spec);
	case 'f':
		return emit_fwnode(buf, end, static_cast<fwnode_handle*>(ptr), spec, fmt);
	case 'G':
		return emit_flags(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return emit_resource(buf, end, static_cast<const resource_range*>(ptr), spec, fmt);
	case '4':
		return emit_fourcc(buf, end, static_cast<const u32*>(ptr), spec, fmt);
	case 'O':
		return emit_error_marker(buf, end, fmt[1] == 'F' ? "(%pOF?)" : "(%pO?)", spec);
	case 'A':
		WARN_ONCE(true, "Please remove %%pA from non-Rust code\n");
		return emit_error_marker(buf, end, "(%pA?)", spec);
	default:
		return emit_hashed_pointer(buf, end, ptr, spec);
	}
}

} // namespace tarvo
