// Kernel threads: kthreadd is pid 2 and forks every requested thread;
// threads are named, parkable and stoppable as their protocol says.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/kthread.h>
#include <tarvo/pid.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "ktest.h"

using namespace tarvo;

namespace {

struct worker_state {
	int runs;     // passes of the loop
	bool started; // the function was entered
};

// Counts passes until told to stop, parking whenever asked.
int counting_worker(void* arg)
{
	auto* st = static_cast<worker_state*>(arg);
	WRITE_ONCE(st->started, true);
	while (!kthread_should_stop()) {
		if (kthread_should_park())
			kthread_parkme();
		WRITE_ONCE(st->runs, st->runs + 1);
		(void)schedule_timeout_interruptible(1);
	}
	return 42;
}

task_struct* task_by_number(int nr)
{
	rcu_read_lock();
	task_struct* t = find_task_by_pid_in_ns(nr, &init_pid_ns);
	rcu_read_unlock();
	return t;
}

// Sleeps until cond holds, at most a second.
template <typename Cond>
bool wait_until(Cond cond)
{
	for (int i = 0; i < 100 && !cond(); i++)
		(void)schedule_timeout_uninterruptible(1);
	return cond();
}

} // namespace

KTEST(task_kthreadd_is_pid_two)
{
	task_struct* init = task_by_number(1);
	task_struct* kthreadd = task_by_number(2);
	KEXPECT(init == get_current());
	KEXPECT(kthreadd == kthreadd_task);
	KEXPECT(kthreadd && (kthreadd->flags & TF_KTHREAD));
	KEXPECT(init_pid_ns.reaper == init);

	worker_state st{};
	task_struct* t = kthread_create(counting_worker, &st, "ktest-named");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	KEXPECT(kthreadd && !strcmp(kthreadd->command_name, "kthreadd"));
	KEXPECT(t->parent == kthreadd);
	KEXPECT(t->pid > 2);
	KEXPECT(task_by_number(t->pid) == t);
	KEXPECT(!strcmp(t->command_name, "ktest-named"));
	KEXPECT(t->state == TASK_UNINTERRUPTIBLE && !READ_ONCE(st.started));
	KEXPECT(kthread_stop(t) == -EINTR);
	KEXPECT(!READ_ONCE(st.started));
	pr_info("task: kthreadd pid %d forked %s as pid %d\n", kthreadd->pid, "ktest-named", t->pid);
}

// A name past 15 characters: cut in the command name, whole in the record.
KTEST(task_kthread_long_name)
{
	worker_state st{};
	task_struct* t = kthread_create(counting_worker, &st, "ktest-%s-%d", "a-rather-long-name", 7);
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	char full[64];
	kthread_name_copy(full, sizeof(full), t);
	KEXPECT(!strcmp(full, "ktest-a-rather-long-name-7"));
	KEXPECT(!strcmp(t->command_name, "ktest-a-rather-"));
	(void)wake_up_process(t);
	KEXPECT(wait_until([&] { return READ_ONCE(st.started); }));
	KEXPECT(kthread_stop(t) == 42);
}

KTEST(task_kthread_park_stop)
{
	worker_state st{};
	task_struct* t = kthread_create(counting_worker, &st, "ktest-park");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	// Parked before its first wake-up: it parks in the start-up path and
	// runs its function only once unparked.
	KEXPECT(kthread_park(t) == 0);
	KEXPECT(READ_ONCE(t->state) == TASK_PARKED);
	KEXPECT(!READ_ONCE(st.started));
	kthread_unpark(t);
	KEXPECT(wait_until([&] { return READ_ONCE(st.runs) > 2; }));

	KEXPECT(kthread_park(t) == 0);
	KEXPECT(READ_ONCE(t->state) == TASK_PARKED);
	int runs = READ_ONCE(st.runs);
	(void)schedule_timeout_uninterruptible(5);
	KEXPECT(READ_ONCE(st.runs) == runs);
	(void)wake_up_process(t); // an ordinary wake-up does not end a park
	(void)schedule_timeout_uninterruptible(2);
	KEXPECT(READ_ONCE(t->state) == TASK_PARKED && READ_ONCE(st.runs) == runs);
	kthread_unpark(t);
	KEXPECT(wait_until([&] { return READ_ONCE(st.runs) > runs; }));
	kthread_unpark(t); // not parked: nothing happens

	// A stop reaches a parked thread too.
	KEXPECT(kthread_park(t) == 0);
	get_task_struct(t);
	int pid = t->pid;
	KEXPECT(kthread_stop(t) == 42);
	// kthreadd ignores child exits: the thread is reaped at once and its
	// number goes back.
	KEXPECT(wait_until([&] { return task_by_number(pid) == nullptr; }));
	KEXPECT(t->exit_phase == XS_DEAD);
	put_task_struct(t);
}

// Many threads made and stopped: records, stacks and numbers come back.
KTEST(task_kthread_churn)
{
	worker_state st[8]{};
	for (int round = 0; round < 20; round++) {
		task_struct* t[8];
		for (int i = 0; i < 8; i++) {
			t[i] = kthread_run(counting_worker, &st[i], "ktest-churn");
			KEXPECT(!IS_ERR(t[i]));
			if (IS_ERR(t[i]))
				return;
		}
		// One stopped before it first ran never runs its function.
		for (task_struct* p : t) {
			int ret = kthread_stop(p);
			KEXPECT(ret == 42 || ret == -EINTR);
		}
	}
	pr_info("task: 160 threads made and stopped\n");
}

namespace {

struct shed_state {
	bool had_completion;	  // the exit completion was set while a kernel thread
	bool completion_cleared;  // and gone once the record was freed
	unsigned char* reused;	  // an allocation the size of the record, made after it
};

constexpr unsigned char SHED_FILL = 0xa5;

// Stops being a kernel thread as a program load makes it, then takes memory
// of the freed record's size (on the same CPU, most often that very record)
// and fills it, and exits.
int shedding_thread(void* arg)
{
	auto* st = static_cast<shed_state*>(arg);
	task_struct* self = get_current();
	st->had_completion = self->vfork_completion != nullptr;
	kthread_free_control(self);
	st->completion_cleared = self->vfork_completion == nullptr;
	st->reused = static_cast<unsigned char*>(kmalloc(sizeof(kthread_control), GFP_KERNEL));
	if (st->reused)
		memset(st->reused, SHED_FILL, sizeof(kthread_control));
	task_exit(0);
}

} // namespace

// A thread that frees its kernel-thread record keeps no pointer into it: its
// exit writes nothing into the memory the record was.
KTEST(task_kthread_control_shed)
{
	for (int round = 0; round < 20; round++) {
		shed_state st{};
		int pid = kernel_thread_create(shedding_thread, &st, "ktest-shed", SIGCHLD);
		KEXPECT(pid > 0);
		if (pid <= 0)
			return;
		int status = -1;
		KEXPECT(child_wait_by_number(pid, &status) == pid);
		KEXPECT(st.had_completion);
		KEXPECT(st.completion_cleared);
		KEXPECT(st.reused != nullptr);
		if (!st.reused)
			return;
		bool intact = true;
		for (size_t i = 0; i < sizeof(kthread_control); i++)
			intact &= st.reused[i] == SHED_FILL;
		KEXPECT(intact);
		kfree(st.reused);
	}
}
