// The serial core's records and the helpers every serial console uses.
#pragma once

#include <tarvo/console.h>
#include <tarvo/spinlock.h>

namespace tarvo {

// How a port's registers are reached.
enum uart_io_type : u8 {
	io_port = 0,  // I/O ports at io_port_base
	io_hub6 = 1,  // I/O ports behind a HUB6 multiplexer
	io_mem8 = 2,  // 8-bit memory-mapped at phys_base
	io_mem32 = 3, // 32-bit memory-mapped
	io_au = 4,
	io_tsi = 5,
	io_mem32be = 6, // 32-bit big-endian memory-mapped
	io_mem16 = 7,	// 16-bit memory-mapped
	io_unknown = 255,
};

// Port flags.
constexpr unsigned long UPF_SKIP_TEST = 0x40;
constexpr unsigned long UPF_BOOT_AUTOCONF = 0x10000000;

// One UART, embedded by its chip driver in the chip's own port record.
// Only the fields the polled console and the early console use exist yet;
// the interrupt-driven driver adds the rest with the tty work.
struct uart_port {
	spinlock_t lock; // guards the registers against the tty side
	unsigned long io_port_base;
	u8* mapped_regs;
	u32 (*reg_read)(uart_port* port, int offset);
	void (*reg_write)(uart_port* port, int offset, int value);
	u32 irq;
	u32 uartclk;
	u8 reg_spacing_shift;
	u8 io_type;
	console* cons;
	unsigned long flags;
	u32 type;
	u32 line;
	phys_addr_t phys_base;
};

// What the early console's set-up operation gets.
constexpr unsigned int EARLYCON_OPTIONS_SIZE = 32;
struct earlycon_device {
	console* con;
	uart_port port;
	char options[EARLYCON_OPTIONS_SIZE];
	u32 baud; // 0: keep the hardware's settings
};

// One row of the early console table.
struct earlycon_id {
	char name[16];
	char compatible[128];
	int (*setup)(earlycon_device* device, const char* options);
};

// Writes count bytes through put_char, a newline as "\r\n".
void uart_console_write(uart_port* port, const char* text, u32 count, void (*put_char)(uart_port*, unsigned char));
// "115200n8r": baud, then parity, data bits and flow, each optional.
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow);
// "io,0x3f8,..." / "mmio32,0x..." / "0x...": the I/O type, address and
// what follows the next comma (nullptr when there is none).
[[nodiscard]] int uart_parse_earlycon(char* text, u8* io_type, u64* address, char** options);
// The divisor nearest to uartclk / (16 * baud).
unsigned int uart_get_divisor(const uart_port* port, unsigned int baud);

// Termios control bits that a console's serial_cflag carries.
constexpr int CSIZE = 0x30;
constexpr int CS7 = 0x20;
constexpr int CS8 = 0x30;
constexpr int CREAD = 0x80;
constexpr int PARENB = 0x100;
constexpr int PARODD = 0x200;
constexpr int HUPCL = 0x400;
constexpr int CLOCAL = 0x800;
constexpr int CRTSCTS = static_cast<int>(0x80000000U);

} // namespace tarvo
