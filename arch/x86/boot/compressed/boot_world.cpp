// The decompressor's side of the boot library's seams: identity-mapped
// physical memory, the command line in boot_params, port instructions and
// the final halt.
#include "cmdline.h"
#include "early_serial.h"
#include "misc.h"
#include "phys.h"

#include "../bootparam.h"

#include <asm/io.h>

namespace tarvo::boot {

void* phys_ptr(u64 addr)
{
	return reinterpret_cast<void*>(static_cast<unsigned long>(addr));
}

u8 cmdline_fetch(unsigned long addr)
{
	return *reinterpret_cast<const volatile u8*>(addr);
}

unsigned long boot_cmdline_addr()
{
	return boot_cmd_line_ptr(boot_params_ptr);
}

namespace {

u8 pio_inb(u16 port) { return inb(port); }
void pio_outb(u8 v, u16 port) { outb(v, port); }
void pio_outw(u16 v, u16 port) { outw(v, port); }

} // namespace

[[noreturn]] void boot_halt()
{
	for (;;)
		asm volatile("cli; hlt");
}

void install_direct_pio()
{
	pio_ops.inb = pio_inb;
	pio_ops.outb = pio_outb;
	pio_ops.outw = pio_outw;
}

} // namespace tarvo::boot
