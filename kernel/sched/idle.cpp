// The idle class and the idle loop.
//
// The idle task is never queued: it is picked when every other class is
// empty. It polls its reschedule flag (THREAD_POLLING set) except while it
// enters a low-power state, so a waker that sets the flag of a polling
// idle task needs no interrupt. The order clear-polling-then-test on this
// side and set-flag-then-test-polling on the waker's side loses no wake-up.
//
// There is no CPU-idle framework yet: a low-power state is the
// architecture's default idle routine (HLT, or MWAIT on the flag word).
#include <asm/dumpstack.h>
#include <asm/idle.h>
#include <asm/processor.h>
#include <tarvo/bug.h>
#include <tarvo/context_tracking.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/irqflags.h>
#include <tarvo/printk.h>

#include <tarvo/smp.h>

#include "sched.h"

namespace tarvo {

// While positive, every CPU polls instead of halting.
static int idle_force_poll;

void idle_force_poll_ctrl(bool enable)
{
	if (enable) {
		idle_force_poll++;
		return;
	}
	idle_force_poll--;
	WARN_ON_ONCE(idle_force_poll < 0);
}

// --- The class -------------------------------------------------------------------------

static int idle_select_cpu(task_struct* p, int, int) { return task_cpu(p); }

static int idle_balance(run_queue*, task_struct*, void*)
{
	WARN_ON_ONCE(1);
	return 1;
}

static task_struct* idle_pick(run_queue* rq) { return rq->idle_task; }

// The coming idle time is spare capacity only if the CPU was not fully
// busy; otherwise the load-tracking clock drops it.
void idle_pelt_update(run_queue* rq)
{
	u64 busy = static_cast<u64>(rq->fair.track.util_acc) + rq->rt_track.util_acc + rq->dl_track.util_acc;
	constexpr u64 FULLY_BUSY = (static_cast<u64>(PELT_MIN_DIVIDER) << 10) - PELT_MAX_SUM;
	if (busy >= FULLY_BUSY)
		rq->pelt_lost_idle += rq->task_clock - rq->pelt_clock;
	rq->pelt_clock = rq->task_clock;
	rq->clock_at_idle = rq->clock;
	smp_wmb();
	rq->pelt_clock_at_idle = rq->pelt_clock - rq->pelt_lost_idle;
}

static void idle_set_next(run_queue* rq, task_struct* p, bool)
{
	p->fair.run_start = rq->task_clock;
	idle_pelt_update(rq);
}

// Idle time is charged to a deferred fair server once that server exists.
static void idle_put_prev(run_queue*, task_struct*, task_struct*) {}

static void idle_wakeup_preempt(run_queue* rq, task_struct*, int) { resched_running(rq); }

static bool idle_dequeue(run_queue* rq, task_struct*, int)
{
	runq_unlock_irq(rq);
	pr_err("bad: scheduling from the idle thread!\n");
	dump_stack();
	local_irq_disable();
	runq_lock(rq);
	return true;
}

static void idle_tick(run_queue*, task_struct*, int) {}
static void idle_update_current(run_queue*) {}

static void idle_prio_changed(run_queue*, task_struct*, int) { BUG(); }
static void idle_switched_to(run_queue*, task_struct*) { BUG(); }

const scheduling_class idle_class = {
	.enqueue = nullptr,
	.dequeue = idle_dequeue,
	.yield_current = nullptr,
	.yield_to_task = nullptr,
	.wakeup_preempt = idle_wakeup_preempt,
	.balance = idle_balance,
	.pick = idle_pick,
	.pick_and_switch = nullptr,
	.put_prev = idle_put_prev,
	.set_next = idle_set_next,
	.select_cpu = idle_select_cpu,
	.migrate = nullptr,
	.woken = nullptr,
	.set_affinity = set_affinity_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.find_lock_target = nullptr,
	.tick = idle_tick,
	.fork = nullptr,
	.dead = nullptr,
	.switching_to = nullptr,
	.switched_from = nullptr,
	.switched_to = idle_switched_to,
	.reweight = nullptr,
	.prio_changed = idle_prio_changed,
	.rr_interval = nullptr,
	.update_current = idle_update_current,
	.order = SCHED_RANK_IDLE,
};

// --- The loop ------------------------------------------------------------------------------

void schedule_from_idle();

static void idle_poll()
{
	local_irq_enable();
	while (!need_resched() && READ_ONCE(idle_force_poll) > 0)
		cpu_relax();
}

// Halts until an interrupt unless a reschedule is already pending; the
// routine returns with interrupts off, the wrapper turns them on.
static void idle_default_call(task_struct* t)
{
	task_clear_thread_flag(t, THREAD_POLLING);
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	arch_cpu_idle();
	local_irq_enable();
}

static void idle_loop_pass()
{
	task_struct* t = get_current();
	unsigned int cpu = raw_smp_processor_id();
	task_set_thread_flag(t, THREAD_POLLING);
	while (!need_resched()) {
		local_irq_disable();
		if (!cpumask_test_cpu(cpu, cpu_online_mask))
			cpu_idle_dead();
		idle_enter_prepare();
		// RCU need not wait for an idle CPU: interrupts that reach
		// it make RCU watch while they run.
		ct_idle_enter();
		if (READ_ONCE(idle_force_poll) > 0)
			idle_poll();
		else
			idle_default_call(t);
		ct_idle_exit();
		task_set_thread_flag(t, THREAD_POLLING);
		if (WARN_ON_ONCE(irqs_disabled()))
			local_irq_enable();
	}
	set_preempt_need_resched();
	task_clear_thread_flag(t, THREAD_POLLING);
	// A polling CPU is sent no call interrupt: its calls and wake-ups
	// wait on its queue for this.
	cpu_call_flush_pending();
	schedule_from_idle();
}

void cpu_idle_entry(int)
{
	get_current()->flags |= TF_IDLE;
	for (;;)
		idle_loop_pass();
}

} // namespace tarvo
