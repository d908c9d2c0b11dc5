// A CPU taken offline leaves nothing behind: its timers, high-resolution
// timers, tasklets and RCU callbacks are taken over by a CPU that stays and
// run there (timers no earlier than they were due); items of its worker
// pools still run; once it is back, timers and items asked for it run on it
// again.
#include <tarvo/completion.h>
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/gfp.h>
#include <tarvo/hrtimer.h>
#include <tarvo/interrupt.h>
#include <tarvo/jiffies.h>
#include <tarvo/mmzone.h>
#include <tarvo/percpu.h>
#include <tarvo/percpu_counter.h>
#include <tarvo/rcupdate.h>
#include <tarvo/smp.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>
#include <tarvo/workqueue.h>

#include "ktest.h"

using namespace tarvo;

namespace {

constexpr unsigned int VICTIM = 2;
constexpr int NOT_RUN = -1;

bool victim_usable()
{
	if (nr_cpu_ids <= VICTIM || !cpumask_test_cpu(VICTIM, cpu_online_mask)) {
		pr_info("cpu dead: needs CPU %u online\n", VICTIM);
		return false;
	}
	return true;
}

// Where and when something ran.
struct run_note {
	int cpu = NOT_RUN;
	u64 at_ns = 0;
	unsigned long at_jiffies = 0;
	completion done;
	void reset()
	{
		cpu = NOT_RUN;
		at_ns = 0;
		at_jiffies = 0;
		init_completion(&done);
	}
	void record()
	{
		at_ns = ktime_get_ns();
		at_jiffies = jiffies;
		WRITE_ONCE(cpu, static_cast<int>(smp_processor_id()));
		complete(&done);
	}
	bool wait() { return wait_for_completion_timeout(&done, 5 * HZ) != 0; }
};

// --- Timers ---------------------------------------------------------------------------

struct wheel_probe {
	timer_list timer;
	run_note note;
};
wheel_probe wheel;

void wheel_fn(timer_list* t)
{
	entry_of(t, wheel_probe, timer)->note.record();
}

struct hr_probe {
	hrtimer timer;
	ktime_t due;
	run_note note;
};
hr_probe hr;

hrtimer_restart hr_fn(hrtimer* t)
{
	entry_of(t, hr_probe, timer)->note.record();
	return HRTIMER_NORESTART;
}

// On the victim, in its call handler: the timer is queued there.
void hr_arm_here(void*)
{
	hrtimer_start(&hr.timer, hr.due, HRTIMER_MODE_ABS);
}

// --- Tasklets -------------------------------------------------------------------------

struct tasklet_probe {
	tasklet t;
	run_note note;
};
tasklet_probe tl;

void tasklet_fn(tasklet* t)
{
	entry_of(t, tasklet_probe, t)->note.record();
}

void tasklet_queue_here(void*)
{
	tasklet_schedule(&tl.t);
}

// --- RCU ------------------------------------------------------------------------------

constexpr int RCU_CBS = 64;
struct rcu_probe {
	rcu_callback heads[RCU_CBS];
	int runs;
	int runs_on_victim;
};
rcu_probe rcu;

void rcu_cb(rcu_callback*)
{
	__atomic_fetch_add(&rcu.runs, 1, __ATOMIC_RELAXED);
	if (smp_processor_id() == VICTIM)
		__atomic_fetch_add(&rcu.runs_on_victim, 1, __ATOMIC_RELAXED);
}

void rcu_queue_here(void*)
{
	for (rcu_callback& head : rcu.heads)
		call_rcu(&head, rcu_cb);
}

// --- Work items -----------------------------------------------------------------------

struct work_probe {
	work_item work;
	delayed_work delayed;
	completion release;
	run_note started;
	run_note note;
	run_note delayed_note;
};
work_probe wq;

void blocking_work_fn(work_item* w)
{
	work_probe* p = entry_of(w, work_probe, work);
	p->started.record();
	wait_for_completion(&p->release);
	p->note.record();
}

void delayed_work_fn(work_item* w)
{
	entry_of(to_delayed_work(w), work_probe, delayed)->delayed_note.record();
}

void plain_work_fn(work_item* w)
{
	entry_of(w, work_probe, work)->note.record();
}

} // namespace

// Timers of both kinds armed on the victim, a tasklet and RCU callbacks
// queued there: after it went, each runs elsewhere, timers not early.
KTEST(cpu_dead_takeover)
{
	if (!victim_usable())
		return;
	wheel.note.reset();
	hr.note.reset();
	tl.note.reset();
	rcu = {};

	timer_setup(&wheel.timer, wheel_fn, 0);
	unsigned long wheel_due = jiffies + HZ / 2;
	wheel.timer.expires = wheel_due;
	add_timer_on(&wheel.timer, static_cast<int>(VICTIM));

	hrtimer_init(&hr.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hr.timer.function = hr_fn;
	hr.due = ktime_get() + 300 * NSEC_PER_MSEC;
	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), hr_arm_here, nullptr, 1) == 0);

	// Held back (disabled) so that it is still queued when the CPU goes.
	tasklet_setup(&tl.t, tasklet_fn);
	tasklet_disable(&tl.t);
	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), tasklet_queue_here, nullptr, 1) == 0);

	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), rcu_queue_here, nullptr, 1) == 0);

	KEXPECT(remove_cpu(VICTIM) == 0);
	KEXPECT(!cpumask_test_cpu(VICTIM, cpu_online_mask));
	KEXPECT(cpuhp_state_of(VICTIM) == CPUHP_OFFLINE);

	tasklet_enable(&tl.t);
	KEXPECT(tl.note.wait());
	KEXPECT(tl.note.cpu != NOT_RUN && tl.note.cpu != static_cast<int>(VICTIM));

	KEXPECT(wheel.note.wait());
	KEXPECT(wheel.note.cpu != NOT_RUN && wheel.note.cpu != static_cast<int>(VICTIM));
	KEXPECT(time_after_eq(wheel.note.at_jiffies, wheel_due));

	KEXPECT(hr.note.wait());
	KEXPECT(hr.note.cpu != NOT_RUN && hr.note.cpu != static_cast<int>(VICTIM));
	KEXPECT(hr.note.at_ns >= static_cast<u64>(hr.due));

	rcu_barrier();
	KEXPECT(READ_ONCE(rcu.runs) == RCU_CBS);
	pr_info("cpu dead: timers ran on CPUs %d and %d, tasklet on %d, %d of %d RCU callbacks on the dead CPU\n",
		wheel.note.cpu, hr.note.cpu, tl.note.cpu, rcu.runs_on_victim, RCU_CBS);

	KEXPECT(add_cpu(VICTIM) == 0);
	KEXPECT(cpumask_test_cpu(VICTIM, cpu_online_mask));

	// Back: timers asked for it run on it.
	wheel.note.reset();
	wheel.timer.expires = jiffies + HZ / 10;
	add_timer_on(&wheel.timer, static_cast<int>(VICTIM));
	KEXPECT(wheel.note.wait());
	KEXPECT(wheel.note.cpu == static_cast<int>(VICTIM));

	hr.note.reset();
	hr.due = ktime_get() + 50 * NSEC_PER_MSEC;
	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), hr_arm_here, nullptr, 1) == 0);
	KEXPECT(hr.note.wait());
	KEXPECT(hr.note.cpu == static_cast<int>(VICTIM));

	tl.note.reset();
	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), tasklet_queue_here, nullptr, 1) == 0);
	KEXPECT(tl.note.wait());
	KEXPECT(tl.note.cpu == static_cast<int>(VICTIM));
	tasklet_kill(&tl.t);
}

// Items of the victim's worker pool: one running (blocked) while the CPU
// goes, one queued behind it, one delayed; all finish elsewhere. Back
// online, an item for the CPU runs on it.
KTEST(cpu_dead_workqueue)
{
	if (!victim_usable())
		return;
	wq.started.reset();
	wq.note.reset();
	wq.delayed_note.reset();
	init_completion(&wq.release);

	INIT_WORK(&wq.work, blocking_work_fn);
	INIT_DELAYED_WORK(&wq.delayed, delayed_work_fn);
	KEXPECT(queue_work_on(static_cast<int>(VICTIM), system_wq, &wq.work));
	KEXPECT(wq.started.wait());
	KEXPECT(wq.started.cpu == static_cast<int>(VICTIM));
	unsigned long delayed_due = jiffies + HZ / 5;
	KEXPECT(queue_delayed_work_on(static_cast<int>(VICTIM), system_wq, &wq.delayed, HZ / 5));

	KEXPECT(remove_cpu(VICTIM) == 0);
	complete(&wq.release);
	KEXPECT(wq.note.wait());
	KEXPECT(wq.note.cpu != NOT_RUN && wq.note.cpu != static_cast<int>(VICTIM));
	KEXPECT(wq.delayed_note.wait());
	KEXPECT(wq.delayed_note.cpu != NOT_RUN && wq.delayed_note.cpu != static_cast<int>(VICTIM));
	KEXPECT(time_after_eq(wq.delayed_note.at_jiffies, delayed_due));
	(void)flush_work(&wq.work);

	KEXPECT(add_cpu(VICTIM) == 0);
	wq.note.reset();
	INIT_WORK(&wq.work, plain_work_fn);
	KEXPECT(queue_work_on(static_cast<int>(VICTIM), system_wq, &wq.work));
	KEXPECT(wq.note.wait());
	KEXPECT(wq.note.cpu == static_cast<int>(VICTIM));
	(void)flush_work(&wq.work);
}

namespace {

// Self-re-arming timers of both kinds, started on the victim: they keep
// firing wherever they were moved.
struct ticker_probe {
	timer_list wheel;
	hrtimer hr;
	int wheel_fires;
	int hr_fires;
	bool stop;
};
ticker_probe ticker;

void ticker_wheel_fn(timer_list* t)
{
	WRITE_ONCE(ticker.wheel_fires, ticker.wheel_fires + 1);
	if (!READ_ONCE(ticker.stop))
		(void)mod_timer(t, jiffies + 1);
}

hrtimer_restart ticker_hr_fn(hrtimer* t)
{
	WRITE_ONCE(ticker.hr_fires, ticker.hr_fires + 1);
	if (READ_ONCE(ticker.stop))
		return HRTIMER_NORESTART;
	(void)hrtimer_forward_now(t, NSEC_PER_MSEC);
	return HRTIMER_RESTART;
}

void ticker_start_here(void*)
{
	hrtimer_start(&ticker.hr, ktime_get() + NSEC_PER_MSEC, HRTIMER_MODE_ABS);
}

} // namespace

// CPUs 1 to 3 go down and up in turn while two tickers run and fresh timers
// of both kinds are armed on the CPU going each round: none is lost.
KTEST(cpu_dead_loop)
{
	if (nr_cpu_ids < 4 || cpumask_weight(cpu_online_mask) < 4) {
		pr_info("cpu dead: needs 4 CPUs online\n");
		return;
	}
	ticker = {};
	timer_setup(&ticker.wheel, ticker_wheel_fn, 0);
	ticker.wheel.expires = jiffies + 1;
	add_timer_on(&ticker.wheel, static_cast<int>(VICTIM));
	hrtimer_init(&ticker.hr, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ticker.hr.function = ticker_hr_fn;
	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), ticker_start_here, nullptr, 1) == 0);

	constexpr int rounds = 12;
	int stalled = 0;
	for (int i = 0; i < rounds; i++) {
		unsigned int cpu = 1 + static_cast<unsigned int>(i) % 3;
		int wheel_before = READ_ONCE(ticker.wheel_fires);
		int hr_before = READ_ONCE(ticker.hr_fires);
		wheel.note.reset();
		timer_setup(&wheel.timer, wheel_fn, 0);
		wheel.timer.expires = jiffies + HZ / 20;
		add_timer_on(&wheel.timer, static_cast<int>(cpu));
		hr.note.reset();
		hrtimer_init(&hr.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		hr.timer.function = hr_fn;
		hr.due = ktime_get() + 50 * NSEC_PER_MSEC;
		KEXPECT(smp_call_function_single(static_cast<int>(cpu), hr_arm_here, nullptr, 1) == 0);
		KEXPECT(remove_cpu(cpu) == 0);
		KEXPECT(wheel.note.wait());
		KEXPECT(hr.note.wait());
		KEXPECT(add_cpu(cpu) == 0);
		if (READ_ONCE(ticker.wheel_fires) == wheel_before || READ_ONCE(ticker.hr_fires) == hr_before)
			stalled++;
	}
	KEXPECT(stalled == 0);
	WRITE_ONCE(ticker.stop, true);
	(void)hrtimer_cancel(&ticker.hr);
	(void)timer_delete_sync(&ticker.wheel);
	pr_info("cpu dead: %d rounds, tickers fired %d and %d times\n", rounds, ticker.wheel_fires, ticker.hr_fires);
}

namespace {

// What the victim keeps for itself: a per-CPU counter's slot and the pages
// on its per-CPU lists.
percpu_counter counter;

void count_here(void*)
{
	percpu_counter_add(&counter, 5);
}

void page_cycle_here(void*)
{
	page* p = alloc_pages(GFP_ATOMIC, 0);
	if (p)
		__free_pages(p, 0);
}

int pcp_pages_of(unsigned int cpu)
{
	int n = 0;
	for_each_populated_zone(z) {
		if (z->pageset)
			n += READ_ONCE(per_cpu_ptr(z->pageset, cpu)->count);
	}
	return n;
}

} // namespace

// Once the victim is dead, its counter slot is in the total and its
// per-CPU pages are back in the buddy lists.
KTEST(cpu_dead_leftovers)
{
	if (!victim_usable())
		return;
	KEXPECT(percpu_counter_init(&counter, 0, GFP_KERNEL) == 0);
	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), count_here, nullptr, 1) == 0);
	KEXPECT(percpu_counter_read(&counter) == 0);
	KEXPECT(smp_call_function_single(static_cast<int>(VICTIM), page_cycle_here, nullptr, 1) == 0);
	int pages_before = pcp_pages_of(VICTIM);

	KEXPECT(remove_cpu(VICTIM) == 0);
	KEXPECT(percpu_counter_read(&counter) == 5);
	KEXPECT(percpu_counter_sum(&counter) == 5);
	KEXPECT(pcp_pages_of(VICTIM) == 0);
	pr_info("cpu dead: %d per-CPU pages of the dead CPU drained\n", pages_before);
	KEXPECT(add_cpu(VICTIM) == 0);
	percpu_counter_destroy(&counter);
}
