// Model-specific registers.
#pragma once

#define MSR_EFER 0xc0000080
#define MSR_FS_BASE 0xc0000100
#define MSR_GS_BASE 0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102

#ifndef __ASSEMBLY__
#include <tarvo/compiler.h>

namespace tarvo {

__always_inline u64 native_read_msr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return (static_cast<u64>(hi) << 32) | lo;
}

__always_inline void native_write_msr(u32 msr, u64 v)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<u32>(v)), "d"(static_cast<u32>(v >> 32)) : "memory");
}

} // namespace tarvo
#endif
