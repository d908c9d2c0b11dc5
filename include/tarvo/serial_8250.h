// The 8250/16550 UART: register numbers and bits, the port record, register
// access by I/O type, the port table, the early console's set-up and the
// "ttyS" console.
#pragma once

#include <tarvo/list.h>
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
	UART_EFR = 2, // with LCR = 0xBF
	UART_LCR = 3,
	UART_MCR = 4,
	UART_LSR = 5,
	UART_MSR = 6,
	UART_SCR = 7,
};

constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
	     UART_IER_UUE = 0x40;
constexpr u8 UART_IIR_NO_INT = 0x01, UART_IIR_ID = 0x0e, UART_IIR_THRI = 0x02;
constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
	     UART_FCR_TRIGGER_MASK = 0xc0;
constexpr u8 UART_LCR_WLEN5 = 0x00, UART_LCR_WLEN7 = 0x02, UART_LCR_WLEN8 = 0x03, UART_LCR_STOP = 0x04,
	     UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10, UART_LCR_SPAR = 0x20, UART_LCR_SBC = 0x40,
	     UART_LCR_DLAB = 0x80, UART_LCR_CONF_MODE_B = 0xbf;
constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
	     UART_MCR_LOOP = 0x10;
constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08, UART_LSR_BI = 0x10,
	     UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_FIFOE = 0x80;
constexpr u8 UART_LSR_BOTH_EMPTY = UART_LSR_THRE | UART_LSR_TEMT;
constexpr u8 UART_LSR_BRK_ERROR_BITS = 0x1e;
constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
	     UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
	     UART_MSR_ANY_DELTA = 0x0f;

// Capabilities and bugs.
constexpr u32 UART_CAP_FIFO = 0x100, UART_CAP_EFR = 0x200, UART_CAP_SLEEP = 0x400, UART_CAP_AFE = 0x800,
	      UART_CAP_UUE = 0x1000, UART_CAP_RTOIE = 0x2000;
constexpr u16 UART_BUG_QUOT = 0x01, UART_BUG_TXEN = 0x02, UART_BUG_NOMSR = 0x04, UART_BUG_THRE = 0x08;

// Port types.
constexpr u32 PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3, PORT_16550A = 4,
	      PORT_TI16750 = 8, PORT_U6_16550A = 19, PORT_MAX_8250 = 121;

constexpr u32 SERIAL8250_UARTCLK = 1843200; // base baud 115200
constexpr unsigned int SERIAL8250_NR_UARTS = 2;

// One 8250-family port; the table's ports live in 8250_core.cpp.
struct port8250 {
	uart_port port;
	list_links chain_link; // in the port's IRQ chain
	u32 capabilities;
	u16 bugs;
	u32 tx_burst;
	u8 fcr_shadow;
	u8 ier_shadow;
	u8 lcr_shadow;
	u8 mcr_forced;
	u16 lsr_pending;
	u16 lsr_keep_mask;
	u8 msr_pending;
	int (*attach_irq)(port8250* up);
	void (*detach_irq)(port8250* up);
};

inline port8250* up_to_8250(uart_port* port) { return entry_of(port, port8250, port); }

// Register access by the port's I/O type; other types read 0 and ignore
// writes.
u32 serial8250_in(uart_port* port, int offset);
void serial8250_out(uart_port* port, int offset, u32 value);
// Programs the divisor (LCR left as it was).
void serial8250_set_divisor(uart_port* port, unsigned int divisor);

// Port set-up and operation.
void serial8250_init_port(port8250* up);
void serial8250_set_defaults(port8250* up);
int serial8250_handle_irq(uart_port* port, unsigned int iir);
extern const uart_chip_ops serial8250_ops;
// LSR read with the pending break/error bits merged.
u16 serial8250_read_lsr(port8250* up);
// Autoconfiguration's probe for tests: the type found (0: none).
void serial8250_autoconfig(port8250* up);

// Early console set-up (a row of the early console table).
int early_serial8250_setup(earlycon_device* device, const char* options);

// The legacy port table and the "ttyS" console.
port8250* serial8250_get_port(unsigned int line);
extern uart_driver serial8250_reg;
extern struct console serial8250_console;
int univ8250_console_init();
// Sets up the table's first n entries; the number set up.
unsigned int serial8250_isa_init_ports();

} // namespace tarvo
