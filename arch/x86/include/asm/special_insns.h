// Control registers and other privileged instructions.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

__always_inline unsigned long read_cr0()
{
	unsigned long v;
	asm volatile("mov %%cr0, %0" : "=r"(v));
	return v;
}

__always_inline unsigned long read_cr2()
{
	unsigned long v;
	asm volatile("mov %%cr2, %0" : "=r"(v));
	return v;
}

__always_inline unsigned long __read_cr3()
{
	unsigned long v;
	asm volatile("mov %%cr3, %0" : "=r"(v));
	return v;
}

__always_inline void write_cr3(unsigned long v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }

__always_inline unsigned long __read_cr4()
{
	unsigned long v;
	asm volatile("mov %%cr4, %0" : "=r"(v));
	return v;
}

__always_inline void __write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

__always_inline void native_halt() { asm volatile("hlt" : : : "memory"); }

[[noreturn]] __always_inline void halt_forever()
{
	for (;;)
		asm volatile("cli; hlt" : : : "memory");
}

} // namespace tarvo
