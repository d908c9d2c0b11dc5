// The FPU ownership protocol: saving at switch-out, restoring on the way to
// user mode only when this CPU does not hold the task's registers already,
// kernel use of the registers, and the copies made at clone.
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/fpu.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/thread_state.h>
#include <asm/xstate.h>
#include <tarvo/bug.h>
#include <tarvo/hardirq.h>
#include <tarvo/interrupt.h>
#include <tarvo/jiffies.h>
#include <tarvo/preempt.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>

#include "fpu_internal.h"

namespace tarvo {

fpu_size_config fpu_kernel_config;
fpu_size_config fpu_user_config;
alignas(64) fpu_regs_state init_fpstate;
u32 mxcsr_feature_mask = 0xffffffffu;

DEFINE_PER_CPU(bool, fpu_in_kernel_use);
DEFINE_PER_CPU(task_fpu*, fpu_regs_owner);
DEFINE_PER_CPU(u64, xfd_shadow);

constexpr u32 MSR_IA32_XFD = 0x1c4;
constexpr unsigned int FEATURE_XSAVEC = feature(10, 1);
constexpr unsigned int X86_BUG_FXSAVE_LEAK = bug(6);
constexpr unsigned int USER_WORKER_OR_KTHREAD = TF_KTHREAD | TF_USER_WORKER;

enum class save_insn { fxsave, xsave, xsaveopt, xsavec, xsaves };
static save_insn fpu_save_insn = save_insn::fxsave;

void fpu_save_instruction_choose()
{
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		fpu_save_insn = save_insn::xsaves;
	else if (boot_cpu_has(FEATURE_XSAVEC))
		fpu_save_insn = save_insn::xsavec;
	else if (boot_cpu_has(X86_FEATURE_XSAVEOPT))
		fpu_save_insn = save_insn::xsaveopt;
	else if (boot_cpu_has(X86_FEATURE_XSAVE))
		fpu_save_insn = save_insn::xsave;
}

static bool xsave_in_use() { return fpu_kernel_config.max_features != 0; }

static void xsave_to(u8* area, u64 mask)
{
	u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	switch (fpu_save_insn) {
	case save_insn::xsaves: asm volatile("xsaves64 (%0)" : : "r"(area), "a"(lo), "d"(hi) : "memory"); break;
	case save_insn::xsavec: asm volatile("xsavec64 (%0)" : : "r"(area), "a"(lo), "d"(hi) : "memory"); break;
	case save_insn::xsaveopt: asm volatile("xsaveopt64 (%0)" : : "r"(area), "a"(lo), "d"(hi) : "memory"); break;
	default: asm volatile("xsave64 (%0)" : : "r"(area), "a"(lo), "d"(hi) : "memory"); break;
	}
}

void fpu_save_regs(task_fpu* fpu)
{
	fpu_regs_state* st = fpu->state;
	if (!xsave_in_use()) {
		asm volatile("fxsave64 (%0)" : : "r"(st->regs) : "memory");
		return;
	}
	xsave_to(st->regs, st->xfeatures);
	u64 saved;
	memcpy(&saved, st->regs + XSAVE_XSTATE_BV, sizeof(saved));
	if (saved & XFEATURE_MASK_AVX512)
		fpu->avx512_used_at = jiffies;
}

void fpu_xfd_write(u64 value)
{
	native_write_msr(MSR_IA32_XFD, value);
	this_cpu_var(xfd_shadow) = value;
}

void fpu_restore_regs(fpu_regs_state* state, u64 mask)
{
	if (boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK)) {
		static const u32 harmless = 0;
		asm volatile("fnclex; emms; fildl %0" : : "m"(harmless));
	}
	if (!xsave_in_use()) {
		asm volatile("fxrstor64 (%0)" : : "r"(state->regs) : "memory");
		return;
	}
	if (fpu_initial_xfd && this_cpu_var(xfd_shadow) != state->xfd)
		fpu_xfd_write(state->xfd);
	mask &= fpu_kernel_config.max_features;
	u32 lo = static_cast<u32>(mask), hi = static_cast<u32>(mask >> 32);
	if (boot_cpu_has(X86_FEATURE_XSAVES))
		asm volatile("xrstors64 (%0)" : : "r"(state->regs), "a"(lo), "d"(hi) : "memory");
	else
		asm volatile("xrstor64 (%0)" : : "r"(state->regs), "a"(lo), "d"(hi) : "memory");
}

void fpu_regs_lock() { local_bh_disable(); }
void fpu_regs_unlock() { local_bh_enable(); }

static task_fpu* current_fpu() { return &cpu_current_task()->thread.fpu; }

void fpu_regs_mark_active()
{
	task_fpu* fpu = current_fpu();
	this_cpu_var(fpu_regs_owner) = fpu;
	fpu->loaded_cpu = raw_smp_processor_id();
	task_clear_thread_flag(cpu_current_task(), TI_NEED_FPU_LOAD);
}

static bool fpu_regs_valid(task_fpu* fpu, unsigned int cpu)
{
	return this_cpu_var(fpu_regs_owner) == fpu && fpu->loaded_cpu == cpu;
}

bool irq_fpu_usable()
{
	if (WARN_ON_ONCE(in_nmi()))
		return false;
	if (this_cpu_var(fpu_in_kernel_use))
		return false;
	if (!in_hardirq())
		return true;
	return !(preempt_count() & SOFTIRQ_MASK);
}

void kernel_fpu_begin_mask(unsigned int mask)
{
	this_cpu_var(fpu_in_kernel_use) = true;
	task_struct* task = cpu_current_task();
	if (!(task->flags & USER_WORKER_OR_KTHREAD) && !task_thread_flag(task, TI_NEED_FPU_LOAD)) {
		task_set_thread_flag(task, TI_NEED_FPU_LOAD);
		fpu_save_regs(&task->thread.fpu);
	}
	this_cpu_var(fpu_regs_owner) = nullptr;
	if (mask & FPU_KERNEL_MXCSR) {
		u32 mxcsr = MXCSR_DEFAULT;
		asm volatile("ldmxcsr %0" : : "m"(mxcsr));
	}
	if (mask & FPU_KERNEL_X87)
		asm volatile("fninit");
}

void kernel_fpu_end() { this_cpu_var(fpu_in_kernel_use) = false; }

void fpu_switch_out(task_struct* prev, unsigned int cpu)
{
	if (task_thread_flag(prev, TI_NEED_FPU_LOAD) || (prev->flags & USER_WORKER_OR_KTHREAD))
		return;
	fpu_save_regs(&prev->thread.fpu);
	prev->thread.fpu.loaded_cpu = cpu;
}

void switch_fpu_return()
{
	task_struct* task = cpu_current_task();
	if (WARN_ON_ONCE(task->flags & USER_WORKER_OR_KTHREAD))
		return;
	task_fpu* fpu = &task->thread.fpu;
	if (!fpu_regs_valid(fpu, raw_smp_processor_id())) {
		fpu_restore_regs(fpu->state, XFEATURE_MASK_FULL_RESTORE);
		fpu_regs_mark_active();
	}
	task_clear_thread_flag(task, TI_NEED_FPU_LOAD);
}

void fpu_state_reset(task_fpu* fpu)
{
	fpu_regs_state* st = &fpu->embedded_state;
	fpu->state = st;
	st->size = fpu_kernel_config.default_size;
	st->xfeatures = fpu_kernel_config.default_features;
	st->user_bytes = fpu_user_config.default_size;
	st->user_features = fpu_user_config.default_features;
	st->xfd = fpu_initial_xfd;
	st->flags = 0;
	fpu->permission.features = fpu_kernel_config.default_features;
	fpu->permission.kernel_size = fpu_kernel_config.default_size;
	fpu->permission.user_size = fpu_user_config.default_size;
	fpu->guest_permission = fpu->permission;
}

void fpu_state_reset_current() { fpu_state_reset(current_fpu()); }

// The initial register values: the legacy area and header with XSAVE
// (a zero feature bitmap puts the rest in its initial state).
static void fpu_init_area_copy(fpu_regs_state* dst)
{
	u32 len = xsave_in_use() ? XSAVE_EXTENDED_OFFSET : fpu_kernel_config.default_size;
	BUG_ON(len > FPU_REGS_AREA_MAX);
	memcpy(dst->regs, init_fpstate.regs, len);
}

int fpu_state_clone(task_struct* dst, u64 clone_flags, bool minimal)
{
	task_fpu* fpu = &dst->thread.fpu;
	fpu->loaded_cpu = FPU_NOT_LOADED;
	fpu->avx512_used_at = 0;
	fpu_state_reset(fpu);
	task_set_thread_flag(dst, TI_NEED_FPU_LOAD);
	if (minimal) {
		fpu_init_area_copy(fpu->state);
		return 0;
	}
	fpu_regs_lock();
	if (task_thread_flag(cpu_current_task(), TI_NEED_FPU_LOAD))
		switch_fpu_return();
	fpu_save_regs(fpu);
	fpu_regs_unlock();
	if (xsave_in_use()) {
		u64 bv;
		memcpy(&bv, fpu->state->regs + XSAVE_XSTATE_BV, sizeof(bv));
		bv &= ~(1ULL << 10); // the child's PASID starts in its initial state
		memcpy(fpu->state->regs + XSAVE_XSTATE_BV, &bv, sizeof(bv));
	}
	return 0;
}

void fpu_state_flush_for_exec()
{
	task_fpu* fpu = current_fpu();
	fpu_regs_lock();
	fpu_state_reset(fpu);
	fpu->loaded_cpu = FPU_NOT_LOADED;
	fpu_init_area_copy(fpu->state);
	// The registers still hold the old program's values: reloaded from
	// the initial area on the way out, never saved over it.
	task_set_thread_flag(cpu_current_task(), TI_NEED_FPU_LOAD);
	fpu_regs_unlock();
}

void fpu_state_drop(task_fpu* fpu)
{
	if (fpu != current_fpu())
		return;
	// An x87 exception the program left pending is its own: the fix-up
	// swallows it.
	asm volatile("1: fwait\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_DATA(EX_TYPE_DEFAULT, 0, 0, 0)));
	this_cpu_var(fpu_regs_owner) = nullptr;
}

void fpu_state_sync(task_fpu* fpu)
{
	fpu_regs_lock();
	if (fpu != current_fpu() || !task_thread_flag(cpu_current_task(), TI_NEED_FPU_LOAD))
		fpu_save_regs(fpu);
	fpu_regs_unlock();
}

} // namespace tarvo
