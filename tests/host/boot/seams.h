// The host side of the boot library's seams: a small physical memory image,
// a settable command line, captured console output and a halt that unwinds.
#pragma once

#include <tarvo/types.h>

#include <string>

namespace boot_test {

// Physical addresses below this land in the memory image; others are host pointers.
constexpr tarvo::u64 PHYS_MEM_SIZE = 0x200000;
extern tarvo::u8 phys_mem[PHYS_MEM_SIZE];

// The command line the scanners read (a host pointer used as its address).
void set_cmdline(const char* line);

// Everything written to the serial port since the last reset; the port-I/O trace.
struct fake_uart {
	std::string text;
	std::string writes; // "port=value " for every outb
	tarvo::u8 dll, dlh, lcr;
};
extern fake_uart uart;
void reset_console();

// Thrown by boot_halt with the console output so far.
struct halted {
	std::string output;
};

} // namespace boot_test
