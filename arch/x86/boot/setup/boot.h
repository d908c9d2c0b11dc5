// The real-mode setup's common declarations: BIOS calls, segment access,
// console output. Everything here runs in 16-bit real mode with CS = DS =
// ES = SS = the setup segment.
#pragma once

#include <tarvo/compiler.h>

#include <asm/io.h>

#include "../bootparam.h"

extern "C" char _end[]; // end of the setup's image and data

namespace tarvo::setup {

// The boot-parameter page the setup fills (in its zero-initialised data).
extern boot_params params;

// Register block of a BIOS call, in and out.
struct biosregs {
	union {
		struct {
			u32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
			u16 gs, fs, es, ds;
			u32 eflags;
		};
		struct {
			u16 di, hdi, si, hsi, bp, hbp, _sp, _hsp, bx, hbx, dx, hdx, cx, hcx, ax, hax;
		};
		struct {
			u8 dil, dih, edi2, edi3, sil, sih, esi2, esi3, bpl, bph, ebp2, ebp3, _spl, _sph,
				_esp2, _esp3, bl, bh, ebx2, ebx3, dl, dh, edx2, edx3, cl, ch, ecx2, ecx3,
				al, ah, eax2, eax3;
		};
	};
};
static_assert(sizeof(biosregs) == 44);

constexpr u32 X86_EFLAGS_CF = 0x1;

extern "C" void intcall(u8 int_no, const biosregs* in, biosregs* out);
void initregs(biosregs* regs);

inline u16 ds() { u16 seg; asm("movw %%ds, %0" : "=rm"(seg)); return seg; }
inline void set_fs(u16 seg) { asm volatile("movw %0, %%fs" : : "rm"(seg)); }
inline u16 fs() { u16 seg; asm volatile("movw %%fs, %0" : "=rm"(seg)); return seg; }
inline void set_gs(u16 seg) { asm volatile("movw %0, %%gs" : : "rm"(seg)); }

// Accesses at an offset in the segment that %fs or %gs holds.
inline u8 rdfs8(u16 addr)
{
	u8 v;
	asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(u32(addr)) : "memory");
	return v;
}

inline u16 rdfs16(u16 addr)
{
	u16 v;
	asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(u32(addr)) : "memory");
	return v;
}

inline u32 rdfs32(u16 addr)
{
	u32 v;
	asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(u32(addr)) : "memory");
	return v;
}

inline void wrfs32(u32 v, u16 addr)
{
	asm volatile("movl %0, %%fs:(%1)" : : "r"(v), "r"(u32(addr)) : "memory");
}

inline u32 rdgs32(u16 addr)
{
	u32 v;
	asm volatile("movl %%gs:(%1), %0" : "=r"(v) : "r"(u32(addr)) : "memory");
	return v;
}

inline void io_delay() { outb(0, 0x80); }

// Output through the BIOS teletype and the early serial port.
void putchar(int ch);
void puts(const char* s);
int printf(const char* fmt, ...) __printf(1, 2);
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);
[[noreturn]] void die();

// Heap between the end of the setup and the stack.
extern char* heap_end;
extern char* heap_ptr;
inline bool heap_free(unsigned n) { return unsigned(heap_end - heap_ptr) >= n; }
void* heap_alloc(unsigned n);

bool cmdline_in_low_memory();
// 0 when the processor can run the kernel; cpu_level_found is its level (64 for x86-64).
int validate_cpu();
extern int cpu_level_found;
void detect_memory();
int enable_a20();
void set_video();
[[noreturn]] void go_to_protected_mode();

extern "C" [[noreturn]] void protected_mode_jump(u32 entrypoint, u32 bootparams);

} // namespace tarvo::setup
