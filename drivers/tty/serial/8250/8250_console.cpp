// The "ttyS" console: polled, synchronous, with the UART's interrupts
// masked while it writes, on the ports of the 8250 table.
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/panic.h>
#include <tarvo/serial_8250.h>
#include <tarvo/string.h>

#include <asm/processor.h>

namespace tarvo {

namespace {

// The transmitter wait of one character: at most 10000 rounds.
constexpr unsigned int THRE_WAIT_ROUNDS = 10000;

bool wait_for_lsr(uart_port* port, u8 bits)
{
	for (unsigned int i = 0; i < THRE_WAIT_ROUNDS; i++) {
		if ((serial8250_read_lsr(up_to_8250(port)) & bits) == bits)
			return true;
		cpu_relax();
	}
	return false;
}

void console_put_char(uart_port* port, unsigned char c)
{
	wait_for_lsr(port, UART_LSR_THRE);
	port->reg_write(port, UART_TX, c);
}

int console_port_setup(uart_port* port, const char* options, bool probe)
{
	if (!port->io_port_base && !port->mapped_regs)
		return -ENODEV;
	int baud = 9600, parity = 'n', bits = 8, flow = 'n';
	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		u32 lcr = port->reg_read(port, UART_LCR);
		port->reg_write(port, UART_LCR, lcr | UART_LCR_DLAB);
		u32 divisor = port->reg_read(port, UART_DLL) | (port->reg_read(port, UART_DLM) << 8);
		port->reg_write(port, UART_LCR, lcr);
		if (divisor)
			baud = static_cast<int>(port->uartclk / 16 / divisor);
	}
	return uart_set_options(port, port->console, baud, parity, bits, flow);
}

void univ8250_console_write(console* con, const char* text, u32 count)
{
	uart_port* port = &serial8250_get_port(static_cast<unsigned int>(con->index))->port;
	port8250* up = up_to_8250(port);
	// During a crash the lock is only tried: the text goes out anyway.
	bool locked = true;
	unsigned long flags = 0;
	if (atomic_read(&oops_in_progress)) {
		local_irq_save(flags);
		locked = spin_trylock(&port->lock);
	} else {
		spin_lock_irqsave(&port->lock, flags);
	}

	u32 ier = port->reg_read(port, UART_IER);
	port->reg_write(port, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	uart_console_write(port, text, count, console_put_char);
	wait_for_lsr(port, UART_LSR_BOTH_EMPTY);
	port->reg_write(port, UART_IER, ier);

	if (locked)
		spin_unlock(&port->lock);
	local_irq_restore(flags);
}

int univ8250_console_setup(console* con, char* options)
{
	if (con->index < 0 || con->index >= static_cast<int>(SERIAL8250_NR_UARTS))
		con->index = 0;
	if (serial8250_isa_init_ports() <= static_cast<unsigned int>(con->index))
		return -ENODEV;
	uart_port* port = &serial8250_get_port(static_cast<unsigned int>(con->index))->port;
	port->console = con;
	int err = console_port_setup(port, options, false);
	if (err)
		port->console = nullptr;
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
	unsigned int n = serial8250_isa_init_ports();
	for (unsigned int line = 0; line < n; line++) {
		uart_port* port = &serial8250_get_port(line)->port;
		if (port->io_type != io_type)
			continue;
		if (io_type == io_port && port->io_port_base != address)
			continue;
		if ((io_type == io_mem8 || io_type == io_mem16 || io_type == io_mem32 || io_type == io_mem32be) &&
		    port->phys_base != address)
			continue;
		con->index = static_cast<s16>(line);
		port->console = con;
		return console_port_setup(port, rest, true);
	}
	return -ENODEV;
}

} // namespace

console serial8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = univ8250_console_setup,
	.exit = nullptr,
	.match = univ8250_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.driver_data = &serial8250_reg,
};

int univ8250_console_init()
{
	register_console(&serial8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

} // namespace tarvo
