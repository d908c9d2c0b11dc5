// Decompression of the payload and placement of the kernel's segments.
#include "console.h"
#include "elf_place.h"
#include "heap.h"
#include "layout.h"
#include "misc.h"

#include <xz/xz.h>

extern "C" char boot_heap_area[];

namespace tarvo::boot {

namespace {

void* xz_alloc(size_t size, void*) { return boot_malloc(static_cast<long>(size)); }
void xz_free(void* ptr, void*) { boot_free(ptr); }

const char* xz_message(xz::Result result)
{
	switch (result) {
	case xz::Result::stream_end:
		return nullptr;
	case xz::Result::mem_error:
		return "XZ decompressor ran out of memory";
	case xz::Result::format_error:
		return "Input is not in the XZ format (wrong magic bytes)";
	case xz::Result::options_error:
		return "Input was encoded with settings that are not supported by this XZ decoder";
	case xz::Result::data_error:
	case xz::Result::buf_error:
		return "XZ-compressed data is corrupt";
	}
	return "Bug in the XZ decompressor";
}

u64 needed_size() { return kernel_needed_size(z_output_len, z_kernel_total_size); }

} // namespace

long unpack_kernel(u8* output, u64 virt_addr, error_callback error)
{
	if (!heap.heap_start)
		boot_heap_init(reinterpret_cast<unsigned long>(boot_heap_area), BOOT_HEAP_SIZE);

	xz::crc32_table_init();
	const xz::Allocator alloc = {xz_alloc, xz_free, nullptr};
	size_t in_used = 0, out_used = 0;
	// The output bound is the kernel's window: the stream's own size
	// word says how much it holds, and nothing may be written beyond.
	xz::Result result = xz::decode_single(input_data, z_input_len, &in_used, output,
					      needed_size(), &out_used, alloc);
	if (const char* message = xz_message(result)) {
		error(message);
		return -1;
	}
	if (out_used != z_output_len) {
		error("XZ-compressed data is corrupt");
		return -1;
	}

	if (!elf_magic_ok(*reinterpret_cast<const elf64_ehdr*>(output)))
		halt_with_error("Kernel is not a valid ELF file");
	console_putstr("Parsing ELF... ");
	elf_placement placed = place_elf_segments(output, out_used, needed_size(), virt_addr);
	if (placed.error)
		halt_with_error(placed.error);
	return static_cast<long>(placed.entry_offset);
}

} // namespace tarvo::boot
