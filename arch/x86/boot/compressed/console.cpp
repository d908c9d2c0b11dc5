// Decompressor console output to the serial port and the VGA text screen.
#include "console.h"
#include "early_serial.h"
#include "phys.h"

#include "../bootparam.h"

namespace tarvo::boot {

vga_console vga;
boot_params* console_page;

namespace {

void vga_scroll()
{
	const unsigned int row = vga.cols * 2;
	for (unsigned int i = 0; i < (vga.lines - 1) * row; i++)
		vga.text_base[i] = vga.text_base[i + row];
	for (unsigned int x = 0; x < vga.cols; x++)
		vga.text_base[(vga.lines - 1) * row + x * 2] = ' ';
}

void vga_move_cursor(unsigned int pos)
{
	pio_ops.outb(14, vga.crtc_port);
	pio_ops.outb(static_cast<u8>(pos >> 8), vga.crtc_port + 1);
	pio_ops.outb(15, vga.crtc_port);
	pio_ops.outb(static_cast<u8>(pos), vga.crtc_port + 1);
}

void vga_putstr(const char* s)
{
	screen_info& si = console_page->screen_info;
	unsigned int x = si.orig_x;
	unsigned int y = si.orig_y;

	for (; *s; s++) {
		char c = *s;
		if (c == '\n') {
			x = 0;
		} else {
			// Only the character bytes: the attributes stay as they are.
			vga.text_base[(x + vga.cols * y) * 2] = static_cast<u8>(c);
			if (++x < vga.cols)
				continue;
			x = 0;
		}
		if (++y >= vga.lines) {
			vga_scroll();
			y--;
		}
	}

	si.orig_x = static_cast<u8>(x);
	si.orig_y = static_cast<u8>(y);
	vga_move_cursor(x + vga.cols * y);
}

} // namespace

void console_attach(boot_params* bp)
{
	const screen_info& si = bp->screen_info;
	const bool mono = si.orig_video_mode == 7;
	vga.text_base = phys<u8>(mono ? 0xb0000 : 0xb8000);
	vga.crtc_port = mono ? 0x3b4 : 0x3d4;
	vga.lines = si.orig_video_lines;
	vga.cols = si.orig_video_cols;
	console_page = bp;
}

void console_putstr(const char* s)
{
	if (serial_base) {
		for (const char* p = s; *p; p++) {
			if (*p == '\n')
				serial_put_byte('\r');
			serial_put_byte(static_cast<u8>(*p));
		}
	}
	if (vga.lines && vga.cols && console_page)
		vga_putstr(s);
}

void console_putnum(unsigned long long value, unsigned int base, int min_digits)
{
	static constexpr char digits[] = "0123456789abcdef";
	char buf[65];
	int i = 64;
	buf[i] = '\0';
	do {
		buf[--i] = digits[value % base];
		value /= base;
		min_digits--;
	} while (value || min_digits > 0);
	console_putstr(&buf[i]);
}

void print_warning(const char* message)
{
	console_putstr("\n\n");
	console_putstr(message);
	console_putstr("\n\n");
}

void halt_with_error(const char* message)
{
	print_warning(message);
	console_putstr(" -- System halted");
	boot_halt();
}

} // namespace tarvo::boot
