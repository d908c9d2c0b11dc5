// The 8250/16550 UART: register numbers and bits, register access by I/O
// type, the early console's set-up and the "ttyS" console.
#pragma once

#include <tarvo/serial_core.h>

namespace tarvo {

// Registers (before the spacing shift).
enum uart_8250_reg : int {
	UART_RX = 0,  // receive buffer (read)
	UART_TX = 0,  // transmit holding (write)
	UART_DLL = 0, // divisor low (with LCR.DLAB)
	UART_IER = 1,
	UART_DLM = 1, // divisor high (with LCR.DLAB)
	UART_IIR = 2, // read
	UART_FCR = 2, // write
	UART_LCR = 3,
	UART_MCR = 4,
	UART_LSR = 5,
	UART_MSR = 6,
	UART_SCR = 7,
};

constexpr u8 UART_LCR_WLEN7 = 0x02;
constexpr u8 UART_LCR_WLEN8 = 0x03;
constexpr u8 UART_LCR_PARITY = 0x08;
constexpr u8 UART_LCR_EPAR = 0x10;
constexpr u8 UART_LCR_DLAB = 0x80;
constexpr u8 UART_MCR_DTR = 0x01;
constexpr u8 UART_MCR_RTS = 0x02;
constexpr u8 UART_LSR_THRE = 0x20;
constexpr u8 UART_LSR_TEMT = 0x40;
constexpr u8 UART_LSR_BOTH_EMPTY = UART_LSR_THRE | UART_LSR_TEMT;
constexpr u8 UART_IER_UUE = 0x40;

constexpr u32 SERIAL8250_UARTCLK = 1843200; // base baud 115200
constexpr unsigned int SERIAL8250_NR_UARTS = 2;

// Register access by the port's I/O type; other types read 0 and ignore
// writes.
u32 serial8250_in(uart_port* port, int offset);
void serial8250_out(uart_port* port, int offset, u32 value);
// Programs the divisor for baud (LCR left as it was).
void serial8250_set_divisor(uart_port* port, unsigned int divisor);

// Early console set-up (a row of the early console table).
int early_serial8250_setup(earlycon_device* device, const char* options);

// The legacy port table and the "ttyS" console.
uart_port* serial8250_get_port(unsigned int line);
extern console serial8250_console;
int univ8250_console_init();

} // namespace tarvo
