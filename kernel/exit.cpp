// Task exit, reaping and waiting, for the tasks that exist so far: kernel
// tasks, each leading its own thread group. The signal record, address
// spaces, descriptor tables, tracing and job control are not there yet;
// the steps that release them join the sequence below when they arrive.
#include <asm/thread_state.h>
#include <tarvo/fdtable.h>
#include <tarvo/rcupdate_trace.h>
#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/hardirq.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/pid.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/task_work.h>

#include "task_tree.h"

namespace tarvo {

unsigned int oops_limit = 10000;
static atomic_t oops_count;

int oops_count_read() { return atomic_read(&oops_count); }

// --- Notification ----------------------------------------------------------------------

// Tells the parent that `task` changed state; whether it is to be reaped
// at once because the parent ignores child exits.
static bool notify_parent_exit(task_struct* task, int sig)
{
	task_struct* parent = task->parent;
	wake_up_all(&task->task_pids[PIDTYPE_PID]->wait_pidfd);
	__wake_up_sync_key(&parent->wait_chldexit, TASK_INTERRUPTIBLE, task);
	return sig == SIGCHLD && parent->child_exit_ignored;
}

// --- Exit ------------------------------------------------------------------------------

// The task lets go of its address space (kernel tasks only borrow one):
// whoever waits for that, a vfork parent or kthread_stop, goes on.
static void exit_address_space(task_struct* t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->wake_lock, flags);
	completion* done = t->vfork_completion;
	t->vfork_completion = nullptr;
	spin_unlock_irqrestore(&t->wake_lock, flags);
	if (done)
		complete(done);
}

// Children go to the namespace's reaper; a zombie among them is told to
// it and may be reaped at once. Called with the task-list lock held.
static void children_reparent(task_struct* t, list_links* dead)
{
	if (list_empty(&t->children))
		return;
	task_struct* reaper = init_pid_ns.reaper;
	BUG_ON(!reaper || reaper == t);
	task_struct* child;
	list_for_each_entry(child, &t->children, sibling_link) {
		child->origin_parent = reaper;
		child->parent = reaper;
		if (child->exit_phase == XS_DEAD)
			continue;
		child->exit_notify_signal = SIGCHLD;
		if (child->exit_phase == XS_ZOMBIE && notify_parent_exit(child, SIGCHLD)) {
			child->exit_phase = XS_DEAD;
			list_add_tail(&child->release_link, dead);
		}
	}
	list_splice_tail_init(&t->children, &reaper->children);
}

static void exit_notify_tree(task_struct* t)
{
	LIST_HEAD(dead);
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	children_reparent(t, &dead);
	t->exit_phase = XS_ZOMBIE;
	if (notify_parent_exit(t, t->exit_notify_signal)) {
		t->exit_phase = XS_DEAD;
		list_add_tail(&t->release_link, &dead);
	}
	spin_unlock_irqrestore(&task_list_lock, flags);

	task_struct* p;
	task_struct* next;
	list_for_each_entry_safe(p, next, &dead, release_link)
		task_release(p);
}

void task_exit(int code)
{
	task_struct* t = get_current();
	WARN_ON(irqs_disabled());
	__atomic_fetch_or(&t->flags, TF_EXITING, __ATOMIC_SEQ_CST);
	if (t == init_pid_ns.reaper)
		panic("Attempted to kill init! exitcode=0x%08x\n", code);
	t->exit_status = code;
	exit_address_space(t);
	thread_state_release(t);
	files_exit(t);
	task_work_drain();
	rcu_trace_task_exit(t);
	exit_notify_tree(t);
	task_final_schedule();
}

void task_die_after_fault(int signal)
{
	task_struct* t = get_current();
	if (in_interrupt())
		panic("Aiee, killing interrupt handler!");
	if (t->pid == 0)
		panic("Attempted to kill the idle task!");
	if (irqs_disabled()) {
		pr_info("note: %s[%d] exited with irqs disabled\n", t->command_name, t->pid);
		local_irq_enable();
	}
	if (preempt_count()) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", t->command_name, t->pid, preempt_count());
		preempt_count_set(0);
	}
	unsigned int limit = READ_ONCE(oops_limit);
	if (static_cast<unsigned int>(atomic_inc_return(&oops_count)) >= limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", limit);
	if (t->flags & TF_EXITING) {
		// A fault while exiting: do not run the exit again.
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		t->exit_phase = XS_DEAD;
		__atomic_fetch_add(&t->visible_refs, 1, __ATOMIC_RELAXED);
		task_final_schedule();
	}
	task_exit(signal);
}

// --- Reaping ---------------------------------------------------------------------------

void task_release(task_struct* p)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	pid* own = get_pid(p->task_pids[PIDTYPE_PID]);
	thread_count--;
	for (int type = PIDTYPE_MAX - 1; type >= 0; type--)
		pid_detach_task(p, static_cast<pid_type>(type));
	list_del_init(&p->task_link);
	list_del_init(&p->sibling_link);
	spin_unlock_irqrestore(&task_list_lock, flags);
	put_pid(own);
	task_visible_put(p);
}

// --- Waiting ---------------------------------------------------------------------------

static bool wait_eligible(const wait_request* w, const task_struct* p)
{
	if (w->type == WAIT_TYPE_PID && p->task_pids[PIDTYPE_PID] != w->match)
		return false;
	if (w->type == WAIT_TYPE_PGID && p->task_pids[PIDTYPE_PGID] != w->match)
		return false;
	if (w->options & WAIT_ALL_CHILDREN)
		return true;
	return (p->exit_notify_signal != SIGCHLD) == !!(w->options & WAIT_CLONE_CHILDREN);
}

// Reports a zombie and, unless WNOWAIT, reaps it. Entered with the
// task-list lock held; returns with it released when it reports.
static int wait_reap_zombie(wait_request* w, task_struct* p, unsigned long* flags)
{
	if (!(w->options & WEXITED))
		return 0;
	int nr = pid_vnr(p->task_pids[PIDTYPE_PID]);
	w->status = p->exit_status;
	if (w->options & WNOWAIT) {
		spin_unlock_irqrestore(&task_list_lock, *flags);
		return nr;
	}
	unsigned int zombie = XS_ZOMBIE;
	if (!__atomic_compare_exchange_n(&p->exit_phase, &zombie, XS_DEAD, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		return 0; // another waiter won
	spin_unlock_irqrestore(&task_list_lock, *flags);
	task_release(p);
	return nr;
}

static int wait_check_task(wait_request* w, task_struct* p, unsigned long* flags)
{
	if (p->exit_phase == XS_DEAD || !wait_eligible(w, p))
		return 0;
	if (p->exit_phase == XS_ZOMBIE)
		return wait_reap_zombie(w, p, flags);
	// Alive: it may be reported later. Stop and continue reports need
	// job control, which does not exist yet.
	w->no_task_error = 0;
	return 0;
}

static int wait_scan(wait_request* w)
{
	w->no_task_error = -ECHILD;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	task_struct* p;
	list_for_each_entry(p, &get_current()->children, sibling_link) {
		int ret = wait_check_task(w, p, &flags);
		if (ret)
			return ret; // the lock went with the report
	}
	spin_unlock_irqrestore(&task_list_lock, flags);
	if (w->no_task_error == 0 && !(w->options & WNOHANG))
		return WAIT_AGAIN;
	return w->no_task_error;
}

struct wait_waiter {
	wait_entry entry;
	wait_request* request;
};

// Wakes the waiter only for a child its request matches.
static int wait_wake_callback(wait_entry* entry, unsigned int mode, int wake_flags, void* key)
{
	wait_waiter* waiter = entry_of(entry, wait_waiter, entry);
	auto* child = static_cast<task_struct*>(key);
	wait_request* w = waiter->request;
	if (w->type == WAIT_TYPE_PID && child->task_pids[PIDTYPE_PID] != w->match)
		return 0;
	if ((w->options & WAIT_OWN_THREAD) && child->parent != entry->private_)
		return 0;
	return default_wake_function(entry, mode, wake_flags, key);
}

int wait_for_children(wait_request* w)
{
	wait_waiter waiter;
	waiter.request = w;
	init_waitqueue_func_entry(&waiter.entry, wait_wake_callback, get_current());
	waitqueue_head* queue = &get_current()->wait_chldexit;
	add_wait_queue(queue, &waiter.entry);
	int ret;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = wait_scan(w);
		if (ret != WAIT_AGAIN || task_signal_pending(get_current()))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(queue, &waiter.entry);
	return ret;
}

int child_wait_by_number(int nr, int* status)
{
	wait_request w{};
	w.type = WAIT_TYPE_PID;
	w.options = WEXITED;
	w.match = find_get_pid(nr);
	int ret = wait_for_children(&w);
	if (ret > 0 && w.status)
		*status = w.status;
	put_pid(w.match);
	return ret;
}

void reap_children_forever()
{
	for (;;) {
		wait_request w{};
		w.type = WAIT_TYPE_ANY;
		w.options = WEXITED | WAIT_ALL_CHILDREN;
		if (wait_for_children(&w) != -ECHILD)
			continue;
		// No child at all: sleep until one is adopted or made and exits.
		task_struct* t = get_current();
		(void)wait_event_interruptible(t->wait_chldexit, [t] { return !list_empty(&t->children); });
	}
}

} // namespace tarvo
