// Hardware breakpoints at run time: the four slots of each CPU, the
// objects a debugger gives a task, their move in and out of the slots at
// each switch, and the debug trap's hook that turns a slot hit into a call
// of the object's handler.
#include <asm/cpufeature.h>
#include <asm/hw_breakpoint.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/notifier.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

constexpr unsigned int X86_FEATURE_BPEXT = feature(6, 26);
constexpr u64 X86_EFLAGS_RF = 0x10000;

// Per CPU: the object in each slot, the addresses last written to the
// address registers, and the control value in force. The control value
// gains a slot before the register does and loses it after, so code that
// reads it from an NMI never sees a slot enabled that it does not know.
DEFINE_PER_CPU(user_breakpoint*, bp_slot[HBP_SLOTS]);
DEFINE_PER_CPU(u64, cpu_debugreg[HBP_SLOTS]);
DEFINE_PER_CPU(u64, cpu_dr7);

// The address-mask registers of the mask extension, per slot.
constexpr u32 DR_MASK_MSR[HBP_SLOTS] = { 0xc0011027, 0xc0011019, 0xc001101a, 0xc001101b };

void dr_mask_write(unsigned int slot, u64 mask)
{
	if (boot_cpu_has(X86_FEATURE_BPEXT))
		native_write_msr(DR_MASK_MSR[slot], mask);
}

hw_bp_limits cpu_limits() { return { boot_cpu_has(X86_FEATURE_BPEXT) }; }

// A debugger's breakpoint never watches kernel memory.
int user_parse(const hw_bp_attr* attr, x86_bp_info* info)
{
	const hw_bp_limits limits = cpu_limits();
	int err = hw_breakpoint_parse(attr, info, &limits);
	if (err)
		return err;
	return hw_breakpoint_in_kernel_space(info) ? -EINVAL : 0;
}

} // namespace

u64 hw_breakpoint_cpu_dr7() { return this_cpu_var(cpu_dr7); }

int hw_breakpoint_install(user_breakpoint* bp)
{
	unsigned int slot = 0;
	while (slot < HBP_SLOTS && this_cpu_var(bp_slot)[slot])
		slot++;
	if (slot == HBP_SLOTS) {
		WARN_ONCE(true, "Can't find any breakpoint slot");
		return -EBUSY;
	}
	this_cpu_var(bp_slot)[slot] = bp;
	bp->slot = static_cast<int>(slot);
	pv_ops.cpu.set_debugreg(static_cast<int>(slot), bp->info.address);
	this_cpu_var(cpu_debugreg)[slot] = bp->info.address;
	this_cpu_var(cpu_dr7) |= hw_breakpoint_encode_dr7(slot, bp->info.len, bp->info.type);
	pv_ops.cpu.set_debugreg(7, this_cpu_var(cpu_dr7));
	if (bp->info.mask)
		dr_mask_write(slot, bp->info.mask);
	return 0;
}

void hw_breakpoint_uninstall(user_breakpoint* bp)
{
	unsigned int slot = 0;
	while (slot < HBP_SLOTS && this_cpu_var(bp_slot)[slot] != bp)
		slot++;
	if (slot == HBP_SLOTS) {
		WARN_ONCE(true, "Can't find any breakpoint slot");
		return;
	}
	this_cpu_var(bp_slot)[slot] = nullptr;
	bp->slot = -1;
	u64 dr7 = this_cpu_var(cpu_dr7) & ~hw_breakpoint_encode_dr7(slot, bp->info.len, bp->info.type);
	// Another slot in use keeps the exact-breakpoint bit.
	for (user_breakpoint* other : this_cpu_var(bp_slot))
		if (other)
			dr7 |= DR7_EXACT;
	pv_ops.cpu.set_debugreg(7, dr7);
	if (bp->info.mask)
		dr_mask_write(slot, 0);
	this_cpu_var(cpu_dr7) = dr7;
}

void hw_breakpoint_restore()
{
	for (unsigned int slot = 0; slot < HBP_SLOTS; slot++)
		pv_ops.cpu.set_debugreg(static_cast<int>(slot), this_cpu_var(cpu_debugreg)[slot]);
	pv_ops.cpu.set_debugreg(6, DR6_IDLE);
	pv_ops.cpu.set_debugreg(7, this_cpu_var(cpu_dr7));
}

// The slots hold only the running task's objects: out with the old, in
// with the new. Interrupts are off.
void hw_breakpoint_switch(task_struct* prev, task_struct* next)
{
	for (void* p : prev->thread.hw_breakpoints) {
		auto* bp = static_cast<user_breakpoint*>(p);
		if (bp && bp->slot >= 0)
			hw_breakpoint_uninstall(bp);
	}
	for (void* p : next->thread.hw_breakpoints) {
		auto* bp = static_cast<user_breakpoint*>(p);
		if (bp && !bp->attr.disabled)
			(void)hw_breakpoint_install(bp);
	}
}

user_breakpoint* register_user_hw_breakpoint(const hw_bp_attr* attr, bp_hit_handler handler, task_struct* task)
{
	x86_bp_info info{};
	int err = user_parse(attr, &info);
	if (err)
		return ERR_PTR<user_breakpoint>(err);
	auto* bp = static_cast<user_breakpoint*>(kmalloc(sizeof(user_breakpoint), GFP_KERNEL));
	if (!bp)
		return ERR_PTR<user_breakpoint>(-ENOMEM);
	*bp = user_breakpoint{ *attr, info, task, handler, -1 };
	return bp;
}

// The owning task is stopped (not on a CPU), so its objects are in no slot.
int modify_user_hw_breakpoint(user_breakpoint* bp, const hw_bp_attr* attr)
{
	x86_bp_info info{};
	int err = user_parse(attr, &info);
	if (err)
		return err;
	WARN_ON_ONCE(bp->slot >= 0);
	bp->attr = *attr;
	bp->info = info;
	return 0;
}

void unregister_hw_breakpoint(user_breakpoint* bp)
{
	if (!bp)
		return;
	if (bp->slot >= 0) {
		unsigned long flags;
		local_irq_save(flags);
		hw_breakpoint_uninstall(bp);
		local_irq_restore(flags);
	}
	kfree(bp);
}

void hw_breakpoint_flush_task(task_struct* task)
{
	for (void*& p : task->thread.hw_breakpoints) {
		unregister_hw_breakpoint(static_cast<user_breakpoint*>(p));
		p = nullptr;
	}
	task->thread.dr6_shadow = 0;
	task->thread.dr7_shadow = 0;
}

namespace {

// The debug trap's hook: a hit in a slot calls its object's handler.
int hw_breakpoint_notify(notifier_block*, unsigned long event, void* data)
{
	if (event != DIE_DEBUG)
		return NOTIFY_DONE;
	auto* args = static_cast<die_args*>(data);
	auto* dr6 = reinterpret_cast<unsigned long*>(args->err);
	if (!(*dr6 & 0xf))
		return NOTIFY_DONE;
	for (unsigned int slot = 0; slot < HBP_SLOTS; slot++) {
		user_breakpoint* bp = this_cpu_var(bp_slot)[slot];
		if (!(*dr6 & (1UL << slot)) || !bp)
			continue;
		// A step that lands on an instruction breakpoint reports the step.
		if (bp->info.type == X86_BP_EXECUTE && (*dr6 & DR6_STEP))
			continue;
		*dr6 &= ~(1UL << slot);
		if (bp->handler)
			bp->handler(bp, args->regs);
		if (bp->info.type == X86_BP_EXECUTE)
			args->regs->flags |= X86_EFLAGS_RF;
	}
	if ((get_current()->thread.dr6_shadow & 0xf) || (*dr6 & ~0xfUL))
		return NOTIFY_DONE;
	return NOTIFY_STOP;
}

notifier_block hw_breakpoint_exceptions_nb = { hw_breakpoint_notify, nullptr, 0x7fffffff };

int __init hw_breakpoint_notifier_init()
{
	return register_die_notifier(&hw_breakpoint_exceptions_nb);
}
core_initcall(hw_breakpoint_notifier_init);

} // namespace

} // namespace tarvo
