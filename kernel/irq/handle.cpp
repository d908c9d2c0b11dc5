// Running a line's handler chain: the primary handlers in order, waking
// handler threads that were asked for, then randomness and spurious
// accounting; and the may-run test and counting shared by the flow handlers.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/printk.h>
#include <tarvo/random.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/seams/sched.h>

namespace tarvo {

void irq_count_event(irq_desc* desc, bool total)
{
	unsigned int cpu = smp_processor_id();
	(*per_cpu_ptr(desc->cpu_counts, cpu))++;
	if (kstat_irq_sum_inc)
		kstat_irq_sum_inc(cpu);
	if (total)
		desc->total_count++;
}

void irq_stat_count_here(irq_desc* desc) { irq_count_event(desc, false); }

bool irq_may_run(irq_desc* desc)
{
	if (!desc_state_test(desc, IRQ_STATE_IN_PROGRESS | IRQ_STATE_WAKEUP_ARMED))
		return true;
	if (irq_pm_check_wakeup(desc))
		return false;
	return (desc->core_state & IRQS_POLLING) && irq_poll_wait(desc);
}

void irq_wake_thread_of(irq_desc* desc, irq_action* action)
{
	if (task_is_exiting(action->thread))
		return;
	if (test_and_set_bit(ACTION_RUN_THREAD, &action->thread_flags))
		return;
	// Changed without the descriptor lock: the flow handler holds the line
	// in progress, and the thread clears its bit under the lock only after
	// waiting for that to end.
	__atomic_fetch_or(&desc->oneshot_threads, action->thread_mask, __ATOMIC_RELAXED);
	__atomic_fetch_add(&desc->active_threads, 1, __ATOMIC_SEQ_CST);
	wake_up_process(action->thread);
}

void irq_thread_done(irq_desc* desc)
{
	if (__atomic_sub_fetch(&desc->active_threads, 1, __ATOMIC_SEQ_CST) == 0)
		wake_up_all(&desc->wait_for_threads);
}

irq_result_t irq_run_action_chain(irq_desc* desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	irq_result_t ret = IRQ_NONE;
	for (irq_action* action = desc->action; action; action = action->next) {
		irq_result_t res = action->handler(irq, action->dev_id);
		if (!irqs_disabled()) {
			WARN_ONCE(true, "irq %u handler %pS enabled interrupts\n", irq,
				  reinterpret_cast<void*>(action->handler));
			local_irq_disable();
		}
		if (res == IRQ_WAKE_THREAD) {
			if (!action->thread_fn) {
				if (!test_and_set_bit(ACTION_WARNED, &action->thread_flags))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
						static_cast<int>(irq), action->name);
			} else {
				irq_wake_thread_of(desc, action);
			}
		}
		ret |= res;
	}
	return ret;
}

irq_result_t irq_run_actions_accounted(irq_desc* desc)
{
	irq_result_t ret = irq_run_action_chain(desc);
	add_interrupt_randomness(static_cast<int>(irq_desc_get_irq(desc)));
	if (!(desc->status & IRQ_NO_SPURIOUS_CHECK))
		irq_note_interrupt(desc, ret);
	return ret;
}

irq_result_t irq_run_actions_unlocked(irq_desc* desc)
{
	desc->core_state &= ~IRQS_PENDING;
	desc_state_set(desc, IRQ_STATE_IN_PROGRESS);
	desc_unlock(desc);
	irq_result_t ret = irq_run_actions_accounted(desc);
	desc_lock(desc);
	desc_state_clear(desc, IRQ_STATE_IN_PROGRESS);
	return ret;
}

} // namespace tarvo
