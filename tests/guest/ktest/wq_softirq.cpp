// Softirqs and tasklets in the image: a softirq that raises itself from its
// own handler is run ten times on interrupt exit and then left to the
// CPU's softirq thread; a tasklet queued many times runs once; tasklet_kill
// takes a tasklet back for good.
#include <tarvo/compiler.h>
#include <asm/tsc.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/sched.h>

#include "ktest.h"

namespace tarvo {
namespace {

// A kind nothing else raises in the test image.
constexpr unsigned int TEST_SOFTIRQ = SOFTIRQ_NET_TX;
int self_raising_runs;
bool keep_raising;

void self_raising_handler()
{
	self_raising_runs++;
	if (keep_raising)
		softirq_raise_irqoff(TEST_SOFTIRQ);
}

// Lets the workers woken at start-up run and go idle, so that no
// reschedule request cuts the inline runner short.
void settle() { schedule_timeout_uninterruptible(2); }

} // namespace

KTEST(wq_softirq_hand_over)
{
	settle();
	softirq_register_handler(TEST_SOFTIRQ, self_raising_handler);
	self_raising_runs = 0;
	keep_raising = true;
	unsigned int before = softirq_stat(0, TEST_SOFTIRQ);

	local_irq_disable();
	irq_enter_hook();
	softirq_raise_irqoff(TEST_SOFTIRQ);
	irq_exit_hook();
	KEXPECT(self_raising_runs == 10);
	KEXPECT(softirq_stat(0, TEST_SOFTIRQ) == before + 10);
	KEXPECT(softirq_pending() & (1U << TEST_SOFTIRQ));
	keep_raising = false;
	local_irq_enable();

	// The softirq thread (woken by the runner) finishes it; without one the
	// thread's pass is run here.
	unsigned long until = jiffies + HZ;
	while (self_raising_runs == 10 && time_before(jiffies, until))
		schedule_timeout_uninterruptible(1);
	if (self_raising_runs == 10)
		ksoftirqd_run(0);
	KEXPECT(self_raising_runs == 11);
	KEXPECT(!(softirq_pending() & (1U << TEST_SOFTIRQ)));
	pr_info("softirq hand-over: %d inline passes, then the softirq thread\n", self_raising_runs - 1);
	softirq_register_handler(TEST_SOFTIRQ, nullptr);
}

namespace {

int tasklet_runs;
tasklet* requeue;

void tasklet_fn(tasklet* t)
{
	tasklet_runs++;
	if (t == requeue) {
		requeue = nullptr;
		tasklet_schedule(t);
	}
}

} // namespace

KTEST(wq_tasklet_once)
{
	settle();
	tasklet t;
	tasklet_setup(&t, tasklet_fn);
	tasklet_runs = 0;

	// Queued three times before it could run: one run.
	local_bh_disable();
	for (int i = 0; i < 3; i++)
		tasklet_schedule(&t);
	KEXPECT(tasklet_runs == 0);
	local_bh_enable();
	KEXPECT(tasklet_runs == 1);

	// Queued by its own run: once more, then no more.
	requeue = &t;
	local_bh_disable();
	tasklet_hi_schedule(&t);
	local_bh_enable();
	KEXPECT(tasklet_runs == 3);
	KEXPECT(t.state == 0);

	// Disabled: stays queued through passes; runs when enabled.
	tasklet_disable(&t);
	local_bh_disable();
	tasklet_schedule(&t);
	local_bh_enable();
	KEXPECT(tasklet_runs == 3);
	KEXPECT(t.state & (1UL << TASKLET_QUEUED));
	tasklet_enable(&t);
	local_bh_disable(); // still pending: re-marked on every pass
	local_bh_enable();
	KEXPECT(tasklet_runs == 4);

	// Killed while queued: runs first, then cannot be queued by others
	// until kill returns; afterwards it is idle.
	local_bh_disable();
	tasklet_schedule(&t);
	local_bh_enable();
	tasklet_kill(&t);
	KEXPECT(t.state == 0);
	KEXPECT(tasklet_runs == 5);
}

namespace {

unsigned int bench_runs;
void bench_handler() { bench_runs++; }

} // namespace

// Raise-to-run cost in instructions (under -icount the TSC counts them):
// raising a softirq with bottom halves off and running it when they are
// enabled again, beside calling the handler directly in the same loop.
KTEST(wq_softirq_bench)
{
	constexpr unsigned int ROUNDS = 5000;
	settle();
	softirq_register_handler(TEST_SOFTIRQ, bench_handler);
	bench_runs = 0;
	u64 t0 = rdtsc();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		local_bh_disable();
		raise_softirq_irqsave(TEST_SOFTIRQ);
		local_bh_enable();
	}
	u64 t1 = rdtsc();
	softirq_handler_t volatile direct = bench_handler;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		local_bh_disable();
		direct();
		local_bh_enable();
	}
	u64 t2 = rdtsc();
	KEXPECT(bench_runs == 2 * ROUNDS);
	softirq_register_handler(TEST_SOFTIRQ, nullptr);
	pr_info("softirqbench: rounds=%u softirq=%llu direct=%llu per_round=%llu\n", ROUNDS,
		static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1),
		static_cast<unsigned long long>((t1 - t0 - (t2 - t1)) / ROUNDS));
}

} // namespace tarvo
