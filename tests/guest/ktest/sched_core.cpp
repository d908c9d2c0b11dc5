// The scheduler on one CPU: the idle task, kernel threads that hand the CPU
// back and forth, timed sleeps against the clock, the fair share of two
// busy threads, and scheduling in atomic context.
#include <tarvo/compiler.h>
#include <asm/idle.h>
#include <asm/tsc.h>
#include <tarvo/completion.h>
#include <tarvo/err.h>
#include <tarvo/jiffies.h>
#include <tarvo/preempt.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/timekeeping.h>
#include <tarvo/string.h>
#include <tarvo/wait.h>

#include "ktest.h"

namespace tarvo {
namespace {

// A kernel thread the test keeps a reference on, so that its record can be
// read after it ended.
task_struct* thread_start(int (*fn)(void*), void* arg, const char* name)
{
	clone_request request{};
	request.flags = CL_SHARE_VM | CL_UNTRACED;
	request.is_kernel_thread = 1;
	request.name = name;
	request.entry = fn;
	request.entry_arg = arg;
	task_struct* p = task_create(nullptr, 0, -1, &request);
	if (IS_ERR(p))
		return nullptr;
	get_task_struct(p);
	start_new_task(p);
	return p;
}

// Waits until the thread has made its last switch.
void thread_join(task_struct* p)
{
	while (READ_ONCE(p->state) != TASK_DEAD || READ_ONCE(p->running_on_cpu))
		yield();
}

} // namespace

KTEST(sched_idle_task)
{
	KEXPECT(!strcmp(init_task.command_name, "swapper/0"));
	KEXPECT(init_task.flags & TF_IDLE);
	KEXPECT(get_current() != &init_task);
	KEXPECT(!(get_current()->flags & TF_IDLE));
	KEXPECT(x86_idle == idle_halt || x86_idle == idle_mwait);
	// Sleeping hands the CPU to the idle task, which halts until the
	// tick wakes the sleeper.
	unsigned long idle_runs = init_task.involuntary_switches;
	schedule_timeout_uninterruptible(2);
	KEXPECT(init_task.involuntary_switches > idle_runs);
	KEXPECT(*end_of_stack(get_current()) == STACK_END_MAGIC);
}

// --- Ping-pong: A completes, B answers through a wait queue ---------------------------------

namespace {

constexpr int PING_PONG_ROUNDS = 10000;

struct ping_pong {
	completion ping;
	waitqueue_head pong_queue;
	int pongs;
	int pings_seen;
	completion done;
};

int ping_side(void* arg)
{
	auto* pp = static_cast<ping_pong*>(arg);
	for (int i = 1; i <= PING_PONG_ROUNDS; i++) {
		complete(&pp->ping);
		wait_event(pp->pong_queue, [&] { return READ_ONCE(pp->pongs) >= i; });
	}
	complete(&pp->done);
	return 0;
}

int pong_side(void* arg)
{
	auto* pp = static_cast<ping_pong*>(arg);
	for (int i = 1; i <= PING_PONG_ROUNDS; i++) {
		wait_for_completion(&pp->ping);
		pp->pings_seen++;
		WRITE_ONCE(pp->pongs, i);
		wake_up(&pp->pong_queue);
	}
	complete(&pp->done);
	return 0;
}

} // namespace

KTEST(sched_ping_pong)
{
	static ping_pong pp;
	init_completion(&pp.ping);
	init_waitqueue_head(&pp.pong_queue);
	init_completion(&pp.done);
	pp.pongs = 0;
	pp.pings_seen = 0;
	unsigned long switches = total_switches();

	task_struct* a = thread_start(ping_side, &pp, "ping");
	task_struct* b = thread_start(pong_side, &pp, "pong");
	KEXPECT(a && b);
	if (!a || !b)
		return;
	wait_for_completion(&pp.done);
	wait_for_completion(&pp.done);
	thread_join(a);
	thread_join(b);

	KEXPECT(pp.pongs == PING_PONG_ROUNDS);
	KEXPECT(pp.pings_seen == PING_PONG_ROUNDS);
	// Every round trip is at least two switches.
	KEXPECT(total_switches() - switches >= 2UL * PING_PONG_ROUNDS);
	KEXPECT(a->voluntary_switches >= PING_PONG_ROUNDS);
	printk("sched ping-pong: %d round trips, %lu switches\n", PING_PONG_ROUNDS, total_switches() - switches);
	put_task_struct(a);
	put_task_struct(b);
}

// --- Timed sleeps -------------------------------------------------------------------------

KTEST(sched_timeout_ten_ticks)
{
	for (int round = 0; round < 3; round++) {
		unsigned long j0 = READ_ONCE(jiffies);
		s64 t0 = ktime_get();
		set_current_state(TASK_UNINTERRUPTIBLE);
		long left = schedule_timeout(10);
		s64 elapsed = ktime_get() - t0;
		unsigned long ticks = READ_ONCE(jiffies) - j0;
		KEXPECT(left == 0);
		// Ten ticks of 10 ms, less at most the part of the first tick that
		// had passed; never less. An emulator on a busy host delivers
		// ticks late and the tick then catches jiffies up, so both may
		// show more.
		KEXPECT(ticks >= 10 && ticks <= 20);
		KEXPECT(elapsed >= 90000000 && elapsed <= 1000000000);
		printk("sched timeout: 10 ticks slept %lu ticks, %lld ns\n", ticks, static_cast<long long>(elapsed));
	}
}

KTEST(sched_timeout_woken_early)
{
	set_current_state(TASK_INTERRUPTIBLE);
	(void)task_wake_up(get_current(), TASK_NORMAL, 0);
	// Already running again: the sleep returns at once with the time left.
	long left = schedule_timeout(50);
	KEXPECT(left > 40 && left <= 50);
	KEXPECT(READ_ONCE(get_current()->state) == TASK_RUNNING);
	set_current_state(TASK_INTERRUPTIBLE);
	KEXPECT(schedule_timeout(-1) == 0);
	KEXPECT(READ_ONCE(get_current()->state) == TASK_RUNNING);
}

// --- A nice 0 and a nice 5 thread share the CPU ------------------------------------------------

namespace {

struct busy_pair {
	int stop;
};

int busy_loop(void* arg)
{
	auto* bp = static_cast<busy_pair*>(arg);
	while (!READ_ONCE(bp->stop))
		cond_resched();
	return 0;
}

} // namespace

KTEST(sched_fair_share_nice)
{
	static busy_pair bp;
	bp.stop = 0;
	task_struct* fast = thread_start(busy_loop, &bp, "busy-nice0");
	task_struct* slow = thread_start(busy_loop, &bp, "busy-nice5");
	KEXPECT(fast && slow);
	if (!fast || !slow)
		return;
	set_user_nice(slow, 5);
	// Let them settle, then measure over two seconds.
	schedule_timeout_uninterruptible(20);
	u64 f0 = task_runtime_ns(fast), s0 = task_runtime_ns(slow);
	schedule_timeout_uninterruptible(200);
	u64 f1 = task_runtime_ns(fast), s1 = task_runtime_ns(slow);
	WRITE_ONCE(bp.stop, 1);
	thread_join(fast);
	thread_join(slow);

	u64 df = f1 - f0, ds = s1 - s0;
	KEXPECT(ds > 0);
	if (!ds)
		return;
	// 1024:335 is 3.057; within 10%.
	u64 ratio_milli = df * 1000 / ds;
	printk("sched fair share: nice 0 %llu ns, nice 5 %llu ns, ratio %llu.%03llu\n",
	       static_cast<unsigned long long>(df), static_cast<unsigned long long>(ds),
	       static_cast<unsigned long long>(ratio_milli / 1000), static_cast<unsigned long long>(ratio_milli % 1000));
	KEXPECT(ratio_milli >= 2751 && ratio_milli <= 3363);
	put_task_struct(fast);
	put_task_struct(slow);
}

// --- Scheduling in atomic context --------------------------------------------------------------

namespace {

int complete_and_end(void* arg)
{
	complete(static_cast<completion*>(arg));
	return 0;
}

} // namespace

KTEST(sched_while_atomic)
{
	static completion done;
	init_completion(&done);
	unsigned long slept = get_current()->voluntary_switches;
	preempt_disable();
	// The sleep in atomic context is reported, the count is reset, and the
	// sleep goes on: the other thread runs and wakes us.
	task_struct* t = thread_start(complete_and_end, &done, "waker");
	KEXPECT(t != nullptr);
	if (!t) {
		preempt_enable();
		return;
	}
	wait_for_completion(&done);
	KEXPECT(preempt_count() == 0);
	KEXPECT(get_current()->voluntary_switches > slept);
	// The run queue is whole: the waker ends, and another round works.
	thread_join(t);
	put_task_struct(t);
	init_completion(&done);
	t = thread_start(complete_and_end, &done, "waker");
	KEXPECT(t != nullptr);
	wait_for_completion(&done);
	if (t) {
		thread_join(t);
		put_task_struct(t);
	}
}


// --- Waiting until a task is off its CPU ---------------------------------------------------------

KTEST(sched_wait_inactive)
{
	static completion release;
	init_completion(&release);
	task_struct* t = thread_start(
		[](void* arg) {
			wait_for_completion(static_cast<completion*>(arg));
			return 0;
		},
		&release, "sleeper");
	KEXPECT(t != nullptr);
	if (!t)
		return;
	// Not yet in the state: 0 at once. Once it sleeps, it is inactive in it.
	KEXPECT(task_wait_until_inactive(t, TASK_UNINTERRUPTIBLE) == 0);
	while (READ_ONCE(t->state) != TASK_UNINTERRUPTIBLE)
		yield();
	unsigned long first = task_wait_until_inactive(t, TASK_UNINTERRUPTIBLE);
	KEXPECT(first & (1UL << 63));
	KEXPECT(READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE);
	KEXPECT(task_wait_until_inactive(t, TASK_INTERRUPTIBLE) == 0);
	// The blocked-task dump lists it in state D.
	show_state_filter_tasks(TASK_UNINTERRUPTIBLE);
	complete(&release);
	thread_join(t);
	KEXPECT(task_wait_until_inactive(t, TASK_UNINTERRUPTIBLE) == 0);
	put_task_struct(t);
}

// --- Context-switch cost, for the benchmark under "-icount" ----------------------------------

// Two threads hand the CPU back and forth through completions. Under
// "-icount shift=0" the TSC counts guest instructions, so the time of a
// round trip (two switches, two wake-ups, two sleeps) is its instruction
// count.
namespace {

constexpr int BENCH_ROUNDS = 20000;

struct switch_bench {
	completion there;
	completion back;
	completion done;
};

int bench_echo(void* arg)
{
	auto* b = static_cast<switch_bench*>(arg);
	for (int i = 0; i < BENCH_ROUNDS; i++) {
		wait_for_completion(&b->there);
		complete(&b->back);
	}
	complete(&b->done);
	return 0;
}

} // namespace

KTEST(sched_switch_bench)
{
	static switch_bench b;
	init_completion(&b.there);
	init_completion(&b.back);
	init_completion(&b.done);
	task_struct* echo = thread_start(bench_echo, &b, "echo");
	KEXPECT(echo != nullptr);
	if (!echo)
		return;
	// One round first, so that both threads are warm.
	complete(&b.there);
	wait_for_completion(&b.back);
	u64 t0 = rdtsc_ordered();
	for (int i = 1; i < BENCH_ROUNDS; i++) {
		complete(&b.there);
		wait_for_completion(&b.back);
	}
	u64 t1 = rdtsc_ordered();
	wait_for_completion(&b.done);
	thread_join(echo);
	put_task_struct(echo);
	u64 rounds = BENCH_ROUNDS - 1;
	printk("schedbench: rounds=%llu instructions=%llu per_round=%llu\n", static_cast<unsigned long long>(rounds),
	       static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>((t1 - t0) / rounds));
}

} // namespace tarvo
