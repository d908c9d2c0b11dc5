// Whether the loader brought the whole image. A file cut short loads without
// complaint from most loaders; what follows the cut is zeros or stale
// memory, which would run or decompress as if it were the image. This runs
// from the head, before anything past it, and so must everything it calls
// (zippet.lds keeps them there).
#include "console.h"
#include "early_serial.h"
#include "layout.h"
#include "misc.h"

#include "../bootparam.h"

extern "C" const tarvo::u32 image_end_mark;
extern "C" char _head[], _bss[];

extern "C" void check_image_whole(tarvo::boot_params* bp)
{
	using namespace tarvo;
	using namespace tarvo::boot;

	if (*static_cast<const volatile u32*>(&image_end_mark) == IMAGE_END_MAGIC)
		return;

	// The early console, as extract_kernel would set it up: its variables
	// may hold whatever the memory after a short file held.
	boot_params_ptr = bp;
	console_attach(bp);
	install_direct_pio();
	serial_base = 0;
	serial_console_setup();
	console_putstr("\n\nThe protected-mode part of this image has 0x");
	console_puthex(static_cast<u64>(_bss - _head));
	console_putstr(" bytes, but its end mark was not loaded.");
	halt_with_error("Boot image is truncated");
}
