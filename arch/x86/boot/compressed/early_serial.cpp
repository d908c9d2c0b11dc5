// Early serial console options and the 8250 programming.
#include "early_serial.h"
#include "cmdline.h"
#include "boot_string.h"

#include <asm/processor.h>

namespace tarvo::boot {

port_io_ops pio_ops;
u16 serial_base;

namespace {

// 8250 registers, as offsets from the base port.
constexpr u16 TXR = 0, DLL = 0;
constexpr u16 IER = 1, DLH = 1;
constexpr u16 FCR = 2;
constexpr u16 LCR = 3;
constexpr u16 MCR = 4;
constexpr u16 LSR = 5;
constexpr u8 LCR_DLAB = 0x80;
constexpr u8 LSR_XMTRDY = 0x20;

// "earlyprintk=[serial[,0xPORT]][,]ttySn][,baud]"
void parse_earlyprintk()
{
	char arg[32];
	if (find_option_value("earlyprintk", arg, sizeof(arg)) <= 0)
		return;

	u16 port = 0;
	int pos = 0;
	char* end;
	if (!strncmp(arg, "serial", 6)) {
		port = DEFAULT_SERIAL_PORT;
		pos = 6;
		if (arg[pos] == ',') {
			pos++;
			if (!strncmp(arg + pos, "0x", 2)) {
				u16 p = static_cast<u16>(simple_strtoull(arg + pos + 2, &end, 16));
				if (p && end != arg + pos + 2) {
					port = p;
					pos = static_cast<int>(end - arg);
				}
			}
		}
	} else if (arg[0] == ',') {
		pos = 1;
	}

	if (!strncmp(arg + pos, "ttyS", 4)) {
		port = (arg[pos + 4] == '1') ? 0x2f8 : DEFAULT_SERIAL_PORT;
		pos += 4;
		if (arg[pos])
			pos++;
	}

	if (arg[pos] == ',')
		pos++;
	int baud = static_cast<int>(simple_strtoull(arg + pos, &end, 0));
	if (!baud || end == arg + pos)
		baud = DEFAULT_BAUD;

	if (port)
		serial_setup(port, baud);
}

// The rate a previous user left programmed in the divisor latch.
int probe_baud(u16 port)
{
	u8 lcr = pio_ops.inb(port + LCR);
	pio_ops.outb(lcr | LCR_DLAB, port + LCR);
	u8 dll = pio_ops.inb(port + DLL);
	u8 dlh = pio_ops.inb(port + DLH);
	pio_ops.outb(lcr, port + LCR);
	unsigned int divisor = (dlh << 8) | dll;
	// An unprogrammed latch reads 0: no rate follows from it.
	if (!divisor)
		return DEFAULT_BAUD;
	return UART_CLOCK_BAUD / divisor;
}

// "console=uart8250,io,PORT[,baud...]" or "console=uart,io,PORT[,baud...]"
void parse_console_uart()
{
	char optstr[64];
	if (find_option_value("console", optstr, sizeof(optstr)) <= 0)
		return;

	const char* options;
	if (!strncmp(optstr, "uart8250,io,", 12))
		options = optstr + 12;
	else if (!strncmp(optstr, "uart,io,", 8))
		options = optstr + 8;
	else
		return;

	char* end;
	u16 port = static_cast<u16>(simple_strtoull(options, &end, 0));
	int baud;
	if (*end == ',') {
		baud = static_cast<int>(simple_strtoull(end + 1, nullptr, 0));
		if (!baud)
			baud = DEFAULT_BAUD;
	} else {
		baud = probe_baud(port);
	}

	if (port)
		serial_setup(port, baud);
}

} // namespace

void serial_setup(u16 port, int baud)
{
	pio_ops.outb(0x03, port + LCR); // 8n1
	pio_ops.outb(0, port + IER);
	pio_ops.outb(0, port + FCR);
	pio_ops.outb(0x03, port + MCR); // DTR + RTS

	// Rates above the clock's cannot be programmed: a zero divisor would
	// stop the UART, so run at the fastest rate instead.
	unsigned int divisor = baud > 0 ? UART_CLOCK_BAUD / static_cast<unsigned int>(baud) : 0;
	if (!divisor)
		divisor = 1;
	u8 c = pio_ops.inb(port + LCR);
	pio_ops.outb(c | LCR_DLAB, port + LCR);
	pio_ops.outb(divisor & 0xff, port + DLL);
	pio_ops.outb((divisor >> 8) & 0xff, port + DLH);
	pio_ops.outb(c & ~LCR_DLAB, port + LCR);

	serial_base = port;
}

void serial_console_setup()
{
	parse_earlyprintk();
	if (!serial_base)
		parse_console_uart();
}

// Sends the byte after the transmitter is ready, or after 0xffff polls anyway.
void serial_put_byte(u8 c)
{
	for (unsigned int timeout = 0xffff; timeout; timeout--) {
		if (pio_ops.inb(serial_base + LSR) & LSR_XMTRDY)
			break;
		cpu_relax();
	}
	pio_ops.outb(c, serial_base + TXR);
}

} // namespace tarvo::boot
