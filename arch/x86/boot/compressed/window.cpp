// Checks that the decompression window spares the loader's boot objects.
#include "window.h"
#include "boot_string.h"

extern "C" tarvo::u32 check_boot_window(tarvo::boot_params* bp, tarvo::u64 output);

namespace tarvo::boot {

namespace {

bool overlaps(u64 a, u64 a_len, u64 start, u64 end)
{
	if (!a_len)
		return false;
	u64 a_end = a + a_len;
	if (a_end < a) // wraps: reaches the top of the address space
		a_end = ~0ULL;
	return a < end && a_end > start;
}

} // namespace

window_fault find_window_fault(const boot_params* bp, u64 start, u64 end)
{
	const u64 page = reinterpret_cast<unsigned long>(bp);
	if (overlaps(page, sizeof(boot_params), start, end))
		return window_fault::boot_params;

	if (u64 cmdline = boot_cmd_line_ptr(bp)) {
		u64 len = strnlen(phys<const char>(cmdline), COMMAND_LINE_SIZE - 1) + 1;
		if (overlaps(cmdline, len, start, end))
			return window_fault::cmdline;
	}

	if (overlaps(boot_ramdisk_image(bp), boot_ramdisk_size(bp), start, end))
		return window_fault::initrd;

	bool hit = false;
	bool ended = for_each_setup_data(bp, [&](u64 pa, u64 len) {
		hit = hit || overlaps(pa, len, start, end);
	});
	if (hit)
		return window_fault::setup_data;
	if (!ended)
		return window_fault::setup_data_chain;
	return window_fault::none;
}

const char* window_fault_message(window_fault fault)
{
	switch (fault) {
	case window_fault::none:
		return nullptr;
	case window_fault::boot_params:
		return "Decompression window overlaps the boot parameters";
	case window_fault::cmdline:
		return "Decompression window overlaps the command line";
	case window_fault::initrd:
		return "Decompression window overlaps the initial RAM disk";
	case window_fault::setup_data:
		return "Decompression window overlaps setup_data";
	case window_fault::setup_data_chain:
		return "setup_data chain does not end";
	}
	return "Decompression window check failed";
}

} // namespace tarvo::boot

// Called by the entry code before anything is written into the window.
tarvo::u32 check_boot_window(tarvo::boot_params* bp, tarvo::u64 output)
{
	using namespace tarvo::boot;
	return static_cast<tarvo::u32>(find_window_fault(bp, output, output + bp->hdr.init_size));
}
