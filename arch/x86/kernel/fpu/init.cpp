// Boot set-up of the FPU: the per-CPU control-register state, the initial
// register template, the MXCSR mask, the XSAVE component selection, and
// the division check.
#define pr_fmt(fmt) "x86/fpu: " fmt

#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/fpu.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <asm/xstate.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "fpu_internal.h"

namespace tarvo {

constexpr unsigned long X86_CR0_EM = 1UL << 2;
constexpr unsigned long X86_CR0_TS = 1UL << 3;
constexpr unsigned long X86_CR4_OSFXSR_OSXMMEXCPT = 0x600;
constexpr unsigned int X86_BUG_FDIV = bug(1);

void fpu_cpu_setup()
{
	unsigned long flags = arch_local_irq_save();
	cr4_bits_set(X86_CR4_OSFXSR_OSXMMEXCPT);
	arch_local_irq_restore(flags);
	native_write_cr0(read_cr0() & ~(X86_CR0_EM | X86_CR0_TS));
	asm volatile("fninit");
	xsave_cpu_setup();
}

// The template every new and reset task starts from.
static void init_fpstate_template()
{
	memset(init_fpstate.regs, 0, sizeof(init_fpstate.regs));
	u16 cwd = FCW_DEFAULT;
	u32 mxcsr = MXCSR_DEFAULT;
	memcpy(init_fpstate.regs + FXSAVE_CWD, &cwd, sizeof(cwd));
	memcpy(init_fpstate.regs + FXSAVE_MXCSR, &mxcsr, sizeof(mxcsr));
}

// Static: FXSAVE needs 16-byte alignment, which entry stacks do not keep.
alignas(16) static u8 mxcsr_probe_area[FXSAVE_SIZE];

static void mxcsr_mask_read()
{
	u8* area = mxcsr_probe_area;
	asm volatile("fxsave64 (%0)" : : "r"(area) : "memory");
	u32 mask;
	memcpy(&mask, area + FXSAVE_MXCSR_MASK, sizeof(mask));
	mxcsr_feature_mask &= mask ? mask : 0xffbf;
}

void fpu_system_setup()
{
	fpu_state_reset_current();
	if (!boot_cpu_has(X86_FEATURE_FPU)) {
		pr_emerg("Giving up, no FPU found and no math emulation present\n");
		for (;;)
			native_halt();
	}
	fpu_cpu_setup();
	init_fpstate_template();
	mxcsr_mask_read();

	fpu_kernel_config.max_size = fpu_kernel_config.default_size = FXSAVE_SIZE;
	fpu_user_config.max_size = fpu_user_config.default_size = FXSAVE_SIZE;
	fpu_user_config.legacy_features = fpu_kernel_config.legacy_features = XFEATURE_MASK_FPSSE;
	init_fpstate.size = FXSAVE_SIZE;
	fpu_state_reset_current();
	xsave_system_setup(FXSAVE_SIZE);
}

// x - (x / y) * y by the x87 unit, which a faulty divider gets wrong.
void fpu_check_fdiv()
{
	static const u64 x = 0x4150017ec0000000ULL; // 4195835.0
	static const u64 y = 0x4147ffff80000000ULL; // 3145727.0
	s32 fdiv_bug = 0;
	kernel_fpu_begin();
	asm volatile("fninit\n\t"
		     "fldl %1\n\t"
		     "fdivl %2\n\t"
		     "fmull %2\n\t"
		     "fsubrl %1\n\t"
		     "fistpl %0\n\t"
		     "fninit"
		     : "=m"(fdiv_bug)
		     : "m"(x), "m"(y));
	kernel_fpu_end();
	if (fdiv_bug) {
		setup_force_cpu_cap(X86_BUG_FDIV);
		printk(KERN_WARNING "Hmm, FPU with FDIV bug\n");
	}
}

} // namespace tarvo
