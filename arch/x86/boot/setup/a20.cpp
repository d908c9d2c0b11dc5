// Opening the A20 gate: BIOS, keyboard controller, then port 0x92.
#include "boot.h"

namespace tarvo::setup {

namespace {

constexpr int MAX_8042_LOOPS = 100000;
constexpr int MAX_8042_FF = 32;
constexpr int A20_TEST_SHORT = 32;
constexpr int A20_TEST_LONG = 0x200000;
constexpr int A20_ENABLE_LOOPS = 255;
constexpr u16 A20_TEST_ADDR = 4 * 0x80; // the word at physical 0x200

// Drains the keyboard controller; false when there is none or it never empties.
bool empty_8042()
{
	int ffs = MAX_8042_FF;
	for (int loops = MAX_8042_LOOPS; loops; loops--) {
		io_delay();
		u8 status = inb(0x64);
		if (status == 0xff) {
			if (!--ffs)
				return false; // no controller
		}
		if (status & 1) {
			io_delay();
			(void)inb(0x60);
		} else if (!(status & 2)) {
			return true;
		}
	}
	return false;
}

// Physical 0x200 and 0x100200 differ only when address line 20 works.
bool a20_test(int loops)
{
	set_fs(0x0000);
	set_gs(0xffff);
	u32 saved = rdfs32(A20_TEST_ADDR);
	u32 ctr = saved;
	bool ok = false;
	while (loops--) {
		wrfs32(++ctr, A20_TEST_ADDR);
		io_delay();
		ok = (rdgs32(A20_TEST_ADDR + 0x10) ^ ctr) != 0;
		if (ok)
			break;
	}
	wrfs32(saved, A20_TEST_ADDR);
	return ok;
}

void enable_a20_bios()
{
	biosregs ireg;
	initregs(&ireg);
	ireg.ax = 0x2401;
	intcall(0x15, &ireg, nullptr);
}

void enable_a20_kbc()
{
	empty_8042();
	outb(0xd1, 0x64); // command write
	empty_8042();
	outb(0xdf, 0x60); // A20 on
	empty_8042();
	outb(0xff, 0x64); // null command, for UHCI emulations
	empty_8042();
}

void enable_a20_fast()
{
	u8 port_a = inb(0x92);
	port_a |= 0x02;
	port_a &= ~0x01; // never reset
	outb(port_a, 0x92);
}

} // namespace

int enable_a20()
{
	for (int loops = A20_ENABLE_LOOPS; loops; loops--) {
		if (a20_test(A20_TEST_SHORT))
			return 0;
		enable_a20_bios();
		if (a20_test(A20_TEST_SHORT))
			return 0;
		bool kbc = empty_8042();
		if (a20_test(A20_TEST_SHORT))
			return 0;
		if (kbc) {
			enable_a20_kbc();
			if (a20_test(A20_TEST_LONG))
				return 0;
		}
		enable_a20_fast();
		if (a20_test(A20_TEST_LONG))
			return 0;
	}
	return -1;
}

} // namespace tarvo::setup
