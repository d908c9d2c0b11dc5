// The decompressor's side of the boot library's seams: identity-mapped
// physical memory, the command line in boot_params, and port instructions.
#include "cmdline.h"
#include "early_serial.h"
#include "misc.h"
#include "phys.h"

#include "../bootparam.h"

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

u8 pio_inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "dN"(port));
	return v;
}

void pio_outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "dN"(port)); }

void pio_outw(u16 v, u16 port) { asm volatile("outw %0, %1" : : "a"(v), "dN"(port)); }

} // namespace

void install_direct_pio()
{
	pio_ops.inb = pio_inb;
	pio_ops.outb = pio_outb;
	pio_ops.outw = pio_outw;
}

} // namespace tarvo::boot
