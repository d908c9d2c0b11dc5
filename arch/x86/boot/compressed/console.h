// The decompressor's console: VGA text memory and the early serial port,
// and the single fatal path.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {
struct boot_params;
}

namespace tarvo::boot {

// Where and how the VGA text screen is written; lines or cols of 0 turn it off.
struct vga_console {
	u8* text_base;
	u16 crtc_port;
	unsigned int lines;
	unsigned int cols;
};

extern vga_console vga;
// The page whose screen_info carries the cursor between strings.
extern boot_params* console_page;

// Points the VGA output at the text screen that the page's screen_info
// describes (mode 7 is monochrome), with the cursor kept in that page.
void console_attach(boot_params* bp);

void console_putstr(const char* s);
void console_putnum(unsigned long long value, unsigned int base, int min_digits);
inline void console_puthex(unsigned long long value) { console_putnum(value, 16, 16); }
inline void console_putdec(unsigned long long value) { console_putnum(value, 10, 1); }

void print_warning(const char* message);
[[noreturn]] void halt_with_error(const char* message);

// Seam: stops the processor for good (a test build may unwind instead).
[[noreturn]] void boot_halt();

} // namespace tarvo::boot
