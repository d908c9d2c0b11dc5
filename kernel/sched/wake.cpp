// Wake-up and task start: claiming a sleeping task, placing it on a run
// queue, wake queues, nudges, and the scheduler's steps of fork.
//
// The claim is lock-free across CPUs: the waker takes only the task's
// wake_lock; `state` is read after it (a full barrier), `queue_state` after
// `state`, and `running_on_cpu` (acquire) after `queue_state`, pairing with
// the release store in the switch's finish step.
#include <asm/apic.h>
#include <asm/processor.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/hrtimer.h>
#include <tarvo/jiffies.h>
#include <tarvo/irqflags.h>
#include <tarvo/sched_fork.h>
#include <tarvo/smp.h>
#include <tarvo/cpu.h>

#include "sched.h"

namespace tarvo {

bool task_signal_pending(const task_struct* task)
{
	return task_thread_flag(task, TI_SIGPENDING) || task_thread_flag(task, TI_NOTIFY_SIGNAL);
}

constexpr u64 SIGKILL_BIT = 1ULL << (9 - 1);

bool task_sigkill_pending(const task_struct* task) { return READ_ONCE(task->sig.pending.signal) & SIGKILL_BIT; }

void set_current_state(unsigned int state) { (void)__atomic_exchange_n(&get_current()->state, state, __ATOMIC_SEQ_CST); }

void __set_current_state(unsigned int state) { WRITE_ONCE(get_current()->state, state); }

// --- Activation ------------------------------------------------------------------------

static void wake_activate(run_queue* rq, task_struct* p, int wake_flags)
{
	if (p->contributes_to_load)
		rq->uninterruptible_count--;
	int flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
	if (wake_flags & WF_SELECTED)
		flags |= ENQUEUE_RQ_SELECTED;
	if (wake_flags & WF_MIGRATED)
		flags |= ENQUEUE_MIGRATED;
	else if (p->io_waiting)
		__atomic_fetch_sub(&task_rq(p)->iowait_count, 1, __ATOMIC_RELAXED);

	runq_activate(rq, p, flags);
	check_wakeup_preempt(rq, p, wake_flags);
	WRITE_ONCE(p->state, TASK_RUNNING);
	if (p->sched_class->woken)
		p->sched_class->woken(rq, p);

	if (rq->idle_since) {
		s64 d = static_cast<s64>(rq->clock - rq->idle_since);
		s64 avg = static_cast<s64>(rq->avg_idle_ns);
		avg += (d - avg) / 8;
		u64 cap = 2 * rq->max_newidle_cost;
		rq->avg_idle_ns = static_cast<u64>(avg) > cap ? cap : static_cast<u64>(avg);
		rq->idle_since = 0;
	}
}

// --- The remote wake list ------------------------------------------------------------------

// A wake-up for a CPU in another cache domain, or for an idle CPU that is
// not the waker's, is handed to that CPU through its cross-CPU call queue:
// the waker never touches the remote run queue.
static bool wakelist_queue(task_struct* p, int cpu, int wake_flags)
{
	if (p->sched_class == &stop_class || !cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_active_mask) ||
	    !cpumask_test_cpu(static_cast<unsigned int>(cpu), p->effective_cpus))
		return false;
	int self = static_cast<int>(smp_processor_id());
	if (cpus_share_cache_check(self, cpu) && (cpu == self || READ_ONCE(cpu_rq(cpu)->nr_queued)))
		return false;
	(void)sched_clock_cpu(cpu);
	p->remote_wakeup = (wake_flags & WF_MIGRATED) ? 1 : 0;
	WRITE_ONCE(cpu_rq(cpu)->wakelist_pending, 1);
	cpu_call_queue_single(cpu, &p->wakelist_node.link);
	return true;
}

void wakelist_process(llist_link* first)
{
	if (!first)
		return;
	run_queue* rq = this_rq();
	unsigned long flags = runq_lock_irqsave(rq);
	runq_update_clock(rq);
	llist_link* next;
	for (llist_link* node = first; node; node = next) {
		next = node->next;
		task_struct* p = entry_of(node, task_struct, wakelist_node.link);
		if (WARN_ON_ONCE(smp_load_acquire(&p->running_on_cpu))) {
			while (smp_load_acquire(&p->running_on_cpu))
				cpu_relax();
		}
		if (WARN_ON_ONCE(task_cpu(p) != rq->cpu))
			task_set_cpu(p, rq->cpu);
		wake_activate(rq, p, p->remote_wakeup ? WF_MIGRATED : 0);
	}
	WRITE_ONCE(rq->wakelist_pending, 0);
	runq_unlock_irqrestore(rq, flags);
}

bool wakelist_prep_ipi(int cpu)
{
	task_struct* t = cpu_rq(cpu)->idle_task;
	unsigned long flags = __atomic_load_n(&t->thread_flags, __ATOMIC_RELAXED);
	for (;;) {
		if (!(flags & (1UL << THREAD_POLLING)))
			return true;
		if (flags & (1UL << TI_NEED_RESCHED))
			return false;
		if (__atomic_compare_exchange_n(&t->thread_flags, &flags, flags | (1UL << TI_NEED_RESCHED), false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return false;
	}
}

// A task still queued (it had not reached its dequeue, or its dequeue was
// delayed) only needs setting running again.
static bool wake_if_queued(task_struct* p, int wake_flags)
{
	run_queue* rq = task_runq_lock_held(p);
	bool queued = task_on_rq_queued(p);
	if (queued) {
		runq_update_clock(rq);
		if (p->fair.delayed)
			runq_enqueue(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
		if (!READ_ONCE(p->running_on_cpu))
			check_wakeup_preempt(rq, p, wake_flags);
		WRITE_ONCE(p->state, TASK_RUNNING);
	}
	runq_unlock(rq);
	return queued;
}

static void wake_place(task_struct* p, int cpu, int wake_flags)
{
	if (wakelist_queue(p, cpu, wake_flags))
		return;
	run_queue* rq = cpu_rq(cpu);
	runq_lock(rq);
	runq_update_clock(rq);
	wake_activate(rq, p, wake_flags);
	runq_unlock(rq);
}

int task_wake_up(task_struct* p, unsigned int state_mask, int wake_flags)
{
	wake_flags |= WF_TTWU;

	if (p == get_current()) {
		// Before our own dequeue, which runs with interrupts off.
		if (READ_ONCE(p->state) & state_mask) {
			WRITE_ONCE(p->state, TASK_RUNNING);
			return 1;
		}
		if (READ_ONCE(p->saved_state) & state_mask) {
			WRITE_ONCE(p->saved_state, TASK_RUNNING);
			return 1;
		}
		return 0;
	}

	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	if (!(READ_ONCE(p->state) & state_mask)) {
		int matched = 0;
		if (READ_ONCE(p->saved_state) & state_mask) {
			// It restores running itself when its lock wait ends.
			WRITE_ONCE(p->saved_state, TASK_RUNNING);
			matched = 1;
		}
		spin_unlock_irqrestore(&p->wake_lock, flags);
		return matched;
	}

	smp_rmb();
	if (READ_ONCE(p->queue_state) && wake_if_queued(p, wake_flags)) {
		spin_unlock_irqrestore(&p->wake_lock, flags);
		return 1;
	}

	// The claim: no other waker can take the task from here on.
	WRITE_ONCE(p->state, TASK_WAKING);

	if (smp_load_acquire(&p->running_on_cpu) && wakelist_queue(p, task_cpu(p), wake_flags)) {
		spin_unlock_irqrestore(&p->wake_lock, flags);
		return 1;
	}
	while (smp_load_acquire(&p->running_on_cpu))
		cpu_relax();

	int cpu = select_task_cpu(p, p->wake_cpu_hint, &wake_flags);
	if (cpu != task_cpu(p)) {
		if (p->io_waiting)
			__atomic_fetch_sub(&task_rq(p)->iowait_count, 1, __ATOMIC_RELAXED);
		wake_flags |= WF_MIGRATED;
		task_set_cpu(p, cpu);
	}
	wake_place(p, cpu, wake_flags);
	spin_unlock_irqrestore(&p->wake_lock, flags);
	return 1;
}

// --- Wake queues ---------------------------------------------------------------------------

// The end marker: a task that is last on a queue links to it, a task on
// no queue holds null.
static task_struct* const WAKE_Q_TAIL = reinterpret_cast<task_struct*>(1UL);

static bool wake_q_claim(task_struct* p)
{
	task_struct* expected = nullptr;
	return __atomic_compare_exchange_n(&p->wake_queue_next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_RELAXED);
}

static void wake_q_link(wake_queue* head, task_struct* p)
{
	*head->last_link = p;
	head->last_link = &p->wake_queue_next;
}

void wake_q_init(wake_queue* head)
{
	head->first = WAKE_Q_TAIL;
	head->last_link = &head->first;
}

void wake_q_add_task(wake_queue* head, task_struct* p)
{
	if (!wake_q_claim(p))
		return;
	get_task_struct(p);
	wake_q_link(head, p);
}

void wake_q_add_task_safe(wake_queue* head, task_struct* p)
{
	if (!wake_q_claim(p)) {
		put_task_struct(p);
		return;
	}
	wake_q_link(head, p);
}

void wake_q_wake_all(wake_queue* head)
{
	task_struct* p = head->first;
	while (p != WAKE_Q_TAIL) {
		task_struct* next = p->wake_queue_next;
		// From here the task may be queued again.
		WRITE_ONCE(p->wake_queue_next, nullptr);
		wake_up_process(p);
		put_task_struct(p);
		p = next;
	}
	wake_q_init(head);
}

// --- Nudges ----------------------------------------------------------------------------------

void wake_cpu_if_idle(int cpu)
{
	run_queue* rq = cpu_rq(cpu);
	if (!is_idle_task(READ_ONCE(rq->current_task)))
		return;
	unsigned long flags = runq_lock_irqsave(rq);
	if (is_idle_task(rq->current_task))
		resched_running(rq);
	runq_unlock_irqrestore(rq, flags);
}

// Makes a task running on another CPU pass through the kernel exit path
// (where its signals are looked at); no flag is set.
void kick_process(task_struct* p)
{
	preempt_disable();
	int cpu = task_cpu(p);
	if (cpu != static_cast<int>(smp_processor_id()) && READ_ONCE(cpu_rq(cpu)->current_task) == p)
		ipi_send_reschedule(static_cast<unsigned int>(cpu));
	preempt_enable();
}

static bool state_matches(const task_struct* p, unsigned int mask)
{
	return (READ_ONCE(p->state) & mask) || (READ_ONCE(p->saved_state) & mask);
}

unsigned long task_wait_until_inactive(task_struct* p, unsigned int state_mask)
{
	for (;;) {
		while (smp_load_acquire(&p->running_on_cpu)) {
			unsigned long flags;
			spin_lock_irqsave(&p->wake_lock, flags);
			bool matches = state_matches(p, state_mask);
			spin_unlock_irqrestore(&p->wake_lock, flags);
			if (!matches)
				return 0;
			cpu_relax();
		}

		unsigned long flags;
		run_queue* rq = task_runq_lock(p, &flags);
		if (p->fair.delayed)
			(void)runq_dequeue(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		bool running = READ_ONCE(p->running_on_cpu);
		bool queued = task_on_rq_queued(p);
		unsigned long result = 0;
		if (READ_ONCE(p->state) & state_mask) {
			result = p->voluntary_switches | (1UL << 63);
		} else if (READ_ONCE(p->saved_state) & state_mask) {
			result = p->voluntary_switches | (1UL << 63);
			queued = true;
		}
		task_runq_unlock(rq, p, flags);

		if (!result)
			return 0;
		if (running) {
			cpu_relax();
			continue;
		}
		if (queued) {
			// Still on a run queue: sleep one tick and look again.
			set_current_state(TASK_UNINTERRUPTIBLE);
			ktime_t tick = TICK_NSEC;
			(void)schedule_hrtimeout(&tick, HRTIMER_MODE_REL_HARD);
			continue;
		}
		return result;
	}
}

int task_call_func_locked(task_struct* p, int (*func)(task_struct* p, void* arg), void* arg)
{
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	unsigned int s = READ_ONCE(p->state);
	run_queue* rq = nullptr;
	if (s == TASK_RUNNING || s == TASK_WAKING || READ_ONCE(p->queue_state))
		rq = task_runq_lock_held(p);
	else
		while (smp_load_acquire(&p->running_on_cpu))
			cpu_relax();
	int result = func(p, arg);
	if (rq)
		runq_unlock(rq);
	spin_unlock_irqrestore(&p->wake_lock, flags);
	return result;
}

// --- Fork ------------------------------------------------------------------------------------

// The fork-time reset, shared with the boot task's start-up.
void sched_reset_entities(task_struct* p)
{
	p->queue_state = TASK_NOT_QUEUED;
	p->fair.queued = 0;
	p->fair.delayed = 0;
	p->fair.deadline_is_relative = 0;
	p->fair.run_start = 0;
	p->fair.total_runtime = 0;
	p->fair.runtime_at_pick = 0;
	p->fair.vtime = 0;
	p->fair.lag = 0;
	RB_CLEAR_NODE(&p->fair.tree_node);
	INIT_LIST_HEAD(&p->fair.task_link);
	p->wakelist_node.link.next = nullptr;
	p->wakelist_node.type = WAKELIST_ENTRY_TYPE;
}

int sched_fork_task(u64 clone_flags, task_struct* p)
{
	(void)clone_flags;
	sched_reset_entities(p);
	p->state = TASK_NEW;
	p->effective_prio = get_current()->policy_prio;

	if (p->reset_on_fork) {
		if (p->policy == POLICY_DEADLINE || p->policy == POLICY_FIFO || p->policy == POLICY_RR) {
			p->policy = POLICY_NORMAL;
			p->nice_prio = DEFAULT_PRIO;
			p->rt_priority = 0;
		} else if (p->nice_prio < DEFAULT_PRIO) {
			p->nice_prio = DEFAULT_PRIO;
		}
		p->policy_prio = p->effective_prio = p->nice_prio;
		task_set_weight(p, false);
		p->fair.slice_is_custom = 0;
		p->fair.slice = READ_ONCE(fair_base_slice_ns);
		p->reset_on_fork = 0;
	}
	if (p->effective_prio < 0)
		return -EAGAIN; // a deadline task cannot fork
	p->sched_class = class_for_prio(p->policy, p->effective_prio);
	if (!p->sched_class)
		p->sched_class = &fair_class;
	fair_init_entity_avg(&p->fair);
	p->running_on_cpu = 0;
	return 0;
}

int sched_fork_place(task_struct* p)
{
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	int cpu = static_cast<int>(raw_smp_processor_id());
	WRITE_ONCE(p->cpu, static_cast<unsigned int>(cpu));
	p->wake_cpu_hint = cpu;
	if (p->sched_class->fork)
		p->sched_class->fork(p);
	spin_unlock_irqrestore(&p->wake_lock, flags);
	return 0;
}

void sched_fork_cancel(task_struct*) {}
void sched_fork_done(task_struct*) {}

void start_new_task(task_struct* p)
{
	unsigned long flags;
	spin_lock_irqsave(&p->wake_lock, flags);
	WRITE_ONCE(p->state, TASK_RUNNING);
	p->recent_cpu = task_cpu(p);
	int wake_flags = WF_FORK;
	int cpu = select_task_cpu(p, task_cpu(p), &wake_flags);
	WRITE_ONCE(p->cpu, static_cast<unsigned int>(cpu));
	p->wake_cpu_hint = cpu;
	run_queue* rq = task_runq_lock_held(p);
	runq_update_clock(rq);
	fair_post_init_entity_avg(p);
	runq_activate(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
	check_wakeup_preempt(rq, p, wake_flags);
	if (p->sched_class->woken)
		p->sched_class->woken(rq, p);
	runq_unlock(rq);
	spin_unlock_irqrestore(&p->wake_lock, flags);
}

} // namespace tarvo
