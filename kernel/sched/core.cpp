// Run queues and the scheduling loop: locking, the run-queue clock, queue
// operations, the scheduling entry with its pick and context switch, the
// finish step on the incoming side, reschedule requests and balance
// callbacks.
#include <asm/apic.h>
#include <asm/paravirt.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/thread_state.h>
#include <tarvo/bug.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/hardirq.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sched_clock.h>
#include <tarvo/sched_fork.h>
#include <tarvo/rcupdate.h>
#include <tarvo/workqueue.h>

#include "sched.h"

namespace tarvo {

DEFINE_PER_CPU(run_queue, runqueues);

run_queue* cpu_rq(int cpu) { return &per_cpu(runqueues, static_cast<unsigned int>(cpu)); }
run_queue* this_rq() { return this_cpu_addr(&runqueues); }

// Places of the deadline and real-time classes stay empty until those
// classes are built.
const scheduling_class* const sched_class_order[SCHED_RANK_COUNT] = {
	&stop_class, nullptr, nullptr, &fair_class, &idle_class,
};

task_struct* get_current() { return cpu_current_task(); }

task_struct* cpu_curr_snapshot(int cpu)
{
	run_queue* rq = cpu_rq(cpu);
	unsigned long flags;
	local_irq_save(flags);
	runq_lock(rq);
	task_struct* t = rq->current_task;
	runq_unlock(rq);
	local_irq_restore(flags);
	return t;
}

bool need_resched() { return task_thread_flag(get_current(), TI_NEED_RESCHED); }

// --- Locking -------------------------------------------------------------------------

void runq_lock(run_queue* rq) { spin_lock(&rq->lock); }
bool runq_trylock(run_queue* rq) { return spin_trylock(&rq->lock); }
void runq_unlock(run_queue* rq) { spin_unlock(&rq->lock); }

unsigned long runq_lock_irqsave(run_queue* rq)
{
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	return flags;
}

void runq_unlock_irqrestore(run_queue* rq, unsigned long flags) { spin_unlock_irqrestore(&rq->lock, flags); }
void runq_unlock_irq(run_queue* rq) { spin_unlock_irq(&rq->lock); }

void double_runq_lock(run_queue* a, run_queue* b)
{
	if (a == b) {
		runq_lock(a);
		return;
	}
	if (a->cpu > b->cpu) {
		run_queue* t = a;
		a = b;
		b = t;
	}
	runq_lock(a);
	runq_lock(b);
}

void double_runq_unlock(run_queue* a, run_queue* b)
{
	runq_unlock(a);
	if (a != b)
		runq_unlock(b);
}

// A task between two run queues belongs to neither: wait until it lands.
static bool task_settled_on(const task_struct* p, const run_queue* rq)
{
	return task_cpu(p) == rq->cpu && READ_ONCE(p->queue_state) != TASK_MIGRATING;
}

run_queue* task_runq_lock_held(task_struct* p)
{
	for (;;) {
		run_queue* rq = task_rq(p);
		runq_lock(rq);
		if (task_settled_on(p, rq))
			return rq;
		runq_unlock(rq);
		while (READ_ONCE(p->queue_state) == TASK_MIGRATING)
			cpu_relax();
	}
}

run_queue* task_runq_lock(task_struct* p, unsigned long* flags)
{
	for (;;) {
		spin_lock_irqsave(&p->wake_lock, *flags);
		run_queue* rq = task_rq(p);
		runq_lock(rq);
		if (task_settled_on(p, rq))
			return rq;
		runq_unlock(rq);
		spin_unlock_irqrestore(&p->wake_lock, *flags);
		while (READ_ONCE(p->queue_state) == TASK_MIGRATING)
			cpu_relax();
	}
}

void task_runq_unlock(run_queue* rq, task_struct* p, unsigned long flags)
{
	runq_unlock(rq);
	spin_unlock_irqrestore(&p->wake_lock, flags);
}

// --- The run-queue clock ---------------------------------------------------------------

void runq_update_clock(run_queue* rq)
{
	if (rq->clock_flags & RQCF_ACT_SKIP)
		return;
	s64 delta = static_cast<s64>(sched_clock_cpu(rq->cpu) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += static_cast<u64>(delta);
	rq->task_clock += static_cast<u64>(delta);
	if (rq->current_task && is_idle_task(rq->current_task)) {
		rq->pelt_clock = rq->task_clock;
		rq->clock_at_idle = rq->clock;
		rq->pelt_clock_at_idle = rq->pelt_clock - rq->pelt_lost_idle;
		return;
	}
	// Capacity and frequency scale are both 1024 (full) on this system's
	// CPUs until the processor layer reports otherwise.
	u64 scaled = (static_cast<u64>(delta) * rq->capacity) >> 10;
	rq->pelt_clock += (scaled * 1024) >> 10;
}

// --- Queue operations ------------------------------------------------------------------

void runq_enqueue(run_queue* rq, task_struct* p, int flags)
{
	if (!(flags & ENQUEUE_NOCLOCK))
		runq_update_clock(rq);
	p->sched_class->enqueue(rq, p, flags);
}

bool runq_dequeue(run_queue* rq, task_struct* p, int flags)
{
	if (!(flags & DEQUEUE_NOCLOCK))
		runq_update_clock(rq);
	return p->sched_class->dequeue(rq, p, flags);
}

void runq_activate(run_queue* rq, task_struct* p, int flags)
{
	if (p->queue_state == TASK_MIGRATING)
		flags |= ENQUEUE_MIGRATED;
	runq_enqueue(rq, p, flags);
	WRITE_ONCE(p->queue_state, TASK_QUEUED);
}

void runq_deactivate(run_queue* rq, task_struct* p, int flags)
{
	// Migrating first: task_runq_lock waits out the move.
	WRITE_ONCE(p->queue_state, TASK_MIGRATING);
	(void)runq_dequeue(rq, p, flags);
}

void runq_put_prev(run_queue* rq, task_struct* p)
{
	WARN_ON_ONCE(rq->current_task != p);
	p->sched_class->put_prev(rq, p, nullptr);
}

void runq_put_prev_set_next(run_queue* rq, task_struct* prev, task_struct* next)
{
	WARN_ON_ONCE(rq->current_task != prev);
	prev->server = nullptr;
	next->server = rq->active_server;
	rq->active_server = nullptr;
	if (next == prev)
		return;
	prev->sched_class->put_prev(rq, prev, next);
	next->sched_class->set_next(rq, next, true);
}

// --- Reschedule requests ---------------------------------------------------------------

void resched_running(run_queue* rq)
{
	task_struct* c = rq->current_task;
	if (task_thread_flag(c, TI_NEED_RESCHED))
		return;
	if (rq == this_rq()) {
		task_set_thread_flag(c, TI_NEED_RESCHED);
		set_preempt_need_resched();
		return;
	}
	unsigned long old = __atomic_fetch_or(&c->thread_flags, 1UL << TI_NEED_RESCHED, __ATOMIC_SEQ_CST);
	// A polling idle task sees the flag by itself; any other running task
	// is told by the reschedule interrupt.
	if (!(old & (1UL << THREAD_POLLING)))
		ipi_send_reschedule(static_cast<unsigned int>(rq->cpu));
}

void resched_on_cpu(int cpu)
{
	run_queue* rq = cpu_rq(cpu);
	unsigned long flags = runq_lock_irqsave(rq);
	if (rq->online || cpu == static_cast<int>(raw_smp_processor_id()))
		resched_running(rq);
	runq_unlock_irqrestore(rq, flags);
}

void check_wakeup_preempt(run_queue* rq, task_struct* p, int wake_flags)
{
	task_struct* c = rq->current_task;
	if (p->sched_class == c->sched_class)
		c->sched_class->wakeup_preempt(rq, p, wake_flags);
	else if (sched_class_above(p->sched_class, c->sched_class))
		resched_running(rq);
	// The running task stays queued with a reschedule pending: the next
	// clock update, in the switch, would charge it nothing new.
	if (task_on_rq_queued(c) && task_thread_flag(c, TI_NEED_RESCHED))
		rq->clock_flags |= RQCF_REQ_SKIP;
}

// --- Balance callbacks -------------------------------------------------------------------

static void balance_callbacks_call(run_queue* rq, balance_callback* head)
{
	while (head) {
		balance_callback* next = head->next;
		head->next = nullptr;
		head->func(rq);
		head = next;
	}
}

void balance_callbacks_run(run_queue* rq)
{
	balance_callback* head = rq->balance_callbacks;
	rq->balance_callbacks = nullptr;
	balance_callbacks_call(rq, head);
}

// --- The pick ----------------------------------------------------------------------------

[[noreturn]] static void no_class_picked()
{
	panic("scheduler: no class returned a task\n");
}

static task_struct* pick_next_task(run_queue* rq, task_struct* prev, void* cookie)
{
	rq->active_server = nullptr;

	// Fast path: every queued task is fair and prev was fair or idle.
	if ((prev->sched_class == &fair_class || prev->sched_class == &idle_class) &&
	    rq->nr_queued == rq->fair.nr_tasks) {
		task_struct* p = fair_pick_next_task(rq, prev, cookie);
		if (p != RETRY_TASK) {
			if (p)
				return p;
			p = idle_class.pick(rq);
			runq_put_prev_set_next(rq, prev, p);
			return p;
		}
	}

	// Balance pass, from prev's class down to (not including) idle.
	for (int rank = prev->sched_class->order; rank < SCHED_RANK_IDLE; rank++) {
		const scheduling_class* c = sched_class_order[rank];
		if (c && c->balance && c->balance(rq, prev, cookie))
			break;
	}

	for (const scheduling_class* c : sched_class_order) {
		if (!c)
			continue;
		if (c->pick_and_switch) {
			task_struct* p = c->pick_and_switch(rq, prev);
			if (p == RETRY_TASK)
				return pick_next_task(rq, prev, cookie);
			if (p)
				return p;
			continue;
		}
		task_struct* p = c->pick(rq);
		if (p) {
			runq_put_prev_set_next(rq, prev, p);
			return p;
		}
	}
	no_class_picked();
}

// --- The context switch --------------------------------------------------------------------

// The incoming side of a switch: prev has been switched away from.
static void finish_switch(task_struct* prev)
{
	run_queue* rq = this_rq();
	mm_struct* mm = rq->lazy_mm;
	task_struct* next = get_current();

	// The only nesting left at this point is the run-queue lock itself.
	static bool preempt_warned;
	if (preempt_count() != 1) {
		if (!preempt_warned) {
			preempt_warned = true;
			WARN(1, "corrupted preempt_count: %s/%d/0x%x\n", next->command_name, next->pid, preempt_word());
		}
		preempt_count_set(1);
	}
	rq->lazy_mm = nullptr;
	unsigned int prev_state = READ_ONCE(prev->state);

	// From this store on another CPU may run prev.
	smp_store_release(&prev->running_on_cpu, 0);

	balance_callbacks_run(rq);
	runq_unlock_irq(rq);

	if (next->flags & TF_PLUG_TIME_CACHED)
		next->flags &= ~TF_PLUG_TIME_CACHED;
	// Lazily borrowed address spaces arrive with user address spaces; a
	// kernel thread lends nothing today.
	(void)mm;

	if (prev_state == TASK_DEAD) {
		if (prev->sched_class->dead)
			prev->sched_class->dead(prev);
		task_stack_put(prev);
		task_visible_put(prev);
	}
}

void new_task_finish_switch(task_struct* prev)
{
	finish_switch(prev);
	// No child-tid address to write and no signals to recompute for a
	// kernel thread.
}

static void context_switch(run_queue* rq, task_struct* prev, task_struct* next)
{
	WRITE_ONCE(next->running_on_cpu, 1);
	pv_ops.cpu.start_context_switch(prev);

	// Address space: a kernel thread borrows the one in use; a user task
	// has its own loaded.
	if (!next->mm) {
		next->mm_in_use = prev->mm_in_use;
		if (!prev->mm)
			prev->mm_in_use = nullptr;
	} else {
		mm_load_irqs_off(prev->mm_in_use, next->mm, next);
		next->mm_in_use = next->mm;
		if (!prev->mm)
			prev->mm_in_use = nullptr;
	}

	membarrier_switch_mm(rq, next->mm);
	prev = switch_task_context(prev, next);
	finish_switch(prev);
}

// --- The scheduling entry ----------------------------------------------------------------------

enum : int {
	SM_IDLE = -1,
	SM_NONE = 0,
	SM_PREEMPT = 1,
};

static void schedule_core(int mode)
{
	run_queue* rq = this_rq();
	task_struct* prev = rq->current_task;

	if (*end_of_stack(prev) != STACK_END_MAGIC)
		panic("corrupted stack end detected inside scheduler\n");
	if (preempt_count()) {
		report_schedule_while_atomic(prev, static_cast<unsigned int>(preempt_count()));
		preempt_count_set(0);
	}

	local_irq_disable();
	rcu_note_context_switch(mode == SM_PREEMPT);

	runq_lock(rq);
	rq->clock_flags <<= 1;
	runq_update_clock(rq);
	rq->clock_flags = RQCF_UPDATED;

	unsigned long* switch_counter = &prev->involuntary_switches;
	unsigned int s = READ_ONCE(prev->state);
	task_struct* next;

	if (mode == SM_IDLE && rq->nr_queued == 0) {
		next = prev;
		goto picked;
	}
	if (mode == SM_NONE && s) {
		if (signal_pending_state(s, prev)) {
			WRITE_ONCE(prev->state, TASK_RUNNING);
		} else {
			prev->contributes_to_load = (s & (TASK_UNINTERRUPTIBLE | TASK_NOLOAD | TASK_FROZEN)) ==
						    TASK_UNINTERRUPTIBLE;
			int flags = DEQUEUE_SLEEP | DEQUEUE_NOCLOCK;
			if (s & TASK_SPECIAL)
				flags |= DEQUEUE_SPECIAL;
			if (runq_dequeue(rq, prev, flags)) {
				if (prev->contributes_to_load)
					rq->uninterruptible_count++;
				if (prev->io_waiting)
					__atomic_fetch_add(&rq->iowait_count, 1, __ATOMIC_RELAXED);
				WRITE_ONCE(prev->queue_state, TASK_NOT_QUEUED);
			}
		}
		switch_counter = &prev->voluntary_switches;
	}
	next = pick_next_task(rq, prev, nullptr);

picked:
	task_clear_thread_flag(prev, TI_NEED_RESCHED);
	clear_preempt_need_resched();

	if (next == prev) {
		balance_callbacks_run(rq);
		runq_unlock_irq(rq);
		return;
	}
	rq->switch_count++;
	WRITE_ONCE(rq->current_task, next);
	++*switch_counter;
	migrate_disable_switch(rq, prev);
	context_switch(rq, prev, next);
}

void schedule()
{
	task_struct* t = get_current();
	// A workqueue worker that blocks lets its pool wake another one.
	bool worker = t->flags & TF_WQ_WORKER;
	if (worker && READ_ONCE(t->state) != TASK_RUNNING)
		wq_worker_blocking(t);
	do {
		schedule_core(SM_NONE);
	} while (task_thread_flag(t, TI_NEED_RESCHED));
	if (worker)
		wq_worker_woke(t);
}

void schedule_preempt_wrap() { schedule(); }

// The interrupt exit of a preemptible hypervisor call: the one involuntary
// switch in kernel mode.
void schedule_from_irq_return()
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		local_irq_enable();
		schedule_core(SM_PREEMPT);
		local_irq_disable();
	} while (need_resched());
}

// The sleeps of priority-inheritance waiters: the worker-sleeping hook and
// the plug flush of schedule() (both arrive with their subsystems) run
// before the waiter is queued, not while it is.
void pi_lock_pre_schedule() {}

void pi_lock_schedule()
{
	do {
		schedule_core(SM_NONE);
	} while (need_resched());
}

void pi_lock_post_schedule() {}

void schedule_from_idle()
{
	WARN_ON_ONCE(READ_ONCE(get_current()->state) != TASK_RUNNING);
	do {
		schedule_core(SM_IDLE);
	} while (need_resched());
}

int __cond_resched()
{
	if (preempt_word() == 0 && !irqs_disabled()) {
		do {
			schedule_core(SM_PREEMPT);
		} while (need_resched());
		return 1;
	}
	rcu_all_qs();
	return 0;
}

void cond_resched() { (void)__cond_resched(); }

int __cond_resched_lock(spinlock_t* lock)
{
	// The lock's own level is the only nesting allowed here.
	if (preempt_count() != 1)
		return 0;
	spin_unlock(lock);
	if (!__cond_resched())
		cpu_relax();
	spin_lock(lock);
	return 1;
}

void task_final_schedule()
{
	task_struct* t = get_current();
	unsigned long flags;
	spin_lock_irqsave(&t->wake_lock, flags);
	WRITE_ONCE(t->state, TASK_DEAD);
	t->flags |= TF_NOFREEZE;
	spin_unlock_irqrestore(&t->wake_lock, flags);
	schedule_core(SM_NONE);
	BUG();
	for (;;)
		cpu_relax();
}

} // namespace tarvo
