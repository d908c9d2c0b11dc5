// Spreading fair tasks over CPUs, on described run queues: which CPU a
// woken or new task is given, and which CPU a balance pass pulls from and
// how many tasks. Moves themselves are the core's; here they are recorded.
#include <gtest/gtest.h>

#include <tarvo/cpu.h>
#include <tarvo/interrupt.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/sched_topology.h>

#include "tarvo_host.h"

#include "kernel/sched/sched.h"

namespace tarvo {

run_queue placement_rqs[8];
cpumask __cpu_active_mask;

void double_runq_lock(run_queue*, run_queue*) {}
void double_runq_unlock(run_queue*, run_queue*) {}
void runq_activate(run_queue*, task_struct*, int) {}
void runq_deactivate(run_queue*, task_struct*, int) {}
void task_set_cpu(task_struct* p, int cpu) { p->cpu = static_cast<unsigned int>(cpu); }
void softirq_raise_irqoff(unsigned int) {}
void softirq_register_handler(unsigned int, softirq_handler_t) {}
// The balance pass itself is not run here: no CPU has published domains.
sched_domain* cpu_domain(int) { return nullptr; }

namespace {

constexpr unsigned int kCpus = 4;

task_struct idle_tasks[kCpus];
task_struct busy_task;

// One CPU's state as placement reads it.
enum class cpu_is { idle, busy, idle_only, waking };

void describe(const cpu_is (&cpus)[kCpus])
{
	nr_cpu_ids = kCpus;
	cpumask_clear(&__cpu_active_mask);
	for (unsigned int c = 0; c < kCpus; c++) {
		cpumask_set_cpu(c, &__cpu_active_mask);
		run_queue* rq = cpu_rq(static_cast<int>(c));
		idle_tasks[c].flags = TF_IDLE;
		rq->cpu = static_cast<int>(c);
		rq->current_task = cpus[c] == cpu_is::busy ? &busy_task : &idle_tasks[c];
		rq->nr_queued = cpus[c] == cpu_is::busy || cpus[c] == cpu_is::idle_only ? 1 : 0;
		rq->fair.nr_idle_tasks = cpus[c] == cpu_is::idle_only ? 1 : 0;
		rq->wakelist_pending = cpus[c] == cpu_is::waking ? 1 : 0;
	}
}

cpumask all_cpus()
{
	cpumask m;
	cpumask_clear(&m);
	for (unsigned int c = 0; c < kCpus; c++)
		cpumask_set_cpu(c, &m);
	return m;
}

TEST(FairPlacement, WokenAndNewTasksGoWhereTheyWaitLeast)
{
	using enum cpu_is;
	struct row {
		const char* what;
		cpu_is cpus[kCpus];
		int prev;
		int recent;
		int wake_flags;
		int expect;
	};
	const row rows[] = {
		{ "previous CPU idle", { busy, idle, idle, busy }, 2, -1, WF_TTWU, 2 },
		{ "previous only runs idle-policy tasks", { busy, idle, idle_only, busy }, 2, -1, WF_TTWU, 2 },
		{ "the CPU it last left is idle", { busy, idle, busy, idle }, 2, 3, WF_TTWU, 3 },
		{ "first idle CPU after the previous", { idle, busy, busy, busy }, 2, -1, WF_TTWU, 0 },
		{ "a CPU with a wake-up on its way is not idle", { waking, busy, busy, idle }, 1, -1, WF_TTWU, 3 },
		{ "nothing idle: the previous CPU", { busy, busy, busy, busy }, 1, -1, WF_TTWU, 1 },
		{ "asked for the waker's CPU", { busy, idle, idle, idle }, 2, -1, WF_TTWU | WF_CURRENT_CPU, 0 },
		{ "new task: first idle CPU from here", { busy, busy, idle, idle }, 0, -1, WF_FORK, 2 },
		{ "new task: idle-only CPU first", { busy, idle, idle_only, idle }, 0, -1, WF_FORK, 2 },
	};
	tarvo_host::set_current_cpu(0);
	cpumask allowed = all_cpus();
	for (const row& r : rows) {
		describe(r.cpus);
		task_struct p = {};
		p.effective_cpus = &allowed;
		p.allowed_cpu_count = kCpus;
		p.recent_cpu = r.recent;
		EXPECT_EQ(fair_select_task_rq(&p, r.prev, r.wake_flags), r.expect) << r.what;
	}
}

TEST(FairPlacement, OnlyAllowedCpusAreChosen)
{
	using enum cpu_is;
	describe({ busy, idle, busy, idle });
	cpumask only_two;
	cpumask_clear(&only_two);
	cpumask_set_cpu(2, &only_two);
	task_struct p = {};
	p.effective_cpus = &only_two;
	p.allowed_cpu_count = 1;
	p.recent_cpu = -1;
	EXPECT_EQ(fair_select_task_rq(&p, 2, WF_TTWU), 2);
	EXPECT_EQ(fair_select_task_rq(&p, 0, WF_FORK), 2);
}

unsigned int table_running(unsigned int cpu, const void* ctx) { return static_cast<const unsigned int*>(ctx)[cpu]; }

TEST(FairBalance, PullsHalfTheDifferenceFromTheBusiest)
{
	struct row {
		unsigned int running[kCpus];
		int this_cpu;
		int busiest;
		unsigned int count;
	};
	const row rows[] = {
		{ { 16, 0, 0, 0 }, 1, 0, 8 },  // the 16-task hog, first pull
		{ { 8, 8, 0, 0 }, 2, 0, 4 },   // ties keep the first busiest
		{ { 4, 4, 4, 4 }, 0, -1, 0 },  // even: nothing
		{ { 5, 4, 4, 3 }, 3, 0, 1 },   // two more: one moves
		{ { 5, 4, 4, 4 }, 3, -1, 0 },  // one more: moving only swaps roles
		{ { 0, 1, 0, 0 }, 0, -1, 0 },  // a single task stays where it runs
		{ { 2, 0, 0, 0 }, 0, -1, 0 },  // the busiest itself does not pull
	};
	cpumask span = all_cpus();
	for (const row& r : rows) {
		balance_view view = { table_running, r.running };
		unsigned int count = 0;
		EXPECT_EQ(balance_pick_busiest(&view, &span, r.this_cpu, &count), r.busiest);
		if (r.busiest >= 0) {
			EXPECT_EQ(count, r.count);
		}
	}
}

// Passes by the CPUs in turn over the hog's 16 tasks end with an even
// spread: four on each.
TEST(FairBalance, RepeatedPassesSpreadTheHogEvenly)
{
	unsigned int running[kCpus] = { 16, 0, 0, 0 };
	cpumask span = all_cpus();
	balance_view view = { table_running, running };
	for (int pass = 0; pass < 8; pass++) {
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			unsigned int count = 0;
			int busiest = balance_pick_busiest(&view, &span, static_cast<int>(cpu), &count);
			if (busiest < 0)
				continue;
			running[busiest] -= count;
			running[cpu] += count;
		}
	}
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		EXPECT_EQ(running[cpu], 4u) << cpu;
}

// Two cores of two threads: levels SMT {pair} and MC {0-3}.
const cpumask* pair_mask(unsigned int cpu)
{
	static cpumask masks[kCpus];
	masks[cpu] = cpumask{};
	cpumask_set_cpu(cpu & ~1u, &masks[cpu]);
	cpumask_set_cpu(cpu | 1u, &masks[cpu]);
	return &masks[cpu];
}
const cpumask* all_mask(unsigned int) { return cpu_possible_mask; }
int smt_flags() { return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC; }
int llc_flags() { return SD_SHARE_LLC; }
const sched_domain_topology_level two_by_two[] = {
	{pair_mask, smt_flags, 0, "SMT"},
	{all_mask, llc_flags, 0, "MC"},
	{},
};

// Each level pulls only from outside this CPU's own group, and only when
// that group is busier by the level's imbalance percentage.
TEST(FairBalance, DomainLevelsPullFromTheBusiestOtherGroup)
{
	nr_cpu_ids = kCpus;
	cpumask all = all_cpus();
	domain_set* set = nullptr;
	ASSERT_EQ(domains_build(&all, two_by_two, -1, &set), 0);
	struct row {
		unsigned int running[kCpus];
		int this_cpu;
		int level; // 0 SMT, 1 MC
		int busiest;
		unsigned int count;
	};
	const row rows[] = {
		{ { 16, 0, 0, 0 }, 1, 0, 0, 8 }, // the sibling pulls half
		{ { 16, 0, 0, 0 }, 2, 0, -1, 0 }, // CPU 2's sibling is idle: nothing at SMT
		{ { 16, 0, 0, 0 }, 2, 1, 0, 8 },  // the other core's busiest CPU
		{ { 3, 3, 2, 0 }, 3, 1, 0, 1 },	  // 3 per CPU against 1 per CPU: the first busiest
		{ { 2, 2, 2, 2 }, 1, 1, -1, 0 },  // balanced groups
		{ { 3, 0, 2, 1 }, 2, 1, -1, 0 },  // 1.5 against 1.5 per CPU: within the margin
	};
	for (const row& r : rows) {
		balance_view view = { table_running, r.running };
		const sched_domain* sd = set->base[r.this_cpu];
		if (r.level)
			sd = sd->parent;
		unsigned int count = 0;
		EXPECT_EQ(balance_pick_in_domain(&view, sd, r.this_cpu, &count), r.busiest) << r.this_cpu << " " << r.level;
		if (r.busiest >= 0) {
			EXPECT_EQ(count, r.count);
		}
	}
	domains_free(set);
}

// The interval in ticks: the level's interval in ms, times the busy factor
// less one tick while busy, within [1, the largest].
TEST(FairBalance, LevelIntervalsStretchWhileBusy)
{
	sched_domain sd{};
	sd.busy_factor = 16;
	struct row {
		unsigned int interval_ms;
		bool busy;
		unsigned long max;
		unsigned long want;
	} rows[] = {
		{ 2, false, 40, 1 },  // 2 ms: less than a tick, one tick
		{ 8, false, 40, 1 },
		{ 32, false, 40, 4 }, // 32 ms: 3.2 ticks, rounded up
		{ 8, true, 40, 12 },  // 128 ms busy: 13 ticks, less one
		{ 64, true, 40, 40 }, // clamped to the largest
	};
	for (const auto& r : rows) {
		sd.balance_interval = r.interval_ms;
		EXPECT_EQ(balance_interval_jiffies(&sd, r.busy, r.max), r.want) << r.interval_ms << " " << r.busy;
	}
}

} // namespace
} // namespace tarvo
