// The firmware's load options (UTF-16) as the kernel command line (UTF-8).
#include "options.h"
#include "stub.h"

#include <tarvo/ctype.h>

namespace tarvo::efi {

namespace {

constexpr u32 COMMAND_LINE_MAX = 2048;
constexpr u32 LOAD_OPTION_ATTRIBUTES = 0x00001f09;
constexpr u8 DEVICE_PATH_END_TYPE = 0x7f;
constexpr u8 DEVICE_PATH_END_ENTIRE = 0xff;

bool warned_descriptor, warned_workaround;

u16 read16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

u32 read32(const u8* p) { return read16(p) | (u32(read16(p + 2)) << 16); }

// Bytes of the description (with its NUL) from `at`, or 0 without a NUL.
u32 description_bytes(const u8* p, u32 at, u32 size)
{
	for (u32 i = at; i + 1 < size; i += 2) {
		if (!read16(p + i))
			return i + 2 - at;
	}
	return 0;
}

bool device_paths_end_at(const u8* p, u32 at, u32 end, u32 size)
{
	while (at + 4 <= size) {
		u16 len = read16(p + at + 2);
		if (len < 4 || at + len > size)
			return false;
		bool last = (p[at] & DEVICE_PATH_END_TYPE) == DEVICE_PATH_END_TYPE &&
			    p[at + 1] == DEVICE_PATH_END_ENTIRE;
		at += len;
		if (last)
			return at == end;
	}
	return false;
}

// UTF-8 bytes of the options, the cut made at the last blank outside
// quotes when the line would exceed COMMAND_LINE_MAX.
u32 command_line_bytes(const char16_t* s, u32 chars)
{
	u32 count = 0, safe = 0;
	bool in_quote = false;
	for (u32 i = 0; i < chars && count < COMMAND_LINE_MAX; i++) {
		u32 c = s[i];
		if (c == 0 || c == '\n')
			break;
		if (c == '"')
			in_quote = !in_quote;
		else if (!in_quote && c < 0x80 && isspace(static_cast<int>(c)))
			safe = count;
		if (c < 0x80) {
			count += 1;
		} else if (c < 0x800) {
			count += 2;
		} else {
			count += 3;
			if (c >= 0xd800 && c < 0xdc00) {
				if (i + 1 >= chars) {
					count -= 3; // a high surrogate with nothing after it
				} else if (s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
					count += 1;
					i++;
				}
			}
		}
	}
	if (count >= COMMAND_LINE_MAX) {
		count = safe;
		stub_err("Command line is too long: truncated to %d bytes\n", static_cast<int>(count));
	}
	return count;
}

} // namespace

void apply_load_option_quirk(const void** options, u32* size)
{
	const u8* p = static_cast<const u8*>(*options);
	const u32 n = *size;
	if (!p || n < 6 || (read32(p) & ~LOAD_OPTION_ATTRIBUTES))
		return;
	u32 desc = description_bytes(p, 6, n);
	if (!desc)
		return;
	const u32 paths = 6 + desc;
	const u32 paths_end = paths + read16(p + 4);
	if (paths_end > n || !device_paths_end_at(p, paths, paths_end, n))
		return;

	*size = n - paths_end;
	*options = *size ? p + paths_end : nullptr;
	if (!warned_descriptor) {
		warned_descriptor = true;
		stub_warn("[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
	}
	if (!warned_workaround) {
		warned_workaround = true;
		stub_warn("[Firmware Bug]: Using OptionalData as a workaround\n");
	}
}

char* convert_load_options(efi_loaded_image* image, u32* out_length)
{
	const void* options = image->load_options;
	u32 size = image->load_options_size;
	if (size)
		measure_tagged_event(to_addr(options), size, 1);
	apply_load_option_quirk(&options, &size);

	// The walk is bounded by the options' size: they need not end with a NUL.
	const u32 count = options ? command_line_bytes(static_cast<const char16_t*>(options), size / 2) : 0;
	char* line;
	if (efi_failed(allocate_pool(EFI_LOADER_DATA, count + 1, reinterpret_cast<void**>(&line))))
		return nullptr;
	stub_snprintf(line, count + 1, "%.*ls", static_cast<int>(count), static_cast<const char16_t*>(options));
	*out_length = count + 1;
	return line;
}

} // namespace tarvo::efi
