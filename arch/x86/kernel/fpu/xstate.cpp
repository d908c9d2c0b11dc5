// Boot-time choice of the XSAVE components the kernel manages, checked
// against what the processor reports, and the per-CPU programming of XCR0,
// XSS and the feature-disable register. Any inconsistency falls back to
// FXSAVE and the legacy area alone.
#define pr_fmt(fmt) "x86/fpu: " fmt

#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/fpu.h>
#include <asm/msr.h>
#include <asm/xstate.h>
#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "fpu_internal.h"

namespace tarvo {

constexpr unsigned long X86_CR4_OSXSAVE = 1UL << 18;
constexpr u32 MSR_IA32_XSS = 0xda0;
constexpr u32 MSR_IA32_XFD = 0x1c4;

constexpr unsigned int FEATURE_AVX = feature(4, 28);
constexpr unsigned int FEATURE_OSXSAVE = feature(4, 27);
constexpr unsigned int FEATURE_XCOMPACTED = feature(7, 10);
constexpr unsigned int FEATURE_MPX = feature(9, 14);
constexpr unsigned int FEATURE_AVX512F = feature(9, 16);
constexpr unsigned int FEATURE_XSAVEC = feature(10, 1);
constexpr unsigned int FEATURE_XFD = feature(10, 4);
constexpr unsigned int FEATURE_OSPKE = feature(16, 4);
constexpr unsigned int FEATURE_ENQCMD = feature(16, 29);
constexpr unsigned int FEATURE_AMX_TILE = feature(18, 24);
constexpr unsigned int NO_FEATURE = ~0u;

// The CPU feature each component needs; NO_FEATURE: never managed.
static const unsigned int xfeature_required[XFEATURE_MAX] = {
	X86_FEATURE_FPU, X86_FEATURE_XMM, FEATURE_AVX,	  FEATURE_MPX,	   FEATURE_MPX,
	FEATURE_AVX512F, FEATURE_AVX512F, FEATURE_AVX512F, NO_FEATURE,	   FEATURE_OSPKE,
	FEATURE_ENQCMD,	 X86_FEATURE_USER_SHSTK, NO_FEATURE, NO_FEATURE, NO_FEATURE,
	NO_FEATURE,	 NO_FEATURE,	  FEATURE_AMX_TILE, FEATURE_AMX_TILE,
};

// The features shown at boot, in this order.
static const u64 xfeatures_reported[] = { 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x200, 0x400, 0x800, 0x20000, 0x40000 };

u64 fpu_initial_xfd;

static cpuid_regs cpuid_of(u32 leaf, u32 sub)
{
	cpuid_regs r{};
	cpu_probe->cpuid(leaf, sub, &r);
	return r;
}

static void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" : : "c"(index), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)) : "memory");
}

void xsave_cpu_setup()
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE) || !fpu_kernel_config.max_features)
		return;
	cr4_bits_set(X86_CR4_OSXSAVE);
	if (boot_cpu_has(FEATURE_XFD))
		fpu_xfd_write(fpu_initial_xfd);
	xsetbv(0, fpu_user_config.max_features);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		native_write_msr(MSR_IA32_XSS, (fpu_kernel_config.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED) |
						       fpu_kernel_config.independent_features);
}

static void cpuid_leaf_d_dump()
{
	static bool dumped;
	if (dumped)
		return;
	dumped = true;
	for (u32 sub = 0; sub <= 28; sub++) {
		cpuid_regs r = cpuid_of(0xd, sub);
		pr_info("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", 0xd, sub, r.eax, r.ebx, r.ecx, r.edx);
	}
}

// Every component's size as the kernel expects it, and the total.
static bool xstate_consistent(u64 max, u32 kernel_size)
{
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(max & (1ULL << i)))
			continue;
		if (xstate_comp_flags[i] & XSTATE_FLAG_SUPERVISOR && !boot_cpu_has(X86_FEATURE_XSAVES)) {
			WARN_ONCE(true, "XSAVE consistency problem: Got supervisor feature %d, but XSAVES not advertised\n", i);
			return false;
		}
		u32 expected = xfeature_expected_size(i);
		if (i == 18)
			continue; // sized by the tile palette
		if (!expected) {
			WARN_ONCE(true, "XSAVE consistency problem: No structure for xstate: %d\n", i);
			return false;
		}
		if (expected != xstate_sizes[i]) {
			WARN_ONCE(true, "[%s]: struct is %u bytes, cpu state %d bytes\n", xfeature_name(i), expected,
				  static_cast<int>(xstate_sizes[i]));
			return false;
		}
	}
	u32 computed = xstate_size_for(max, xstate_compacted);
	if (computed != kernel_size) {
		WARN_ONCE(true, "XSAVE consistency problem: size %u != kernel_size %u\n", computed, kernel_size);
		return false;
	}
	return true;
}

static void xsave_disable(u32 legacy_size)
{
	fpu_kernel_config.max_features = 0;
	cr4_bits_clear(X86_CR4_OSXSAVE);
	setup_cpu_feature_clear(X86_FEATURE_XSAVE);
	fpu_kernel_config.max_size = fpu_kernel_config.default_size = legacy_size;
	fpu_user_config.max_size = fpu_user_config.default_size = legacy_size;
	fpu_initial_xfd = 0;
	xstate_compacted = false;
	fpu_state_reset_current();
}

// Component tables from CPUID 0xd: sizes and flags of each, the standard
// offsets of the user components (which must not decrease).
static void xstate_tables_fill(u64 max)
{
	xstate_tables_reset();
	u32 last_offset = xstate_offset[1];
	for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
		if (!(max & (1ULL << i)))
			continue;
		cpuid_regs r = cpuid_of(0xd, i);
		xstate_sizes[i] = r.eax;
		xstate_comp_flags[i] = r.ecx;
		if (r.ecx & XSTATE_FLAG_SUPERVISOR)
			continue;
		xstate_offset[i] = r.ebx;
		if (r.ebx < last_offset)
			WARN_ONCE(true, "x86/fpu: misordered xstate at %d\n", last_offset);
		last_offset = r.ebx;
	}
}

static u32 kernel_max_size_measure(u64 max)
{
	if (!xstate_compacted)
		return cpuid_of(0xd, 0).ebx;
	if (!boot_cpu_has(X86_FEATURE_XSAVES) || !fpu_kernel_config.independent_features)
		return cpuid_of(0xd, 1).ebx;
	u64 xss = native_read_msr(MSR_IA32_XSS);
	native_write_msr(MSR_IA32_XSS, xss & ~fpu_kernel_config.independent_features);
	u32 size = cpuid_of(0xd, 1).ebx;
	native_write_msr(MSR_IA32_XSS, xss);
	return size;
}

// The template's extended components hold their initial values: restore
// all of them from a header saying "initial state", then capture the
// legacy area's non-zero initial values (MXCSR and its mask).
static void init_fpstate_capture(u64 max)
{
	u64* xcomp = reinterpret_cast<u64*>(init_fpstate.regs + XSAVE_XCOMP_BV);
	if (xstate_compacted)
		*xcomp = max | XCOMP_BV_COMPACTED;
	fpu_restore_regs(&init_fpstate, max & XFEATURE_MASK_FULL_RESTORE);
	asm volatile("fxsave64 %0" : "=m"(*reinterpret_cast<u8(*)[FXSAVE_SIZE]>(init_fpstate.regs)));
}

void xsave_system_setup(u32 legacy_size)
{
	if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
		pr_info("x87 FPU will use %s\n", "FXSAVE");
		return;
	}
	if (boot_cpu_data.cpuid_level < 0xd)
		return;
	cpuid_regs sub0 = cpuid_of(0xd, 0), sub1 = cpuid_of(0xd, 1);
	u64 max = sub0.eax | (static_cast<u64>(sub0.edx) << 32) | sub1.ecx | (static_cast<u64>(sub1.edx) << 32);
	if ((max & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
		pr_err("FP/SSE not present amongst the CPU's xstate features: 0x%lx.\n", max);
		xsave_disable(legacy_size);
		return;
	}
	fpu_kernel_config.independent_features = max & XFEATURE_MASK_INDEPENDENT;
	for (unsigned int i = 0; i < XFEATURE_MAX; i++)
		if (xfeature_required[i] == NO_FEATURE || !boot_cpu_has(xfeature_required[i]))
			max &= ~(1ULL << i);
	if (!boot_cpu_has(FEATURE_XFD))
		max &= ~XFEATURE_MASK_USER_DYNAMIC;
	max &= boot_cpu_has(X86_FEATURE_XSAVES) ? 0x60effULL : XFEATURE_MASK_USER_SUPPORTED;
	const u64 chosen = max;

	fpu_kernel_config.max_features = max;
	fpu_user_config.max_features = max & XFEATURE_MASK_USER_SUPPORTED;
	fpu_kernel_config.default_features = max & ~XFEATURE_MASK_USER_DYNAMIC;
	fpu_user_config.default_features = max & XFEATURE_MASK_USER_DEFAULT;
	fpu_initial_xfd = max & XFEATURE_MASK_USER_DYNAMIC;
	if (boot_cpu_has(FEATURE_XSAVEC) || boot_cpu_has(X86_FEATURE_XSAVES)) {
		setup_force_cpu_cap(FEATURE_XCOMPACTED);
		xstate_compacted = true;
	}
	xsave_cpu_setup();
	xstate_tables_fill(max);

	u32 kernel_max = kernel_max_size_measure(max);
	if (!xstate_consistent(max, kernel_max)) {
		cpuid_leaf_d_dump();
		xsave_disable(legacy_size);
		return;
	}
	fpu_kernel_config.max_size = kernel_max;
	fpu_kernel_config.default_size = xstate_size_for(fpu_kernel_config.default_features, xstate_compacted);
	fpu_user_config.max_size = cpuid_of(0xd, 0).ebx;
	fpu_user_config.default_size = xstate_size_for(fpu_user_config.default_features, false);
	fpu_state_reset_current();
	init_fpstate.size = fpu_kernel_config.default_size;
	init_fpstate.xfeatures = fpu_kernel_config.default_features;
	if (init_fpstate.size > FPU_REGS_AREA_MAX) {
		pr_warn("init_fpstate buffer too small (%u < %u), disabling XSAVE\n", FPU_REGS_AREA_MAX, init_fpstate.size);
		xsave_disable(legacy_size);
		return;
	}

	for (u64 f : xfeatures_reported)
		if (max & f)
			pr_info("Supporting XSAVE feature 0x%03lx: '%s'\n", f, xfeature_name(63 - __builtin_clzll(f)));
	fpu_save_instruction_choose();
	init_fpstate_capture(max);
	if (fpu_kernel_config.max_features != chosen) {
		pr_info("xfeatures modified from 0x%016lx to 0x%016lx during init, disabling XSAVE\n", chosen,
			fpu_kernel_config.max_features);
		xsave_disable(legacy_size);
		return;
	}
	setup_force_cpu_cap(FEATURE_OSXSAVE);
	for (unsigned int i = 2; i < XFEATURE_MAX; i++)
		if (max & (1ULL << i))
			pr_info("xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
				static_cast<int>(xstate_compacted ? xfeature_offset(max, i) : xstate_offset[i]), i,
				static_cast<int>(xstate_sizes[i]));
	pr_info("Enabled xstate features 0x%lx, context size is %d bytes, using '%s' format.\n", max,
		static_cast<int>(fpu_kernel_config.max_size), xstate_compacted ? "compacted" : "standard");
}

} // namespace tarvo
