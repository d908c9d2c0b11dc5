// Memory detection through the BIOS: E820, then E801, then AH=88h. All
// three run; the kernel picks what it trusts.
#include "boot.h"

namespace tarvo::setup {

namespace {

constexpr u32 SMAP = 0x534d4150; // "SMAP"

void detect_memory_e820()
{
	biosregs ireg, oreg;
	static boot_e820_entry buf; // the BIOS writes through ES:DI
	int count = 0;
	initregs(&ireg);
	ireg.ax = 0xe820;
	ireg.cx = sizeof(buf);
	ireg.edx = SMAP;
	ireg.di = static_cast<u16>(reinterpret_cast<u32>(&buf));

	do {
		intcall(0x15, &ireg, &oreg);
		ireg.ebx = oreg.ebx; // continuation value for the next call
		if (oreg.eflags & X86_EFLAGS_CF)
			break;
		// A wrong signature means the BIOS cannot be trusted: drop everything.
		if (oreg.eax != SMAP) {
			count = 0;
			break;
		}
		params.e820_table[count++] = buf;
	} while (ireg.ebx && count < static_cast<int>(E820_MAX_ENTRIES_ZEROPAGE));

	params.e820_entries = static_cast<u8>(count);
}

void detect_memory_e801()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ax = 0xe801;
	intcall(0x15, &ireg, &oreg);
	if (oreg.eflags & X86_EFLAGS_CF)
		return;

	if (oreg.cx || oreg.dx) {
		oreg.ax = oreg.cx;
		oreg.bx = oreg.dx;
	}
	if (oreg.ax > 15 * 1024)
		return;
	if (oreg.ax == 15 * 1024)
		params.alt_mem_k = (u32(oreg.bx) << 6) + oreg.ax;
	else
		params.alt_mem_k = oreg.ax;
}

void detect_memory_88()
{
	biosregs ireg, oreg;
	initregs(&ireg);
	ireg.ah = 0x88;
	intcall(0x15, &ireg, &oreg);
	params.screen_info.ext_mem_k = oreg.ax;
}

} // namespace

void detect_memory()
{
	detect_memory_e820();
	detect_memory_e801();
	detect_memory_88();
}

} // namespace tarvo::setup
