// Statically defined per-CPU variables.
//
// They live in the per-CPU section, which is linked at address 0: a
// variable's address is its offset inside a CPU's area, and serves as the
// same kind of handle as a dynamic per-CPU allocation (<tarvo/percpu.h>):
// CPU n's copy is at handle + __per_cpu_offset[n]. The GS base of every CPU
// points at its own area (this_cpu_off holds the same value), so the
// running CPU's copy is reached %gs-relative. Until the per-CPU areas are
// laid out, every CPU's offset is that of the initial copy in the image
// (__per_cpu_load), which the boot CPU uses.
#pragma once

#include <tarvo/percpu.h>
#include <tarvo/types.h>

#define DEFINE_PER_CPU_SECTION(type, name, sec) __attribute__((section(".data..percpu" sec))) __typeof__(type) name
#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
	DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __attribute__((aligned(4096)))
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name

extern "C" char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];

namespace tarvo {

// The running CPU's per-CPU offset (its GS base). Its initial copy holds
// __per_cpu_load (head_64.S), so per-CPU access works from the first
// instruction that has %gs set.
extern "C" unsigned long this_cpu_off;

__always_inline unsigned long this_cpu_offset()
{
	unsigned long off;
	asm volatile("movq %%gs:%c1, %0" : "=r"(off) : "i"(&this_cpu_off));
	return off;
}

// The running CPU's copy of a static per-CPU variable or of a dynamic
// per-CPU allocation.
template <typename T>
__always_inline T* this_cpu_addr(T* handle)
{
	return reinterpret_cast<T*>(reinterpret_cast<unsigned long>(handle) + this_cpu_offset());
}

} // namespace tarvo

// Plain reads and writes of the running CPU's copy (one instruction each).
#define this_cpu_var(name) (*::tarvo::this_cpu_addr(&(name)))
#define per_cpu(name, cpu) (*::tarvo::per_cpu_ptr(&(name), (cpu)))
