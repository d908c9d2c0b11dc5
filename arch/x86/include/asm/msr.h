// Model-specific registers.
#pragma once

#define MSR_EFER 0xc0000080
#define MSR_FS_BASE 0xc0000100
#define MSR_GS_BASE 0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102

#define MSR_IA32_SYSENTER_CS 0x174
#define MSR_IA32_SYSENTER_ESP 0x175
#define MSR_IA32_SYSENTER_EIP 0x176
#define MSR_TSC_AUX 0xc0000103

#ifndef __ASSEMBLY__
#include <asm/extable.h>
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

// MSR accesses that may fault: 0, or -EIO (-5) when the processor refused
// (a failed read gives 0).
__always_inline int rdmsr_safe(u32 msr, u64* value)
{
	u32 lo, hi;
	int err;
	asm volatile("1:	rdmsr\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_RDMSR_SAFE, EX_REG_SI, 0, 0))
		     : [err] "=S"(err), "=a"(lo), "=d"(hi)
		     : "c"(msr));
	*value = (static_cast<u64>(hi) << 32) | lo;
	return err;
}

__always_inline int wrmsr_safe(u32 msr, u64 value)
{
	int err;
	asm volatile("1:	wrmsr\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_WRMSR_SAFE, EX_REG_SI, 0, 0))
		     : [err] "=S"(err)
		     : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32))
		     : "memory");
	return err;
}

} // namespace tarvo
#endif
