// Host implementations of the boot library's seams.
#include "seams.h"

#include "../../../arch/x86/boot/compressed/cmdline.h"
#include "../../../arch/x86/boot/compressed/console.h"
#include "../../../arch/x86/boot/compressed/early_serial.h"
#include "../../../arch/x86/boot/compressed/phys.h"

#include <cstdio>

namespace boot_test {

alignas(4096) tarvo::u8 phys_mem[PHYS_MEM_SIZE];
fake_uart uart;
static const char* cmdline;

void set_cmdline(const char* line) { cmdline = line; }

namespace {

constexpr tarvo::u16 UART_BASE = 0x3f8;

tarvo::u8 fake_inb(tarvo::u16 port)
{
	switch (port - UART_BASE) {
	case 0: return (uart.lcr & 0x80) ? uart.dll : 0;
	case 1: return (uart.lcr & 0x80) ? uart.dlh : 0;
	case 3: return uart.lcr;
	case 5: return 0x20; // always ready
	default: return 0xff;
	}
}

void fake_outb(tarvo::u8 v, tarvo::u16 port)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%x=%x ", port, v);
	uart.writes += buf;
	switch (port - UART_BASE) {
	case 0:
		if (uart.lcr & 0x80)
			uart.dll = v;
		else
			uart.text += static_cast<char>(v);
		break;
	case 1:
		if (uart.lcr & 0x80)
			uart.dlh = v;
		break;
	case 3:
		uart.lcr = v;
		break;
	}
}

void fake_outw(tarvo::u16, tarvo::u16) {}

} // namespace

void reset_console()
{
	uart = {};
	tarvo::boot::serial_base = 0;
	tarvo::boot::vga = {};
	tarvo::boot::install_direct_pio();
}

} // namespace boot_test

namespace tarvo::boot {

void* phys_ptr(u64 addr)
{
	if (addr < boot_test::PHYS_MEM_SIZE)
		return boot_test::phys_mem + addr;
	return reinterpret_cast<void*>(static_cast<unsigned long>(addr));
}

u8 cmdline_fetch(unsigned long addr) { return *reinterpret_cast<const u8*>(addr); }

unsigned long boot_cmdline_addr() { return reinterpret_cast<unsigned long>(boot_test::cmdline); }

void install_direct_pio()
{
	pio_ops.inb = boot_test::fake_inb;
	pio_ops.outb = boot_test::fake_outb;
	pio_ops.outw = boot_test::fake_outw;
}

void boot_halt() { throw boot_test::halted{boot_test::uart.text}; }

} // namespace tarvo::boot
