// The early serial console: an 8250-compatible UART switched on by the
// "earlyprintk=" or "console=" options. Shared by the real-mode setup and
// the decompressor; every port access goes through pio_ops.
#pragma once

#include <tarvo/types.h>

namespace tarvo::boot {

// Port-I/O operations: the direct instructions, or a guest's replacements.
struct port_io_ops {
	u8 (*inb)(u16 port);
	void (*outb)(u8 value, u16 port);
	void (*outw)(u16 value, u16 port);
};

extern port_io_ops pio_ops;
// I/O port of the serial console; 0 when none.
extern u16 serial_base;

constexpr u16 DEFAULT_SERIAL_PORT = 0x3f8;
constexpr int DEFAULT_BAUD = 9600;
constexpr int UART_CLOCK_BAUD = 115200;

// Installs the plain port instructions into pio_ops (each world has its own).
void install_direct_pio();

void serial_setup(u16 port, int baud);
void serial_console_setup();
void serial_put_byte(u8 c);

} // namespace tarvo::boot
