// The load average. Each CPU folds the change of its active count
// (runnable plus uninterruptibly sleeping tasks) into one global sum at
// most once per sampling period, from its own tick; the CPU that advances
// jiffies then damps the three averages towards that sum, ten jiffies
// later so that every CPU has folded first.
#include <tarvo/jiffies.h>
#include <tarvo/loadavg.h>
#include <asm/percpu.h>

#include "sched.h"

namespace tarvo {

constexpr unsigned long LOADAVG_PERIOD = 5 * HZ + 1;
constexpr unsigned long LOADAVG_SLACK = 10;
// exp(-5 s / 1 min), exp(-5 s / 5 min), exp(-5 s / 15 min) out of 2048.
constexpr unsigned long LOADAVG_DECAY[3] = {1884, 2014, 2037};

unsigned long avenrun[3];

static long loadavg_tasks; // atomic: the sum of every CPU's folded count
static unsigned long loadavg_next_update = INITIAL_JIFFIES + LOADAVG_PERIOD;

// What each CPU folded last and when it folds next; touched only by
// that CPU's tick under its run-queue lock.
struct loadavg_cpu {
	long active;
	unsigned long next_update;
	bool started;
};
DEFINE_PER_CPU(loadavg_cpu, loadavg_cpus);

void loadavg_get(unsigned long loads[3], unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

// The change of the run queue's active count since the last fold; adjust
// leaves out the current task (a CPU going off-line).
static long loadavg_fold_active(run_queue* rq, loadavg_cpu* lc, long adjust)
{
	long active = long(rq->nr_queued) - long(rq->fair.nr_delayed) - adjust + long(rq->uninterruptible_count);
	long delta = active - lc->active;
	lc->active = active;
	return delta;
}

void loadavg_tick(run_queue* rq)
{
	loadavg_cpu* lc = &per_cpu(loadavg_cpus, unsigned(rq->cpu));
	unsigned long now = READ_ONCE(jiffies);
	if (!lc->started) {
		lc->next_update = READ_ONCE(loadavg_next_update);
		lc->started = true;
	}
	if (time_before(now, lc->next_update))
		return;
	if (long delta = loadavg_fold_active(rq, lc, 0))
		__atomic_add_fetch(&loadavg_tasks, delta, __ATOMIC_RELAXED);
	// A CPU that missed periods (idle without ticks) catches up to the next
	// one still ahead.
	do
		lc->next_update += LOADAVG_PERIOD;
	while (!time_before(now, lc->next_update));
}

// A CPU coming up folds from the next global period on.
void loadavg_cpu_starting(run_queue* rq)
{
	loadavg_cpu* lc = &per_cpu(loadavg_cpus, unsigned(rq->cpu));
	lc->next_update = READ_ONCE(loadavg_next_update);
	lc->started = true;
}

// A dead CPU's share leaves the sum; its last task (the one that took it
// down) is not counted.
void loadavg_migrate(run_queue* rq)
{
	loadavg_cpu* lc = &per_cpu(loadavg_cpus, unsigned(rq->cpu));
	if (long delta = loadavg_fold_active(rq, lc, 1))
		__atomic_add_fetch(&loadavg_tasks, delta, __ATOMIC_RELAXED);
}

// Rises are rounded up and falls down, so a steady input is reached exactly.
static unsigned long loadavg_damp(unsigned long old, unsigned long decay, unsigned long active)
{
	unsigned long next = old * decay + active * (LOADAVG_ONE - decay);
	if (active >= old)
		next += LOADAVG_ONE - 1;
	return next >> LOADAVG_SHIFT;
}

void loadavg_update_global()
{
	unsigned long next = READ_ONCE(loadavg_next_update);
	if (time_before(READ_ONCE(jiffies), next + LOADAVG_SLACK))
		return;
	long tasks = __atomic_load_n(&loadavg_tasks, __ATOMIC_RELAXED);
	unsigned long active = tasks > 0 ? static_cast<unsigned long>(tasks) * LOADAVG_ONE : 0;
	for (int i = 0; i < 3; i++)
		WRITE_ONCE(avenrun[i], loadavg_damp(avenrun[i], LOADAVG_DECAY[i], active));
	WRITE_ONCE(loadavg_next_update, next + LOADAVG_PERIOD);
}

} // namespace tarvo
