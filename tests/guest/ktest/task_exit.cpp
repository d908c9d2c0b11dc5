// Exit and the kernel side of wait: a child's status reaches its parent,
// WNOHANG does not sleep, orphans go to pid 1, and the thread limit
// refuses creation.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/kthread.h>
#include <tarvo/pid.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>

#include "ktest.h"

using namespace tarvo;

namespace {

int exits_with_seven(void*) { return 7; }

int sleeps_then_exits(void* arg)
{
	(void)schedule_timeout_uninterruptible(reinterpret_cast<long>(arg));
	return 3;
}

// Makes a grandchild and exits at once, leaving it orphaned.
int orphan_maker(void* arg)
{
	int nr = kernel_thread_create(sleeps_then_exits, reinterpret_cast<void*>(20), "ktest-orphan", 0);
	*static_cast<int*>(arg) = nr;
	return 0;
}

task_struct* task_by_number(int nr)
{
	rcu_read_lock();
	task_struct* t = find_task_by_pid_in_ns(nr, &init_pid_ns);
	rcu_read_unlock();
	return t;
}

} // namespace

KTEST(task_exit_wait_status)
{
	// A child that exits: a zombie until its parent reaps it.
	unsigned long sigchld = static_cast<unsigned long>(SIGCHLD);
	int nr = kernel_thread_create(exits_with_seven, nullptr, "ktest-seven", sigchld);
	KEXPECT(nr > 0);
	int status = -1;
	KEXPECT(child_wait_by_number(nr, &status) == nr);
	KEXPECT(status == 0x700);
	KEXPECT(task_by_number(nr) == nullptr);
	KEXPECT(child_wait_by_number(nr, &status) == -ECHILD);

	// WNOHANG while the child lives: 0 at once; WNOWAIT leaves the zombie.
	nr = kernel_thread_create(sleeps_then_exits, reinterpret_cast<void*>(5), "ktest-three", sigchld);
	wait_request w{};
	w.type = WAIT_TYPE_PID;
	w.options = WEXITED | WNOHANG;
	w.match = find_get_pid(nr);
	KEXPECT(wait_for_children(&w) == 0);
	w.options = WEXITED | WNOWAIT;
	KEXPECT(wait_for_children(&w) == nr && w.status == 0x300);
	KEXPECT(task_by_number(nr) && task_by_number(nr)->exit_phase == XS_ZOMBIE);
	w.options = WEXITED;
	KEXPECT(wait_for_children(&w) == nr && w.status == 0x300);
	put_pid(w.match);

	// A child whose exit signal is not SIGCHLD is a "clone" child: a
	// plain wait does not see it (kthreadd, pid 1's other child, is one).
	nr = kernel_thread_create(exits_with_seven, nullptr, "ktest-clone", 0);
	w = {};
	w.type = WAIT_TYPE_ANY;
	w.options = WEXITED | WNOHANG;
	KEXPECT(wait_for_children(&w) == -ECHILD);
	w.options = WEXITED | WAIT_CLONE_CHILDREN;
	KEXPECT(wait_for_children(&w) == nr && w.status == 0x700);
	pr_info("task exit: statuses 0x700 and 0x300 reported\n");
}

// pid 1 adopts an orphan and may reap it.
KTEST(task_exit_orphan_adopted)
{
	KEXPECT(get_current() == init_pid_ns.reaper);
	int grandchild = 0;
	int nr = kernel_thread_create(orphan_maker, &grandchild, "ktest-parent", static_cast<unsigned long>(SIGCHLD));
	int status = -1;
	// A zero status is not stored.
	KEXPECT(child_wait_by_number(nr, &status) == nr && status == -1);
	KEXPECT(grandchild > 0);
	task_struct* g = task_by_number(grandchild);
	KEXPECT(g && g->parent == get_current());
	KEXPECT(g && g->exit_notify_signal == SIGCHLD);
	KEXPECT(child_wait_by_number(grandchild, &status) == grandchild && status == 0x300);
}

KTEST(task_thread_limit)
{
	int saved = thread_limit;
	thread_limit = 1;
	int nr = kernel_thread_create(exits_with_seven, nullptr, "ktest-limit", 0);
	task_struct* t = kthread_create(sleeps_then_exits, nullptr, "ktest-limit");
	thread_limit = saved;
	KEXPECT(nr == -EAGAIN);
	KEXPECT(IS_ERR(t) && PTR_ERR(t) == -EAGAIN);
}
