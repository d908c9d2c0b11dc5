// The processor check of the start-up path: a 64-bit kernel needs long
// mode and the baseline features; Intel firmware may have hidden the
// no-execute bit, which is given back here. Then the EFER bits every CPU
// runs with.
#include <asm/msr.h>
#include <tarvo/types.h>

namespace tarvo {

static void cpuid_raw(u32 leaf, u32* a, u32* b, u32* c, u32* d)
{
	asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(0));
}

constexpr u32 MSR_MISC_ENABLE = 0x1a0;
constexpr u64 MISC_ENABLE_XD_DISABLE = 1ULL << 34;
// FPU, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2.
constexpr u32 REQUIRED_LEAF1_EDX = 0x07008161;
constexpr u32 LONG_MODE = 1u << 29;

extern "C" int cpu_verify()
{
	unsigned long flags;
	asm volatile("pushf; pop %0; push $0; popf" : "=r"(flags) : : "memory");
	int result = 1;
	u32 a, b, c, d;
	cpuid_raw(0, &a, &b, &c, &d);
	if (a >= 1) {
		bool intel = b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e; // "GenuineIntel"
		cpuid_raw(1, &a, &b, &c, &d);
		unsigned int family = (a >> 8) & 0xf;
		unsigned int model = ((a >> 4) & 0xf) | (((a >> 16) & 0xf) << 4);
		if (intel && (family > 6 || (family == 6 && model >= 0xd))) {
			u64 misc;
			if (!rdmsr_safe(MSR_MISC_ENABLE, &misc) && (misc & MISC_ENABLE_XD_DISABLE))
				(void)wrmsr_safe(MSR_MISC_ENABLE, misc & ~MISC_ENABLE_XD_DISABLE);
		}
		u32 edx1 = d;
		cpuid_raw(0x80000000, &a, &b, &c, &d);
		if ((edx1 & REQUIRED_LEAF1_EDX) == REQUIRED_LEAF1_EDX && a >= 0x80000001) {
			cpuid_raw(0x80000001, &a, &b, &c, &d);
			if (d & LONG_MODE)
				result = 0;
		}
	}
	asm volatile("push %0; popf" : : "r"(flags) : "memory", "cc");
	return result;
}

constexpr u64 EFER_SCE = 1ULL << 0;
constexpr u64 EFER_NXE = 1ULL << 11;
constexpr u32 EXT_NX = 1u << 20;

// SYSCALL enabled, and no-execute where the processor has it. The boot CPU
// enters from the head code rather than the secondary CPUs' start-up path,
// so it runs this itself.
void cpu_efer_setup()
{
	u32 a, b, c, d;
	u64 efer = native_read_msr(MSR_EFER);
	u64 want = efer | EFER_SCE;
	cpuid_raw(0x80000001, &a, &b, &c, &d);
	if (d & EXT_NX)
		want |= EFER_NXE;
	if (want != efer)
		native_write_msr(MSR_EFER, want);
}

} // namespace tarvo
