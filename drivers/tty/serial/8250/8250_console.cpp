// The legacy 8250 port table and the "ttyS" console: polled, synchronous,
// with the UART's interrupts masked while it writes.
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/panic.h>
#include <tarvo/serial_8250.h>
#include <tarvo/string.h>

#include <asm/processor.h>

namespace tarvo {

namespace {

struct legacy_port {
	unsigned long io_port_base;
	u32 irq;
};

constexpr legacy_port legacy_ports[SERIAL8250_NR_UARTS] = { { 0x3f8, 4 }, { 0x2f8, 3 } };

uart_port ports[SERIAL8250_NR_UARTS];
unsigned int nr_uarts_ready; // ports set up so far (console list lock)

// The transmitter wait of one character: at most 10000 rounds.
constexpr unsigned int THRE_WAIT_ROUNDS = 10000;

bool wait_for_lsr(uart_port* port, u8 bits)
{
	for (unsigned int i = 0; i < THRE_WAIT_ROUNDS; i++) {
		if ((serial8250_in(port, UART_LSR) & bits) == bits)
			return true;
		cpu_relax();
	}
	return false;
}

void console_put_char(uart_port* port, unsigned char c)
{
	wait_for_lsr(port, UART_LSR_THRE);
	serial8250_out(port, UART_TX, c);
}

void port_init(unsigned int line)
{
	uart_port* port = &ports[line];
	port->io_port_base = legacy_ports[line].io_port_base;
	port->irq = legacy_ports[line].irq;
	port->uartclk = SERIAL8250_UARTCLK;
	port->io_type = io_port;
	port->flags = UPF_BOOT_AUTOCONF | UPF_SKIP_TEST;
	port->line = line;
	spin_lock_init(&port->lock);
}

// Line settings from console options; the tty side's termios handling
// takes these over once it exists.
void set_options(uart_port* port, console* con, int baud, int parity, int bits, int flow)
{
	int cflag = CREAD | HUPCL | CLOCAL;
	u8 lcr = UART_LCR_WLEN8;
	if (bits == 7) {
		cflag |= CS7;
		lcr = UART_LCR_WLEN7;
	} else {
		cflag |= CS8;
	}
	if (parity == 'o' || parity == 'O') {
		cflag |= PARENB | PARODD;
		lcr |= UART_LCR_PARITY;
	} else if (parity == 'e' || parity == 'E') {
		cflag |= PARENB;
		lcr |= UART_LCR_PARITY | UART_LCR_EPAR;
	}
	if (flow == 'r')
		cflag |= CRTSCTS;

	unsigned int divisor = uart_get_divisor(port, static_cast<unsigned int>(baud));
	if (divisor) {
		serial8250_out(port, UART_LCR, lcr);
		serial8250_set_divisor(port, divisor);
	}
	serial8250_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	if (con) {
		con->serial_cflag = cflag;
		con->serial_ispeed = baud;
		con->serial_ospeed = baud;
	}
}

int console_port_setup(uart_port* port, const char* options, bool probe)
{
	if (!port->io_port_base && !port->mapped_regs)
		return -ENODEV;
	int baud = 9600, parity = 'n', bits = 8, flow = 'n';
	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		u32 lcr = serial8250_in(port, UART_LCR);
		serial8250_out(port, UART_LCR, lcr | UART_LCR_DLAB);
		u32 divisor = serial8250_in(port, UART_DLL) | (serial8250_in(port, UART_DLM) << 8);
		serial8250_out(port, UART_LCR, lcr);
		if (divisor)
			baud = static_cast<int>(port->uartclk / 16 / divisor);
	}
	set_options(port, port->cons, baud, parity, bits, flow);
	return 0;
}

void univ8250_console_write(console* con, const char* text, u32 count)
{
	uart_port* port = &ports[con->index];
	// During a crash the lock is only tried: the text goes out anyway.
	bool locked = true;
	unsigned long flags = 0;
	if (atomic_read(&oops_in_progress)) {
		local_irq_save(flags);
		locked = spin_trylock(&port->lock);
	} else {
		spin_lock_irqsave(&port->lock, flags);
	}

	u32 ier = serial8250_in(port, UART_IER);
	serial8250_out(port, UART_IER, 0);
	uart_console_write(port, text, count, console_put_char);
	wait_for_lsr(port, UART_LSR_BOTH_EMPTY);
	serial8250_out(port, UART_IER, ier);

	if (locked)
		spin_unlock(&port->lock);
	local_irq_restore(flags);
}

int univ8250_console_setup(console* con, char* options)
{
	if (con->index < 0 || con->index >= static_cast<int>(SERIAL8250_NR_UARTS))
		con->index = 0;
	while (nr_uarts_ready <= static_cast<unsigned int>(con->index))
		port_init(nr_uarts_ready++);
	uart_port* port = &ports[con->index];
	port->cons = con;
	int err = console_port_setup(port, options, false);
	if (err)
		port->cons = nullptr;
	return err;
}

// "console=uart,io,0x3f8,115200" names the port by its address.
int univ8250_console_match(console* con, char* name, int, char* options)
{
	if (strncmp(name, "uart", 4) || !options)
		return -ENODEV;
	u8 io_type;
	u64 address;
	char* rest;
	if (uart_parse_earlycon(options, &io_type, &address, &rest))
		return -ENODEV;
	while (nr_uarts_ready < SERIAL8250_NR_UARTS)
		port_init(nr_uarts_ready++);
	for (unsigned int line = 0; line < nr_uarts_ready; line++) {
		uart_port* port = &ports[line];
		if (port->io_type != io_type)
			continue;
		if (io_type == io_port && port->io_port_base != address)
			continue;
		if ((io_type == io_mem8 || io_type == io_mem16 || io_type == io_mem32 || io_type == io_mem32be) &&
		    port->phys_base != address)
			continue;
		con->index = static_cast<s16>(line);
		port->cons = con;
		return console_port_setup(port, rest, true);
	}
	return -ENODEV;
}

// The console's terminal device. Having one is what makes the serial console
// the preferred console, taking over from the boot consoles instead of
// printing beside them; the terminal driver itself registers with the tty
// layer, and until then there is none to return.
tty_driver* univ8250_console_device(console* con, int* index)
{
	*index = con->index;
	return nullptr;
}

} // namespace

console serial8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.read = nullptr,
	.device = univ8250_console_device,
	.unblank = nullptr,
	.setup = univ8250_console_setup,
	.exit = nullptr,
	.match = univ8250_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
};

uart_port* serial8250_get_port(unsigned int line)
{
	return line < SERIAL8250_NR_UARTS ? &ports[line] : nullptr;
}

int univ8250_console_init()
{
	register_console(&serial8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

} // namespace tarvo
