// The 8250 early console: a port known only by its address, polled, with
// no lock, used until the real console takes over.
#include <tarvo/errno.h>
#include <tarvo/serial_8250.h>

#include <asm/processor.h>

namespace tarvo {

namespace {

// An absent UART never reports an empty transmitter: the wait is bounded
// so that it cannot stop the boot. At 9600 baud a character takes about a
// millisecond, well inside this many register reads.
constexpr unsigned int EARLY_TX_POLLS = 100000;

void early_put_char(uart_port* port, unsigned char c)
{
	serial8250_out(port, UART_TX, c);
	for (unsigned int i = 0; i < EARLY_TX_POLLS; i++) {
		if ((serial8250_in(port, UART_LSR) & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY)
			return;
		cpu_relax();
	}
}

void early_serial8250_write(console* con, const char* text, u32 count)
{
	earlycon_device* device = static_cast<earlycon_device*>(con->driver_data);
	uart_console_write(&device->port, text, count, early_put_char);
}

void init_port(earlycon_device* device)
{
	uart_port* port = &device->port;
	serial8250_out(port, UART_LCR, UART_LCR_WLEN8); // 8 data bits, no parity, 1 stop bit
	serial8250_out(port, UART_IER, serial8250_in(port, UART_IER) & UART_IER_UUE);
	serial8250_out(port, UART_FCR, 0);
	serial8250_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	if (port->uartclk)
		serial8250_set_divisor(port, uart_get_divisor(port, device->baud));
}

} // namespace

void serial8250_set_divisor(uart_port* port, unsigned int divisor)
{
	u32 lcr = serial8250_in(port, UART_LCR);
	serial8250_out(port, UART_LCR, lcr | UART_LCR_DLAB);
	serial8250_out(port, UART_DLL, divisor & 0xff);
	serial8250_out(port, UART_DLM, (divisor >> 8) & 0xff);
	serial8250_out(port, UART_LCR, lcr & ~UART_LCR_DLAB);
}

int early_serial8250_setup(earlycon_device* device, const char*)
{
	uart_port* port = &device->port;
	if (!port->mapped_regs && !port->io_port_base)
		return -ENODEV;
	if (device->baud)
		init_port(device);
	else
		serial8250_out(port, UART_IER, serial8250_in(port, UART_IER) & UART_IER_UUE);
	device->con->write = early_serial8250_write;
	device->con->read = nullptr;
	return 0;
}

} // namespace tarvo
