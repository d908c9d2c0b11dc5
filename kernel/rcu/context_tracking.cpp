// Context tracking: see <tarvo/context_tracking.h>. Everything here runs on
// the CPU it describes with interrupts off; only the state word is read by
// other CPUs, so only it is changed with atomic operations.
#include <asm/percpu.h>
#include <tarvo/bug.h>
#include <tarvo/context_tracking.h>
#include <tarvo/hardirq.h>
#include <tarvo/irqflags.h>
#include <tarvo/percpu.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>

#include "tree.h"

namespace tarvo {

// RCU watches every CPU from its start; its prepare step sets the nesting.
static DEFINE_PER_CPU(context_tracking, ct_record) = { false, 0, CT_RCU_WATCHING, 0, CT_NESTING_IRQ_NONIDLE };

int context_tracking_key;

context_tracking* ct_cpu(unsigned int cpu) { return &per_cpu(ct_record, cpu); }
static context_tracking* this_ct() { return &this_cpu_var(ct_record); }

int ct_state_word(unsigned int cpu) { return __atomic_load_n(&ct_cpu(cpu)->state, __ATOMIC_ACQUIRE); }
int ct_state_word_this_cpu() { return __atomic_load_n(&this_ct()->state, __ATOMIC_RELAXED); }
void ct_state_add_this_cpu(int v) { __atomic_fetch_add(&this_ct()->state, v, __ATOMIC_SEQ_CST); }
void ct_set_nesting(unsigned int cpu, long nesting) { ct_cpu(cpu)->nesting = nesting; }

bool rcu_is_watching() { return ct_state_word_this_cpu() & CT_RCU_WATCHING; }

static bool recursion_enter(context_tracking* ct)
{
	int old = __atomic_fetch_add(&ct->recursion, 1, __ATOMIC_RELAXED);
	if (old == 0)
		return true;
	WARN_ONCE(old + 1 < 1, "Invalid context tracking recursion value %d\n", old + 1);
	__atomic_fetch_sub(&ct->recursion, 1, __ATOMIC_RELAXED);
	return false;
}

static void recursion_exit(context_tracking* ct) { __atomic_fetch_sub(&ct->recursion, 1, __ATOMIC_RELAXED); }

// Leaving the kernel for idle or user mode: RCU stops watching once the
// outermost process-level entry is left.
static void kernel_exit(int offset)
{
	context_tracking* ct = this_ct();
	WARN_ON_ONCE(ct->nmi_nesting != CT_NESTING_IRQ_NONIDLE);
	ct->nmi_nesting = 0;
	if (ct->nesting != 1) {
		ct->nesting--;
		return;
	}
	rcu_exp_report_pending();
	ct->nesting = 0;
	ct_state_add_this_cpu(offset);
}

static void kernel_enter(int offset)
{
	context_tracking* ct = this_ct();
	if (ct->nesting) {
		ct->nesting++;
		return;
	}
	ct_state_add_this_cpu(offset);
	ct->nesting = 1;
	WARN_ON_ONCE(ct->nmi_nesting);
	ct->nmi_nesting = CT_NESTING_IRQ_NONIDLE;
}

void __ct_user_enter(int context)
{
	context_tracking* ct = this_ct();
	if (!recursion_enter(ct))
		return;
	if ((__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_STATE_MASK) != context) {
		if (ct->active)
			kernel_exit(CT_RCU_WATCHING + context);
		else
			ct_state_add_this_cpu(context);
	}
	recursion_exit(ct);
}

void __ct_user_exit(int context)
{
	context_tracking* ct = this_ct();
	if (!recursion_enter(ct))
		return;
	if ((__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_STATE_MASK) == context) {
		if (ct->active)
			kernel_enter(CT_RCU_WATCHING - context);
		else
			ct_state_add_this_cpu(-context);
	}
	recursion_exit(ct);
}

// Soft interrupt, hard interrupt or NMI counts: user transitions from there
// are not real ones.
static bool in_any_interrupt() { return preempt_count() & 0xffff00; }

void ct_user_enter(int context)
{
	if (in_any_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	__ct_user_enter(context);
	local_irq_restore(flags);
}

void ct_user_exit(int context)
{
	if (in_any_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	__ct_user_exit(context);
	local_irq_restore(flags);
}

void ct_user_enter_if_on()
{
	if (READ_ONCE(context_tracking_key) > 0)
		ct_user_enter(CT_STATE_USER);
}

void ct_user_exit_if_on()
{
	if (READ_ONCE(context_tracking_key) > 0)
		ct_user_exit(CT_STATE_USER);
}

void ct_idle_enter() { kernel_exit(CT_RCU_WATCHING + CT_STATE_IDLE); }

void ct_idle_exit()
{
	unsigned long flags;
	local_irq_save(flags);
	kernel_enter(CT_RCU_WATCHING - CT_STATE_IDLE);
	local_irq_restore(flags);
}

void ct_interrupt_enter()
{
	context_tracking* ct = this_ct();
	WARN_ON_ONCE(ct->nmi_nesting < 0);
	long incby = 2;
	if (!(ct_state_word_this_cpu() & CT_RCU_WATCHING)) {
		ct_state_add_this_cpu(CT_RCU_WATCHING);
		incby = 1;
	}
	ct->nmi_nesting += incby;
}

void ct_interrupt_exit()
{
	context_tracking* ct = this_ct();
	WARN_ON_ONCE(ct->nmi_nesting <= 0);
	WARN_ON_ONCE(!(ct_state_word_this_cpu() & CT_RCU_WATCHING));
	if (ct->nmi_nesting != 1) {
		ct->nmi_nesting -= 2;
		return;
	}
	ct->nmi_nesting = 0;
	ct_state_add_this_cpu(CT_RCU_WATCHING);
}

void ct_interrupt_enter_irqsave()
{
	unsigned long flags;
	local_irq_save(flags);
	ct_interrupt_enter();
	local_irq_restore(flags);
}

void ct_interrupt_exit_irqsave()
{
	unsigned long flags;
	local_irq_save(flags);
	ct_interrupt_exit();
	local_irq_restore(flags);
}

bool ct_interrupted_idle()
{
	context_tracking* ct = this_ct();
	long n = ct->nmi_nesting;
	if (n > 1)
		return false;
	WARN_ON_ONCE(n == 0 && !(get_current()->flags & TF_IDLE));
	return ct->nesting == 0;
}

void ct_cpu_track_enable(unsigned int cpu)
{
	context_tracking* ct = ct_cpu(cpu);
	if (!ct->active) {
		ct->active = true;
		context_tracking_key++;
	}
}

} // namespace tarvo
