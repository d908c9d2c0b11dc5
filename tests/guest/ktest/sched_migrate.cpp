// Moving tasks between CPUs: a busy kernel thread follows each new mask
// before set_cpus_allowed_ptr returns; a thread pinned by migrate_disable
// stays on its CPU across sleeps while its mask changes, and moves when it
// re-enables migration; a sleeping thread is not moved but wakes on an
// allowed CPU; masks without a usable CPU are refused.
#include <tarvo/cpu.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/cpumask.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/kthread.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/timer.h>

#include "ktest.h"

using namespace tarvo;

namespace {

cpumask one_cpu(unsigned int cpu)
{
	cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(cpu, &m);
	return m;
}

// Waits up to five seconds for *flag to become non-zero.
bool wait_flag(const int* flag)
{
	unsigned long deadline = jiffies + 5 * HZ;
	while (!__atomic_load_n(flag, __ATOMIC_ACQUIRE)) {
		if (time_after(jiffies, deadline))
			return false;
		schedule_timeout_uninterruptible(1);
	}
	return true;
}

task_struct* start(int (*fn)(void*), void* arg, const char* name)
{
	task_struct* t = kthread_run(fn, arg, name);
	if (IS_ERR(t))
		return nullptr;
	get_task_struct(t);
	return t;
}

void finish(task_struct* t)
{
	(void)kthread_stop(t);
	put_task_struct(t);
}

// --- A busy thread follows its mask ------------------------------------------------------------

struct spinner_state {
	int seen_cpu; // the CPU the thread last ran on
	unsigned long rounds;
};

int spinner(void* arg)
{
	auto* s = static_cast<spinner_state*>(arg);
	while (!kthread_should_stop()) {
		__atomic_store_n(&s->seen_cpu, static_cast<int>(smp_processor_id()), __ATOMIC_RELEASE);
		__atomic_add_fetch(&s->rounds, 1UL, __ATOMIC_RELAXED);
		cond_resched();
	}
	return 0;
}

// The thread runs on cpu from now on: seen there after some more rounds.
bool runs_on(spinner_state* s, int cpu)
{
	unsigned long deadline = jiffies + 5 * HZ;
	for (;;) {
		unsigned long r = __atomic_load_n(&s->rounds, __ATOMIC_RELAXED);
		while (__atomic_load_n(&s->rounds, __ATOMIC_RELAXED) < r + 3) {
			if (time_after(jiffies, deadline))
				return false;
			// The thread may share this CPU: let it run.
			schedule_timeout_uninterruptible(1);
		}
		if (__atomic_load_n(&s->seen_cpu, __ATOMIC_ACQUIRE) == cpu)
			return true;
		if (time_after(jiffies, deadline))
			return false;
	}
}

} // namespace

KTEST(sched_migrate_running)
{
	KEXPECT(num_online_cpus() >= 2);
	spinner_state s = { -1, 0 };
	task_struct* t = start(spinner, &s, "migspin");
	KEXPECT(t);
	if (!t)
		return;
	unsigned int cpu;
	// Every CPU in turn, twice, so each move starts from another CPU.
	for (int pass = 0; pass < 2; pass++) {
		for_each_cpu(cpu, cpu_online_mask) {
			cpumask m = one_cpu(cpu);
			KEXPECT(set_cpus_allowed_ptr(t, &m) == 0);
			KEXPECT(task_cpu(t) == static_cast<int>(cpu));
			KEXPECT(runs_on(&s, static_cast<int>(cpu)));
			// The same mask again changes nothing.
			KEXPECT(set_cpus_allowed_ptr(t, &m) == 0);
			KEXPECT(task_cpu(t) == static_cast<int>(cpu));
		}
	}
	// Widening keeps it where it is (its CPU stays allowed).
	int last = task_cpu(t);
	KEXPECT(set_cpus_allowed_ptr(t, cpu_online_mask) == 0);
	KEXPECT(task_cpu(t) == last);
	finish(t);
}

namespace {

// --- A pinned thread ---------------------------------------------------------------------------------

struct pinned_state {
	int pinned;	    // set once pinned, with the CPU in pin_cpu
	int pin_cpu;
	int strays;	    // times it woke pinned on another CPU
	int enabled;	    // set after migrate_enable
	int after_cpu;	    // the CPU after migrate_enable
	unsigned int nest;  // the nesting depth seen inside
};

int pinned_thread(void* arg)
{
	auto* s = static_cast<pinned_state*>(arg);
	migrate_disable();
	migrate_disable();
	s->nest = get_current()->migrate_disable_depth;
	migrate_enable();
	s->pin_cpu = static_cast<int>(smp_processor_id());
	__atomic_store_n(&s->pinned, 1, __ATOMIC_RELEASE);
	// Sleeps and wake-ups while the mask changes under it.
	for (int i = 0; i < 20; i++) {
		schedule_timeout_uninterruptible(1);
		if (static_cast<int>(smp_processor_id()) != s->pin_cpu)
			s->strays++;
	}
	migrate_enable();
	schedule_timeout_uninterruptible(1);
	s->after_cpu = static_cast<int>(smp_processor_id());
	__atomic_store_n(&s->enabled, 1, __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

} // namespace

KTEST(sched_migrate_pinned)
{
	KEXPECT(num_online_cpus() >= 2);
	pinned_state s = {};
	task_struct* t = start(pinned_thread, &s, "migpin");
	KEXPECT(t);
	if (!t)
		return;
	KEXPECT(wait_flag(&s.pinned));
	KEXPECT(s.nest == 2);
	unsigned int from = static_cast<unsigned int>(s.pin_cpu);
	unsigned int to = cpumask_next(static_cast<int>(from), cpu_online_mask);
	if (to >= nr_cpu_ids)
		to = cpumask_first(cpu_online_mask);
	cpumask m = one_cpu(to);
	// Returns once the thread re-enabled migration; it runs on `to` from
	// its next wake-up on.
	KEXPECT(set_cpus_allowed_ptr(t, &m) == 0);
	KEXPECT(wait_flag(&s.enabled));
	KEXPECT(s.strays == 0);
	KEXPECT(s.after_cpu == static_cast<int>(to));
	KEXPECT(t->migrate_disable_depth == 0);
	KEXPECT(t->effective_cpus == &t->allowed_cpus);
	finish(t);
}

namespace {

// --- A sleeping thread ---------------------------------------------------------------------------------

struct sleeper_state {
	int asleep;
	int sleep_cpu;
	int go;
	int woke_cpu;
	int woke;
};

int sleeper(void* arg)
{
	auto* s = static_cast<sleeper_state*>(arg);
	s->sleep_cpu = static_cast<int>(smp_processor_id());
	__atomic_store_n(&s->asleep, 1, __ATOMIC_RELEASE);
	while (!__atomic_load_n(&s->go, __ATOMIC_ACQUIRE)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&s->go, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	s->woke_cpu = static_cast<int>(smp_processor_id());
	__atomic_store_n(&s->woke, 1, __ATOMIC_RELEASE);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

} // namespace

KTEST(sched_migrate_sleeping)
{
	KEXPECT(num_online_cpus() >= 2);
	sleeper_state s = {};
	task_struct* t = start(sleeper, &s, "migsleep");
	KEXPECT(t);
	if (!t)
		return;
	KEXPECT(wait_flag(&s.asleep));
	// A stray wake-up sends it round its loop once more: look again.
	unsigned long asleep = 0;
	for (int i = 0; i < 100 && !asleep; i++) {
		asleep = task_wait_until_inactive(t, TASK_UNINTERRUPTIBLE);
		if (!asleep)
			msleep(1);
	}
	KEXPECT(asleep != 0);
	int from = s.sleep_cpu;
	KEXPECT(task_cpu(t) == from);
	unsigned int to = cpumask_next(from, cpu_online_mask);
	if (to >= nr_cpu_ids)
		to = cpumask_first(cpu_online_mask);
	cpumask m = one_cpu(to);
	KEXPECT(set_cpus_allowed_ptr(t, &m) == 0);
	KEXPECT(task_cpu(t) == from); // asleep: left where it is
	__atomic_store_n(&s.go, 1, __ATOMIC_RELEASE);
	(void)wake_up_process(t);
	KEXPECT(wait_flag(&s.woke));
	KEXPECT(s.woke_cpu == static_cast<int>(to));
	finish(t);
}

KTEST(sched_migrate_refused)
{
	spinner_state s = { -1, 0 };
	task_struct* t = start(spinner, &s, "migrefuse");
	KEXPECT(t);
	if (!t)
		return;
	cpumask start_mask = one_cpu(cpumask_first(cpu_online_mask));
	KEXPECT(set_cpus_allowed_ptr(t, &start_mask) == 0);
	cpumask none;
	cpumask_clear(&none);
	KEXPECT(set_cpus_allowed_ptr(t, &none) == -EINVAL);
	// CPUs that exist but are not online.
	cpumask offline;
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	if (!cpumask_empty(&offline))
		KEXPECT(set_cpus_allowed_ptr(t, &offline) == -EINVAL);
	// A refused change leaves the mask as it was.
	KEXPECT(cpumask_equal(&t->allowed_cpus, &start_mask));
	KEXPECT(runs_on(&s, static_cast<int>(cpumask_first(cpu_online_mask))));
	finish(t);
}

namespace {

// --- Taking a CPU down under load ----------------------------------------------------------------

constexpr int HOG_COUNT = 6;
constexpr unsigned int VICTIM = 2;

bool all_progress(spinner_state* s)
{
	unsigned long before[HOG_COUNT];
	for (int i = 0; i < HOG_COUNT; i++)
		before[i] = __atomic_load_n(&s[i].rounds, __ATOMIC_RELAXED);
	unsigned long deadline = jiffies + 5 * HZ;
	for (int i = 0; i < HOG_COUNT; i++) {
		while (__atomic_load_n(&s[i].rounds, __ATOMIC_RELAXED) < before[i] + 3) {
			if (time_after(jiffies, deadline))
				return false;
			schedule_timeout_uninterruptible(1);
		}
	}
	return true;
}

} // namespace

// Busy threads, three of them on the CPU that goes (one bound to it): they
// all keep running elsewhere while it is down, and it takes tasks again
// once it is back.
KTEST(sched_migrate_hotplug)
{
	KEXPECT(num_online_cpus() >= 4);
	spinner_state s[HOG_COUNT];
	task_struct* t[HOG_COUNT];
	cpumask victim = one_cpu(VICTIM);
	for (int i = 0; i < HOG_COUNT; i++) {
		s[i] = { -1, 0 };
		t[i] = start(spinner, &s[i], "mighog");
		KEXPECT(t[i]);
		if (!t[i])
			return;
		if (i < 3) {
			KEXPECT(set_cpus_allowed_ptr(t[i], &victim) == 0);
			KEXPECT(runs_on(&s[i], VICTIM));
		}
		// The first two may go anywhere but start out on the victim.
		if (i < 2)
			KEXPECT(set_cpus_allowed_ptr(t[i], cpu_online_mask) == 0);
	}
	for (int round = 0; round < 3; round++) {
		KEXPECT(remove_cpu(VICTIM) == 0);
		KEXPECT(!cpumask_test_cpu(VICTIM, cpu_online_mask));
		KEXPECT(!cpumask_test_cpu(VICTIM, cpu_active_mask));
		KEXPECT(all_progress(s));
		for (int i = 0; i < HOG_COUNT; i++) {
			KEXPECT(task_cpu(t[i]) != static_cast<int>(VICTIM));
			KEXPECT(__atomic_load_n(&s[i].seen_cpu, __ATOMIC_ACQUIRE) != static_cast<int>(VICTIM));
		}
		KEXPECT(add_cpu(VICTIM) == 0);
		KEXPECT(cpumask_test_cpu(VICTIM, cpu_active_mask));
		// Back: it takes a task again.
		KEXPECT(set_cpus_allowed_ptr(t[round], &victim) == 0);
		KEXPECT(runs_on(&s[round], VICTIM));
		KEXPECT(set_cpus_allowed_ptr(t[round], cpu_online_mask) == 0);
		KEXPECT(all_progress(s));
	}
	for (int i = 0; i < HOG_COUNT; i++)
		finish(t[i]);
}
