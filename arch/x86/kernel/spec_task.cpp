// Per-task speculation control at run time: the speculation-control MSR
// (or the virtual or load-store SSBD control) follows the running task's
// thread flags at every switch, and the process-control requests change a
// task's atomic bits and mark its flags for a resync.
//
// The mitigation policy (the modes below) is the boot-time selection's to
// set; until that selection runs, the values are the image's start values
// (nothing via prctl), which a stronger definition elsewhere replaces.
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/spec_ctrl_task.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/sched.h>

namespace tarvo {

[[gnu::weak]] u32 store_bypass_mode = 0;
[[gnu::weak]] u32 stibp_user_mode = 0;
[[gnu::weak]] u32 ibpb_user_mode = 0;
[[gnu::weak]] bool l1d_flush_switch = false;
[[gnu::weak]] bool cond_stibp_switch = false;
[[gnu::weak]] u64 x86_spec_ctrl_base = 0;
[[gnu::weak]] u64 x86_pred_cmd = 1;
[[gnu::weak]] u64 ls_cfg_base = 0;
[[gnu::weak]] u64 ls_cfg_ssbd_mask = 0;

namespace {

constexpr u32 MSR_SPEC_CTRL = 0x48;
constexpr u32 MSR_PRED_CMD = 0x49;
constexpr u32 MSR_VIRT_SPEC_CTRL = 0xc001011f;
constexpr u32 MSR_LS_CFG = 0xc0011020;
constexpr u64 SPEC_CTRL_STIBP = 0x2, SPEC_CTRL_SSBD = 0x4;
constexpr unsigned int X86_FEATURE_LS_CFG_SSBD = feature(7, 24);
constexpr unsigned int X86_FEATURE_USE_IBPB = feature(7, 21);
constexpr unsigned int X86_BUG_SPECTRE_V2 = bug(16);
constexpr unsigned int X86_BUG_SPEC_STORE_BYPASS = bug(17);

DEFINE_PER_CPU(u64, spec_ctrl_current);

constexpr unsigned long FLAG(unsigned int bit) { return 1UL << bit; }

spec_policy policy_now()
{
	return { store_bypass_mode, stibp_user_mode, ibpb_user_mode, l1d_flush_switch,
		 boot_cpu_has_bug(X86_BUG_SPEC_STORE_BYPASS), boot_cpu_has_bug(X86_BUG_SPECTRE_V2) };
}

void spec_ctrl_write_if_changed(u64 value)
{
	if (this_cpu_var(spec_ctrl_current) == value)
		return;
	this_cpu_var(spec_ctrl_current) = value;
	(void)wrmsr_safe(MSR_SPEC_CTRL, value);
}

// The load-store SSBD control; shared by the threads of a core on the
// parts that have it, where one thread per core runs here.
void ls_cfg_apply(unsigned long next)
{
	(void)wrmsr_safe(MSR_LS_CFG, ls_cfg_base | ((next & FLAG(THREAD_SSB_OFF)) ? ls_cfg_ssbd_mask : 0));
}

void spec_apply(unsigned long prev, unsigned long next)
{
	const unsigned long changed = prev ^ next;
	u64 msr = x86_spec_ctrl_base;
	bool update = false;
	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
		if (changed & FLAG(THREAD_SSB_OFF))
			(void)wrmsr_safe(MSR_VIRT_SPEC_CTRL, (next & FLAG(THREAD_SSB_OFF)) ? SPEC_CTRL_SSBD : 0);
	} else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD)) {
		if (changed & FLAG(THREAD_SSB_OFF))
			ls_cfg_apply(next);
	} else if (boot_cpu_has(X86_FEATURE_SSBD)) {
		update |= (changed & FLAG(THREAD_SSB_OFF)) != 0;
		if (next & FLAG(THREAD_SSB_OFF))
			msr |= SPEC_CTRL_SSBD;
	}
	if (cond_stibp_switch) {
		update |= (changed & FLAG(THREAD_BRANCH_ISOLATE)) != 0;
		if (next & FLAG(THREAD_BRANCH_ISOLATE))
			msr |= SPEC_CTRL_STIBP;
	}
	if (update)
		spec_ctrl_write_if_changed(msr);
}

void flag_put(task_struct* t, unsigned int bit, bool on)
{
	if (on)
		task_set_thread_flag(t, bit);
	else
		task_clear_thread_flag(t, bit);
}

void task_spec_resync(task_struct* t)
{
	task_set_thread_flag(t, THREAD_SPEC_RESYNC);
	if (t == cpu_current_task())
		spec_ctrl_update_current();
}

} // namespace

unsigned long spec_flags_resync(task_struct* t)
{
	if (task_thread_flag(t, THREAD_SPEC_RESYNC)) {
		task_clear_thread_flag(t, THREAD_SPEC_RESYNC);
		const unsigned long bits = __atomic_load_n(&t->sig.atomic_flags, __ATOMIC_RELAXED);
		flag_put(t, THREAD_SSB_OFF, (bits >> SPEC_SSB_DISABLE) & 1);
		flag_put(t, THREAD_BRANCH_ISOLATE, (bits >> SPEC_IB_DISABLE) & 1);
	}
	return __atomic_load_n(&t->thread_flags, __ATOMIC_RELAXED);
}

void spec_ctrl_apply(unsigned long prev_flags, unsigned long next_flags) { spec_apply(prev_flags, next_flags); }

void spec_ctrl_update_current()
{
	unsigned long flags;
	local_irq_save(flags);
	const unsigned long now = spec_flags_resync(cpu_current_task());
	spec_apply(~now, now);
	local_irq_restore(flags);
}

long spec_prctl_get(task_struct* t, int which)
{
	const spec_policy p = policy_now();
	return spec_rule_get(&p, which, __atomic_load_n(&t->sig.atomic_flags, __ATOMIC_RELAXED),
			     task_thread_flag(t, TI_L1D_FLUSH));
}

long spec_prctl_set(task_struct* t, int which, unsigned long ctrl)
{
	const spec_policy p = policy_now();
	unsigned long old = __atomic_load_n(&t->sig.atomic_flags, __ATOMIC_RELAXED);
	unsigned long bits;
	bool l1d = task_thread_flag(t, TI_L1D_FLUSH);
	bool barrier;
	long ret;
	// Other threads change other bits of the word: retry on a race.
	do {
		bits = old;
		ret = spec_rule_set(&p, which, ctrl, &bits, &l1d, &barrier);
		if (ret)
			return ret;
	} while (!__atomic_compare_exchange_n(&t->sig.atomic_flags, &old, bits, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	if (which == PR_SPEC_L1D_FLUSH) {
		flag_put(t, TI_L1D_FLUSH, l1d);
		return 0;
	}
	if (bits != old)
		task_spec_resync(t);
	if (barrier && t == cpu_current_task() && boot_cpu_has(X86_FEATURE_USE_IBPB))
		(void)wrmsr_safe(MSR_PRED_CMD, x86_pred_cmd);
	return 0;
}

void spec_exec_reset(task_struct* t)
{
	(void)spec_flags_resync(t);
	const unsigned long bits = __atomic_load_n(&t->sig.atomic_flags, __ATOMIC_RELAXED);
	if (!task_thread_flag(t, THREAD_SSB_OFF) || !((bits >> SPEC_SSB_NOEXEC) & 1))
		return;
	task_clear_thread_flag(t, THREAD_SSB_OFF);
	__atomic_fetch_and(&t->sig.atomic_flags, ~((1UL << SPEC_SSB_DISABLE) | (1UL << SPEC_SSB_NOEXEC)), __ATOMIC_SEQ_CST);
	spec_ctrl_update_current();
}

} // namespace tarvo
