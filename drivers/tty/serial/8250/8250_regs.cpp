// Register access of 8250-type UARTs, by I/O type and register spacing.
#include <asm/io.h>
#include <tarvo/serial_8250.h>

namespace tarvo {

u32 serial8250_in(uart_port* port, int offset)
{
	unsigned int reg = static_cast<unsigned int>(offset) << port->reg_spacing_shift;
	switch (port->io_type) {
	case io_port:
		return inb(static_cast<u16>(port->io_port_base + reg));
	case io_mem8:
		return *reinterpret_cast<volatile u8*>(port->mapped_regs + reg);
	case io_mem16:
		return *reinterpret_cast<volatile u16*>(port->mapped_regs + reg);
	case io_mem32:
		return *reinterpret_cast<volatile u32*>(port->mapped_regs + reg);
	case io_mem32be:
		return __builtin_bswap32(*reinterpret_cast<volatile u32*>(port->mapped_regs + reg));
	default:
		return 0;
	}
}

void serial8250_out(uart_port* port, int offset, u32 value)
{
	unsigned int reg = static_cast<unsigned int>(offset) << port->reg_spacing_shift;
	switch (port->io_type) {
	case io_port:
		outb(static_cast<u8>(value), static_cast<u16>(port->io_port_base + reg));
		break;
	case io_mem8:
		*reinterpret_cast<volatile u8*>(port->mapped_regs + reg) = static_cast<u8>(value);
		break;
	case io_mem16:
		*reinterpret_cast<volatile u16*>(port->mapped_regs + reg) = static_cast<u16>(value);
		break;
	case io_mem32:
		*reinterpret_cast<volatile u32*>(port->mapped_regs + reg) = value;
		break;
	case io_mem32be:
		*reinterpret_cast<volatile u32*>(port->mapped_regs + reg) = __builtin_bswap32(value);
		break;
	default:
		break;
	}
}

} // namespace tarvo
