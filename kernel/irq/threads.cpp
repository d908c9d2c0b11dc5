// Handler threads: one per threaded action, created at request time and
// woken by the primary handler's IRQ_WAKE_THREAD. A one-shot line stays
// masked until every thread that was woken for it has finished.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/printk.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/task_work.h>
#include <tarvo/seams/sched.h>

namespace tarvo {

irq_result_t irq_default_primary_handler(unsigned int, void*) { return IRQ_WAKE_THREAD; }

irq_result_t irq_forced_secondary_handler(unsigned int irq, void*)
{
	WARN(true, "Secondary action handler called for irq %d\n", static_cast<int>(irq));
	return IRQ_NONE;
}

void irq_oneshot_finish(irq_desc* desc, irq_action* action)
{
	if (!(desc->core_state & IRQS_THREAD_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
	for (;;) {
		unsigned long flags;
		chip_bus_lock(desc);
		spin_lock_irqsave(&desc->lock, flags);
		// The flow handler may be running the chain on another CPU and
		// about to wake this thread again: wait for it to finish.
		if (desc_state_test(desc, IRQ_STATE_IN_PROGRESS)) {
			spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			cpu_relax();
			continue;
		}
		// Woken again meanwhile: the line stays masked for the next run.
		if (!test_bit(ACTION_RUN_THREAD, &action->thread_flags)) {
			desc->oneshot_threads &= ~action->thread_mask;
			if (desc->oneshot_threads == 0 && !desc_disabled(desc) && desc_masked(desc))
				irq_line_unmask_after_thread(desc);
		}
		spin_unlock_irqrestore(&desc->lock, flags);
		chip_bus_sync_unlock(desc);
		return;
	}
}

static void check_affinity(irq_desc* desc, irq_action* action)
{
	if (!test_and_clear_bit(ACTION_AFFINITY, &action->thread_flags))
		return;
	cpumask mask;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	const cpumask* eff = &desc->common.effective_affinity;
	cpumask_copy(&mask, cpumask_empty(eff) ? &desc->common.affinity : eff);
	spin_unlock_irqrestore(&desc->lock, flags);
	(void)set_cpus_allowed_ptr(get_current(), &mask);
}

static irq_result_t run_plain(irq_desc* desc, irq_action* action)
{
	irq_result_t ret = action->thread_fn(action->irq, action->dev_id);
	if (ret == IRQ_HANDLED)
		__atomic_fetch_add(&desc->thread_handled_count, 1, __ATOMIC_SEQ_CST);
	irq_oneshot_finish(desc, action);
	return ret;
}

// A forced-threaded primary handler expects what it had in hard-interrupt
// context: no softirqs, no interrupts.
static irq_result_t run_forced(irq_desc* desc, irq_action* action)
{
	local_bh_disable();
	local_irq_disable();
	irq_result_t ret = run_plain(desc, action);
	local_irq_enable();
	local_bh_enable();
	return ret;
}

// Sleeps until the thread must run (false) or stop (true); a run asked for
// before the stop is still made.
static bool wait_for_work(irq_desc* desc, irq_action* action)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		check_affinity(desc, action);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return !test_and_clear_bit(ACTION_RUN_THREAD, &action->thread_flags);
		}
		if (test_and_clear_bit(ACTION_RUN_THREAD, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			return false;
		}
		schedule();
	}
}

namespace {

struct thread_exit_hook {
	task_work_item work;
	irq_action* action;
};

// A handler thread that dies without being stopped must not leave its line
// masked or its waiters waiting.
void thread_exits(task_work_item* work)
{
	irq_action* action = container_of(work, thread_exit_hook, work)->action;
	irq_desc* desc = irq_desc_lookup(action->irq);
	task_struct* me = get_current();
	WARN_ON(!task_is_exiting(me));
	pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", task_comm(me),
	       task_pid_nr(me), static_cast<int>(action->irq));
	if (!desc)
		return;
	if (test_and_clear_bit(ACTION_RUN_THREAD, &action->thread_flags))
		irq_thread_done(desc);
	irq_oneshot_finish(desc, action);
}

int thread_main(void* data)
{
	auto* action = static_cast<irq_action*>(data);
	irq_desc* desc = irq_desc_lookup(action->irq);

	set_bit(ACTION_READY, &action->thread_flags);
	wake_up_all(&desc->wait_for_threads);
	if (sched_set_fifo)
		sched_set_fifo(get_current());
	bool forced = irq_threads_forced && test_bit(ACTION_FORCED_THREAD, &action->thread_flags);

	thread_exit_hook hook{{nullptr, thread_exits}, action};
	bool hooked = task_work_queue(get_current(), &hook.work, TWA_NONE) == 0;

	while (!wait_for_work(desc, action)) {
		irq_result_t ret = forced ? run_forced(desc, action) : run_plain(desc, action);
		if (ret == IRQ_WAKE_THREAD) {
			if (!WARN_ON_ONCE(!action->secondary))
				irq_wake_thread_of(desc, action->secondary);
		}
		irq_thread_done(desc);
	}
	if (hooked)
		(void)task_work_cancel_item(get_current(), &hook.work);
	return 0;
}

} // namespace

int irq_thread_setup(irq_action* action, bool secondary)
{
	task_struct* t = kthread_create_on_node(thread_main, action, -1, secondary ? "irq/%d-s-%s" : "irq/%d-%s",
						static_cast<int>(action->irq), action->name);
	if (IS_ERR(t))
		return static_cast<int>(PTR_ERR(t));
	action->thread = t;
	set_bit(ACTION_AFFINITY, &action->thread_flags);
	return 0;
}

void irq_thread_stop(irq_action* action)
{
	for (irq_action* a = action; a; a = a->secondary) {
		if (!a->thread)
			continue;
		(void)kthread_stop_put(a->thread);
		a->thread = nullptr;
	}
}

void irq_wait_threads(irq_desc* desc)
{
	wait_event(desc->wait_for_threads,
		   [desc] { return __atomic_load_n(&desc->active_threads, __ATOMIC_SEQ_CST) == 0; });
}

} // namespace tarvo
