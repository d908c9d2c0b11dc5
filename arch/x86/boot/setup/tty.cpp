// Text output of the real-mode setup: BIOS teletype, and the early serial
// port when one is set; the setup's side of the boot library's seams.
#include "boot.h"

#include "../compressed/cmdline.h"
#include "../compressed/console.h"
#include "../compressed/early_serial.h"

namespace tarvo::setup {

namespace {

void bios_putchar(int ch)
{
	biosregs ireg;
	initregs(&ireg);
	ireg.bx = 0x0007;
	ireg.cx = 0x0001;
	ireg.ah = 0x0e;
	ireg.al = static_cast<u8>(ch);
	intcall(0x10, &ireg, nullptr);
}

u8 pio_inb(u16 port) { return inb(port); }
void pio_outb(u8 v, u16 port) { outb(v, port); }
void pio_outw(u16 v, u16 port) { outw(v, port); }

} // namespace

void putchar(int ch)
{
	if (ch == '\n')
		putchar('\r');
	bios_putchar(ch);
	if (boot::serial_base)
		boot::serial_put_byte(static_cast<u8>(ch));
}

void puts(const char* s)
{
	while (*s)
		putchar(*s++);
}

void die()
{
	for (;;)
		asm volatile("hlt");
}

} // namespace tarvo::setup

namespace tarvo::boot {

// The command line lies below 1 MiB here (callers check): read it through %fs.
u8 cmdline_fetch(unsigned long addr)
{
	u16 saved = setup::fs();
	setup::set_fs(static_cast<u16>(addr >> 4));
	u8 c = setup::rdfs8(static_cast<u16>(addr & 15));
	setup::set_fs(saved);
	return c;
}

unsigned long boot_cmdline_addr()
{
	return setup::params.hdr.cmd_line_ptr;
}

void install_direct_pio()
{
	pio_ops.inb = setup::pio_inb;
	pio_ops.outb = setup::pio_outb;
	pio_ops.outw = setup::pio_outw;
}

void print_warning(const char* message)
{
	setup::puts("\n\n");
	setup::puts(message);
	setup::puts("\n\n");
}

} // namespace tarvo::boot
