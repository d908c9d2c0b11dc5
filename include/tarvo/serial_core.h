// The serial core: UART drivers and ports between the tty layer and the
// chip drivers, and the helpers every serial console uses.
//
// A chip driver registers a `uart_driver` once (which becomes a tty
// driver whose lines are `uart_line_state` records with embedded tty
// ports) and adds one `uart_port` per physical port. Every tty operation
// that touches the chip holds a short-lived use of the line's port
// (uart_line_state::users); removal waits for the users to go.
//
// Locks: the tty port mutex of a line serialises open, close, hangup,
// start-up, shut-down and configuration; the port spin lock (interrupts
// off) guards registers, modem_out, cts_stopped, the transmit FIFO and
// the counters.
#pragma once

#include <tarvo/console.h>
#include <tarvo/spinlock.h>
#include <tarvo/termios.h>
#include <tarvo/tty.h>
#include <tarvo/wait.h>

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
constexpr unsigned long UPF_SPD_HI = 0x0010;
constexpr unsigned long UPF_SPD_VHI = 0x0020;
constexpr unsigned long UPF_SPD_CUST = 0x0030;
constexpr unsigned long UPF_SPD_SHI = 0x1000;
constexpr unsigned long UPF_SPD_WARP = 0x1010;
constexpr unsigned long UPF_SPD_MASK = 0x1030;
constexpr unsigned long UPF_SAK = 0x0004; // a received break is the secure attention key
constexpr unsigned long UPF_SKIP_TEST = 0x40;
constexpr unsigned long UPF_AUTO_IRQ = 0x80;
constexpr unsigned long UPF_BUGGY_UART = 0x4000;
constexpr unsigned long UPF_NO_THRE_TEST = 0x80000;
constexpr unsigned long UPF_SHARE_IRQ = 0x1000000;
constexpr unsigned long UPF_FIXED_TYPE = 0x8000000;
constexpr unsigned long UPF_BOOT_AUTOCONF = 0x10000000;
constexpr unsigned long UPF_FIXED_PORT = 0x20000000;
constexpr unsigned long UPF_DEAD = 0x40000000;
constexpr unsigned long UPF_CHANGE_MASK = 0x17fff;
constexpr unsigned long UPF_USR_MASK = 0x3030;

// Port status bits.
constexpr u32 UPSTAT_CTS_ENABLE = 1u << 0;
constexpr u32 UPSTAT_DCD_ENABLE = 1u << 1;
constexpr u32 UPSTAT_AUTORTS = 1u << 2;
constexpr u32 UPSTAT_AUTOCTS = 1u << 3;
constexpr u32 UPSTAT_AUTOXOFF = 1u << 4;
constexpr u32 UPSTAT_SYNC_FIFO = 1u << 5;

// Modem-line bits.
constexpr unsigned int TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
		       TIOCM_RNG = 0x080, TIOCM_DSR = 0x100, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
		       TIOCM_LOOP = 0x8000;

// Line power states.
enum uart_power : int { power_on = 0, power_off = 3, power_unset = 4 };

struct uart_counters {
	u32 cts_changes, dsr_changes, ri_trailing_edges, dcd_changes, rx_chars, tx_chars, frame_errors, overruns,
		parity_errors, breaks, buffer_overruns;
};

// RS485 settings (requests 0x542E and 0x542F), 32 bytes.
struct serial_rs485 {
	u32 flags;
	u32 delay_rts_before_send; // ms
	u32 delay_rts_after_send;  // ms
	u8 addr_recv;
	u8 addr_dest;
	u8 padding0[2];
	u32 padding1[4];
};
static_assert(sizeof(serial_rs485) == 32);
constexpr u32 SER_RS485_ENABLED = 0x01, SER_RS485_RTS_ON_SEND = 0x02, SER_RS485_RTS_AFTER_SEND = 0x04,
	      SER_RS485_RX_DURING_TX = 0x10, SER_RS485_TERMINATE_BUS = 0x20, SER_RS485_ADDRB = 0x40,
	      SER_RS485_ADDR_RECV = 0x80, SER_RS485_ADDR_DEST = 0x100, SER_RS485_MODE_RS422 = 0x200,
	      SER_RS485_LEGACY_FLAGS = 0x37;

// ISO 7816 settings (requests 0x80285442 and 0xC0285443), 40 bytes.
struct serial_iso7816 {
	u32 flags;
	u32 tg;
	u32 sc_fi;
	u32 sc_di;
	u32 clk;
	u32 reserved[5];
};
static_assert(sizeof(serial_iso7816) == 40);

struct uart_port;
struct uart_chip_ops;

struct uart_line_state {
	tty_port tport; // its mutex serialises configuration; its tx_fifo holds output
	int power_state;
	atomic_t users; // 1 while a port is attached, plus short-lived users
	waitqueue_head removal_wait;
	uart_port* port;
};

struct uart_port {
	spinlock_t lock;
	unsigned long io_port_base;
	u8* mapped_regs;
	u32 (*reg_read)(uart_port* port, int offset);
	void (*reg_write)(uart_port* port, int offset, u32 value);
	void (*alt_apply_termios)(uart_port* port, termios* t, const termios* old);
	unsigned int (*alt_read_modem_inputs)(uart_port* port);
	void (*alt_write_modem_outputs)(uart_port* port, unsigned int mctrl);
	int (*alt_startup)(uart_port* port);
	void (*alt_shutdown)(uart_port* port);
	int (*irq_handler)(uart_port* port);
	u32 irq;
	unsigned long irq_request_flags;
	u32 uartclk;
	u32 tx_fifo_size;
	u8 priority_char;
	u8 reg_spacing_shift;
	u8 io_type;
	u8 hub6_port;
	u32 report_status_mask;
	u32 drop_status_mask;
	uart_line_state* line_state;
	uart_counters counters;
	struct console* console;
	unsigned long flags;
	u32 status;
	bool cts_stopped;
	u32 modem_out;
	u32 char_time_ns;
	u32 type;
	const uart_chip_ops* ops;
	u32 custom_divisor;
	u32 line;
	u32 minor;
	phys_addr_t phys_base;
	u64 phys_size;
	char name[16];
	void* driver_data;
	// RS485: the settings in force, what the chip supports (its flags and
	// nonzero delays), and the chip's routine that applies them (port
	// lock held). None of them for a chip without RS485.
	serial_rs485 rs485_settings;
	serial_rs485 rs485_capabilities;
	int (*rs485_setup)(uart_port* port, termios* t, serial_rs485* rs485);
	serial_iso7816 iso7816_settings;
	int (*iso7816_setup)(uart_port* port, serial_iso7816* iso);
};

struct uart_chip_ops {
	unsigned int (*tx_drained)(uart_port* port);
	void (*write_modem_outputs)(uart_port* port, unsigned int mctrl);
	unsigned int (*read_modem_inputs)(uart_port* port);
	void (*halt_tx)(uart_port* port);
	void (*kick_tx)(uart_port* port);
	void (*throttle)(uart_port* port);
	void (*unthrottle)(uart_port* port);
	void (*send_priority_char)(uart_port* port, char ch);
	void (*halt_rx)(uart_port* port);
	void (*resume_rx)(uart_port* port);
	void (*enable_modem_irq)(uart_port* port);
	void (*set_break)(uart_port* port, int on);
	int (*startup)(uart_port* port);
	void (*shutdown)(uart_port* port);
	void (*discard_tx)(uart_port* port);
	void (*apply_termios)(uart_port* port, termios* t, const termios* old);
	void (*ldisc_changed)(uart_port* port, termios* t);
	void (*power)(uart_port* port, unsigned int state, unsigned int old);
	const char* (*type_name)(uart_port* port);
	void (*release_resources)(uart_port* port);
	int (*claim_resources)(uart_port* port);
	void (*configure)(uart_port* port, int flags);
	int (*check_settings)(uart_port* port, serial_struct* ss);
	int (*ioctl)(uart_port* port, unsigned int cmd, unsigned long arg);
};

// configure() flags.
constexpr int UART_CONFIG_TYPE = 1 << 0;
constexpr int UART_CONFIG_IRQ = 1 << 1;

struct uart_driver {
	module* owner;
	const char* tty_driver_name;
	const char* device_prefix;
	int major;
	int minor;
	int line_count;
	struct console* console;
	uart_line_state* lines;
	tty_driver* tty_drv;
};

[[nodiscard]] int uart_register_driver(uart_driver* drv);
void uart_unregister_driver(uart_driver* drv);
[[nodiscard]] int uart_add_one_port(uart_driver* drv, uart_port* port);
void uart_remove_one_port(uart_driver* drv, uart_port* port);
[[nodiscard]] bool uart_match_port(const uart_port* a, const uart_port* b);
[[nodiscard]] unsigned int uart_get_baud_rate(uart_port* port, termios* t, const termios* old, unsigned int min,
					      unsigned int max);
[[nodiscard]] unsigned int uart_get_divisor(const uart_port* port, unsigned int baud);
void uart_update_timeout(uart_port* port, tcflag_t cflag, unsigned int baud);
void uart_write_wakeup(uart_port* port);
void uart_xchar_out(uart_port* port, int offset);
void uart_insert_char(uart_port* port, unsigned int status, unsigned int overrun, u8 ch, u8 flag);
void uart_handle_cts_change(uart_port* port, bool active);
void uart_handle_dcd_change(uart_port* port, bool active);
// The line's transmit FIFO (valid between start-up and shut-down).
inline kfifo_core* uart_tx_fifo(uart_port* port) { return &port->line_state->tport.tx_fifo; }
[[nodiscard]] inline bool uart_tx_stopped(uart_port* port)
{
	tty* tty = port->line_state->tport.tty;
	return (tty && tty->stopped) || port->cts_stopped;
}

// What early consoles pass to their set-up operation.
constexpr unsigned int EARLYCON_OPTIONS_SIZE = 32;
struct earlycon_device {
	struct console* con;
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
// Applies console options to a port through its chip's apply_termios and
// records them in the console; 0.
int uart_set_options(uart_port* port, struct console* co, int baud, int parity, int bits, int flow);
// The tty driver of a console's serial driver.
tty_driver* uart_console_device(struct console* co, int* index);
// "io,0x3f8,..." / "mmio32,0x..." / "0x...": the I/O type, address and
// what follows the next comma (nullptr when there is none).
[[nodiscard]] int uart_parse_earlycon(char* text, u8* io_type, u64* address, char** options);

} // namespace tarvo
