// Task exit, reaping and waiting: the group's exit bookkeeping, the
// release of what the task holds, reparenting (to a live thread, a child
// subreaper or the reaper), zombies and their notification, and the wait
// calls with stop and continue reports, for children and for tracees.
#include <asm/ptrace.h>
#include <asm/thread_state.h>
#include <asm/uaccess.h>
#include <tarvo/proc_fs.h>
#include <tarvo/fdtable.h>
#include <tarvo/fs_struct.h>
#include <tarvo/rcupdate_trace.h>
#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/completion.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/mm_detach.h>
#include <tarvo/mm_dumpable.h>
#include <tarvo/hardirq.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/err.h>
#include <tarvo/open.h>
#include <tarvo/pid.h>
#include <tarvo/pidfd.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/ptrace.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal.h>
#include <tarvo/syscalls.h>
#include <tarvo/task_work.h>
#include <tarvo/vm_area.h>

#include "task_tree.h"

namespace tarvo {

unsigned int oops_limit = 10000;
static atomic_t oops_count;

int oops_count_read() { return atomic_read(&oops_count); }

// --- Exit ------------------------------------------------------------------------------

// A process group is orphaned when no member has a parent in another
// group of the same session (members whose parent is init do not count).
static bool pgrp_will_be_orphaned(pid* group, task_struct* ignored)
{
	if (!group)
		return true;
	for (hlist_node* n = group->users[PIDTYPE_PGID].first; n; n = n->next) {
		task_struct* p = entry_of(n, task_struct, pid_links[PIDTYPE_PGID]);
		if (p == ignored || (p->exit_phase && p->sig.signal->nr_threads <= 1) || p->origin_parent->tgid == 1)
			continue;
		task_struct* parent = p->origin_parent;
		if (parent->task_pids[PIDTYPE_PGID] != group && parent->task_pids[PIDTYPE_SID] == p->task_pids[PIDTYPE_SID])
			return false;
	}
	return true;
}

static bool pgrp_has_stopped_member(pid* group)
{
	for (hlist_node* n = group->users[PIDTYPE_PGID].first; n; n = n->next) {
		task_struct* p = entry_of(n, task_struct, pid_links[PIDTYPE_PGID]);
		if (p->sig.signal->flags & SG_STOP_STOPPED)
			return true;
	}
	return false;
}

// A stopped process group that loses its last outside parent (one in
// another group of the same session) is sent SIGHUP and SIGCONT, so it is
// not left stopped with nobody to continue it. On exit parent is null:
// the task's real parent counts and the task itself does not. Task-list
// lock held.
static void orphaned_pgrp_kill(task_struct* task, task_struct* parent)
{
	task_struct* ignored = nullptr;
	if (!parent) {
		parent = task->sig.leader->origin_parent;
		ignored = task;
	}
	pid* group = task->task_pids[PIDTYPE_PGID];
	if (parent->task_pids[PIDTYPE_PGID] == group || parent->task_pids[PIDTYPE_SID] != task->task_pids[PIDTYPE_SID])
		return;
	if (!pgrp_will_be_orphaned(group, ignored) || !pgrp_has_stopped_member(group))
		return;
	(void)pgrp_send_signal(SIGHUP, SEND_PRIV, group);
	(void)pgrp_send_signal(SIGCONT, SEND_PRIV, group);
}

static task_struct* first_live_thread(task_struct* t)
{
	task_struct* th;
	list_for_each_entry(th, &t->sig.signal->thread_head, sig.thread_link)
		if (!(th->flags & TF_EXITING))
			return th;
	return nullptr;
}

// The new parent of an exiting task's children: a live thread of its own
// group, else the nearest ancestor marked as child subreaper, else the
// namespace's reaper.
static task_struct* reaper_find_new(task_struct* t)
{
	task_struct* th = first_live_thread(t);
	if (th)
		return th;
	if (t->sig.signal->has_child_subreaper) {
		for (task_struct* a = t->sig.leader->origin_parent; a != &init_task && a != init_pid_ns.reaper;
		     a = a->sig.leader->origin_parent) {
			if (!a->sig.signal->is_child_subreaper)
				continue;
			th = first_live_thread(a);
			if (th)
				return th;
		}
	}
	return init_pid_ns.reaper;
}

// Children go to a new parent; a zombie among them is told to it and may
// be reaped at once. Called with the task-list lock held.
static void children_reparent(task_struct* t, list_links* dead)
{
	if (list_empty(&t->children))
		return;
	task_struct* reaper = reaper_find_new(t);
	BUG_ON(!reaper || reaper == t);
	bool other_group = reaper->sig.signal != t->sig.signal;
	task_struct* child;
	list_for_each_entry(child, &t->children, sibling_link) {
		child->origin_parent = reaper;
		if (!child->sig.ptrace)
			child->parent = reaper;
		if (!other_group || child->exit_phase == XS_DEAD)
			continue;
		child->exit_notify_signal = SIGCHLD;
		if (!child->sig.ptrace && child->exit_phase == XS_ZOMBIE && child->sig.signal->nr_threads <= 1 &&
		    notify_parent_exit(child, SIGCHLD)) {
			child->exit_phase = XS_DEAD;
			list_add_tail(&child->release_link, dead);
		}
		orphaned_pgrp_kill(child, t);
	}
	list_splice_tail_init(&t->children, &reaper->children);
}

static void exit_notify_tree(task_struct* t)
{
	LIST_HEAD(dead);
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	ptrace_release_tracees(t, &dead);
	children_reparent(t, &dead);
	if (!READ_ONCE(t->sig.signal->live))
		orphaned_pgrp_kill(t->sig.leader, nullptr);
	t->exit_phase = XS_ZOMBIE;
	bool leader = t->sig.leader == t;
	bool alone = t->sig.signal->nr_threads <= 1;
	// An exec from another thread waits for the leader to be a zombie.
	if (leader && t->sig.signal->exec_wait_count < 0)
		wake_up_process(t->sig.signal->group_exec_task);
	// A thread's own pidfd is ready now; a process's when it is reported.
	if (!leader || !alone)
		wake_up_all(&t->task_pids[PIDTYPE_PID]->wait_pidfd);
	bool reap;
	if (t->sig.ptrace) {
		// The tracer is told of every traced thread; the real parent's
		// signal goes only to a tracer that is the real parent.
		if (leader && alone)
			t->sig.signal->leader_reported = true;
		int sig = (leader && alone && ptrace_tracer_is_parent(t)) ? t->exit_notify_signal : SIGCHLD;
		reap = notify_parent_exit(t, sig);
	} else {
		// A thread is reaped at once; a leader is told to its parent once
		// its other threads are released, and reaped when nobody wants its
		// status.
		bool report = leader && alone && !t->sig.signal->leader_reported;
		if (report)
			t->sig.signal->leader_reported = true;
		reap = !leader || (report && notify_parent_exit(t, t->exit_notify_signal));
	}
	if (reap) {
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
	signal_group* sg = t->sig.signal;
	if (ptrace_event_enabled(t, PT_EVENT_EXIT))
		(void)ptrace_notify_current(SIGTRAP | (PT_EVENT_EXIT << 8), static_cast<unsigned long>(code));
	spin_lock_irq(&t->sig.sighand->lock);
	if (--sg->quick_threads == 0 && !(sg->flags & SG_GROUP_EXIT)) {
		sg->flags = SG_GROUP_EXIT;
		sg->group_exit_code = code;
		sg->group_stop_count = 0;
	}
	spin_unlock_irq(&t->sig.sighand->lock);
	signal_exit_prepare(t);
	if (__atomic_sub_fetch(&sg->live, 1, __ATOMIC_ACQ_REL) == 0 && t->tgid == 1)
		panic("Attempted to kill init! exitcode=0x%08x\n", sg->group_exit_code ? sg->group_exit_code : code);
	t->exit_status = code;
	mm_detach_notify(t);
	t->trace.dumpable_at_release = t->mm && mm_get_dumpable(t->mm) == 1;
	task_mm_exit(t);
	thread_state_release(t);
	files_exit(t);
	fs_struct_exit(t);
	task_work_drain();
	rcu_trace_task_exit(t);
	exit_notify_tree(t);
	task_final_schedule();
}

void thread_group_exit(int code)
{
	task_struct* t = get_current();
	signal_group* sg = t->sig.signal;
	if (sg->flags & SG_GROUP_EXIT) {
		code = sg->group_exit_code;
	} else if (sg->group_exec_task) {
		code = 0;
	} else {
		spin_lock_irq(&t->sig.sighand->lock);
		if (sg->flags & SG_GROUP_EXIT) {
			code = sg->group_exit_code;
		} else if (sg->group_exec_task) {
			code = 0;
		} else {
			sg->group_exit_code = code;
			sg->flags = SG_GROUP_EXIT;
			(void)signal_kill_other_threads(t);
		}
		spin_unlock_irq(&t->sig.sighand->lock);
	}
	task_exit(code);
}

bool current_pgrp_is_orphaned()
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	bool orphaned = pgrp_will_be_orphaned(get_current()->task_pids[PIDTYPE_PGID], nullptr);
	spin_unlock_irqrestore(&task_list_lock, flags);
	return orphaned;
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

// --- Exec: the caller becomes its group's only thread -----------------------------------

// Marks the caller as its group's exec task, makes every other thread exit
// and sleeps (killably) until they are released; the old leader, when the
// caller is not it, is only waited for until it is a zombie. -EAGAIN when
// the group is already exiting or executing, or a fatal signal came.
static int exec_others_exit(task_struct* t)
{
	signal_group* sg = t->sig.signal;
	sighand_table* sh = t->sig.sighand;
	spin_lock_irq(&sh->lock);
	if ((sg->flags & SG_GROUP_EXIT) || sg->group_exec_task) {
		spin_unlock_irq(&sh->lock);
		return -EAGAIN;
	}
	sg->group_exec_task = t;
	const int others = signal_kill_other_threads(t);
	sg->exec_wait_count = t->sig.leader == t ? others : others - 1;
	while (sg->exec_wait_count) {
		set_current_state(TASK_KILLABLE);
		spin_unlock_irq(&sh->lock);
		schedule();
		if (fatal_signal_pending(t))
			return -EAGAIN;
		spin_lock_irq(&sh->lock);
	}
	spin_unlock_irq(&sh->lock);
	return 0;
}

// The caller takes the zombie leader's identity: its start time, its
// process id (the two thread ids are exchanged), the group, process-group
// and session ids, its places in the task list and in its parent's
// children; then the old leader, now a plain dead thread, is released.
// Task-list lock held; released here.
static void exec_take_leader_place(task_struct* t, task_struct* leader, unsigned long flags)
{
	t->start_ns = leader->start_ns;
	pid_swap_thread_ids(t, leader);
	for (unsigned int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
		pid_transfer_link(leader, t, static_cast<pid_type>(type));
	list_del(&t->task_link);
	list_replace_init(&leader->task_link, &t->task_link);
	list_replace_init(&leader->sibling_link, &t->sibling_link);
	// A thread's parent links may be stale: the leader's are the group's.
	t->origin_parent = leader->origin_parent;
	if (!t->sig.ptrace)
		t->parent = t->origin_parent;
	t->sig.leader = t;
	leader->sig.leader = t;
	t->exit_notify_signal = SIGCHLD;
	leader->exit_notify_signal = -1;
	leader->exit_phase = XS_DEAD;
	// A tracer waiting for the old leader must not wait for it any more.
	if (leader->sig.ptrace)
		__wake_up_sync_key(&leader->parent->sig.signal->wait_chldexit, TASK_INTERRUPTIBLE, leader);
	spin_unlock_irqrestore(&task_list_lock, flags);
	task_release(leader);
}

// A thread that is not the leader waits (killably) for the old leader to
// be a zombie and takes its place: 0 or -EAGAIN.
static int exec_become_leader(task_struct* t)
{
	task_struct* leader = t->sig.leader;
	signal_group* sg = t->sig.signal;
	unsigned long flags;
	for (;;) {
		spin_lock_irqsave(&task_list_lock, flags);
		sg->exec_wait_count = -1; // the leader's exit wakes us
		if (leader->exit_phase)
			break;
		set_current_state(TASK_KILLABLE);
		spin_unlock_irqrestore(&task_list_lock, flags);
		schedule();
		if (fatal_signal_pending(t))
			return -EAGAIN;
	}
	exec_take_leader_place(t, leader, flags);
	return 0;
}

// The group has no exec in progress any more.
static void exec_group_done(task_struct* t)
{
	signal_group* sg = t->sig.signal;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	spin_lock(&t->sig.sighand->lock);
	sg->group_exec_task = nullptr;
	sg->exec_wait_count = 0;
	spin_unlock(&t->sig.sighand->lock);
	spin_unlock_irqrestore(&task_list_lock, flags);
}

int exec_become_sole_thread()
{
	task_struct* t = get_current();
	if (t->sig.leader != t || t->sig.signal->nr_threads > 1) {
		int err = exec_others_exit(t);
		if (!err && t->sig.leader != t)
			err = exec_become_leader(t);
		// Only this task sets the mark to itself and clears it.
		if (t->sig.signal->group_exec_task == t)
			exec_group_done(t);
		if (err)
			return err;
	}
	t->exit_notify_signal = SIGCHLD;
	return 0;
}

// --- Reaping ---------------------------------------------------------------------------

void task_release(task_struct* p)
{
	cred_process_uncount(p);
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	BUG_ON(!list_empty(&p->trace.tracees));
	if (p->sig.ptrace)
		ptrace_unlink_tracee(p);
	pid* own = get_pid(p->task_pids[PIDTYPE_PID]);
	task_struct* leader = p->sig.leader;
	thread_count--;
	// A thread uses only its own id; a leader also the group's.
	for (int type = leader == p ? PIDTYPE_MAX - 1 : PIDTYPE_PID; type >= 0; type--)
		pid_detach_task(p, static_cast<pid_type>(type));
	list_del_init(&p->task_link);
	list_del_init(&p->sibling_link);
	spin_unlock_irqrestore(&task_list_lock, flags);
	signal_records_release(p);
	proc_pid_flush_inodes(own);
	put_pid(own);
	task_visible_put(p);
	if (leader == p)
		return;

	// The last thread gone: a zombie leader is told to its parent now.
	bool reap = false;
	spin_lock_irqsave(&task_list_lock, flags);
	signal_group* sg = leader->sig.signal;
	if (leader->exit_phase == XS_ZOMBIE && sg->nr_threads == 1 && !sg->leader_reported) {
		sg->leader_reported = true;
		if (notify_parent_exit(leader, leader->exit_notify_signal)) {
			leader->exit_phase = XS_DEAD;
			reap = true;
		}
	}
	spin_unlock_irqrestore(&task_list_lock, flags);
	if (reap)
		task_release(leader);
}

// --- Waiting ---------------------------------------------------------------------------

// A tracee is always eligible; a child by its exit signal and the options.
static bool wait_eligible(const wait_request* w, const task_struct* p, bool traced)
{
	if (w->type == WAIT_TYPE_PID && p->task_pids[PIDTYPE_PID] != w->match)
		return false;
	if (w->type == WAIT_TYPE_PGID && p->task_pids[PIDTYPE_PGID] != w->match)
		return false;
	if (traced || (w->options & WAIT_ALL_CHILDREN))
		return true;
	return (p->exit_notify_signal != SIGCHLD) == !!(w->options & WAIT_CLONE_CHILDREN);
}

// A tracer that reaped a leader whose real parent is elsewhere lets go of
// it and hands it on: the real parent is told now and may reap it.
static void wait_hand_to_parent(task_struct* p)
{
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	ptrace_unlink_tracee(p);
	bool reap = notify_parent_exit(p, p->exit_notify_signal);
	p->exit_phase = reap ? XS_DEAD : XS_ZOMBIE;
	spin_unlock_irqrestore(&task_list_lock, flags);
	if (reap)
		task_release(p);
}

// Reports a zombie and, unless WNOWAIT, reaps it. Entered with the
// task-list lock held; returns with it released when it reports.
static int wait_reap_zombie(wait_request* w, task_struct* p, unsigned long* flags)
{
	if (!(w->options & WEXITED))
		return 0;
	int nr = pid_vnr(p->task_pids[PIDTYPE_PID]);
	signal_group* sg = p->sig.signal;
	w->status = (sg->flags & SG_GROUP_EXIT) ? sg->group_exit_code : p->exit_status;
	w->uid = p->real_cred ? p->real_cred->uid : 0;
	if (w->status & 0x7f) {
		w->cause = (w->status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		w->report = w->status & 0x7f;
	} else {
		w->cause = CLD_EXITED;
		w->report = w->status >> 8;
	}
	if (w->options & WNOWAIT) {
		spin_unlock_irqrestore(&task_list_lock, *flags);
		return nr;
	}
	const bool hand_on = p->sig.ptrace && p->sig.leader == p && !ptrace_tracer_is_parent(p);
	unsigned int zombie = XS_ZOMBIE;
	if (!__atomic_compare_exchange_n(&p->exit_phase, &zombie, hand_on ? XS_TRACE : XS_DEAD, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED))
		return 0; // another waiter won
	spin_unlock_irqrestore(&task_list_lock, *flags);
	if (hand_on)
		wait_hand_to_parent(p);
	else
		task_release(p);
	return nr;
}

// Entered with the task-list lock; returns with it released when it reports.
static int wait_report_locked_out(wait_request* w, task_struct* p, unsigned long* flags)
{
	w->uid = p->real_cred ? p->real_cred->uid : 0;
	int nr = pid_vnr(p->task_pids[PIDTYPE_PID]);
	spin_unlock_irqrestore(&task_list_lock, *flags);
	return nr;
}

// A stop, reported once (unless WNOWAIT): a tracee's tracing stop, or the
// group stop of a child.
static int wait_stopped_report(wait_request* w, task_struct* p, bool traced, unsigned long* flags)
{
	if (!traced && !(w->options & WSTOPPED))
		return 0;
	sighand_table* sh = p->sig.sighand;
	if (!sh)
		return 0;
	spin_lock(&sh->lock);
	int* slot = nullptr;
	const u32 jc = p->sig.job_control;
	if (traced && (jc & JC_TRACED) && !(jc & JC_LISTENING))
		slot = &p->exit_code;
	else if (p->sig.signal->flags & SG_STOP_STOPPED)
		slot = &p->sig.signal->group_exit_code;
	int code = slot ? *slot : 0;
	if (code && !(w->options & WNOWAIT))
		*slot = 0;
	spin_unlock(&sh->lock);
	if (!code)
		return 0;
	w->cause = traced ? CLD_TRAPPED : CLD_STOPPED;
	w->report = code;
	w->status = (code << 8) | 0x7f;
	return wait_report_locked_out(w, p, flags);
}

static int wait_continued_report(wait_request* w, task_struct* p, unsigned long* flags)
{
	if (!(w->options & WCONTINUED))
		return 0;
	signal_group* sg = p->sig.signal;
	sighand_table* sh = p->sig.sighand;
	if (!sh)
		return 0;
	spin_lock(&sh->lock);
	const bool continued = sg->flags & SG_STOP_CONTINUED;
	if (continued && !(w->options & WNOWAIT))
		sg->flags &= ~SG_STOP_CONTINUED;
	spin_unlock(&sh->lock);
	if (!continued)
		return 0;
	w->cause = CLD_CONTINUED;
	w->report = SIGCONT;
	w->status = 0xffff;
	return wait_report_locked_out(w, p, flags);
}

static int wait_check_task(wait_request* w, task_struct* p, bool traced, unsigned long* flags)
{
	if (p->exit_phase == XS_DEAD || !wait_eligible(w, p, traced))
		return 0;
	if (p->exit_phase == XS_TRACE) {
		if (!traced)
			w->no_task_error = 0;
		return 0;
	}
	// A child traced from within its parent's group is waited as a tracee.
	if (!traced && p->sig.ptrace && ptrace_tracer_is_parent(p))
		traced = true;
	if (p->exit_phase == XS_ZOMBIE) {
		// A leader whose other threads live is reaped with the last of them.
		const bool delayed = p->sig.leader == p && p->sig.signal->nr_threads > 1;
		if (!delayed && (traced || !p->sig.ptrace))
			return wait_reap_zombie(w, p, flags);
		if (!traced || (w->options & (WCONTINUED | WEXITED)))
			w->no_task_error = 0;
	} else {
		w->no_task_error = 0;
	}
	int ret = wait_stopped_report(w, p, traced, flags);
	return ret ? ret : wait_continued_report(w, p, flags);
}

static int wait_scan(wait_request* w)
{
	w->no_task_error = -ECHILD;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	task_struct* cur = get_current();
	task_struct* th;
	list_for_each_entry(th, &cur->sig.signal->thread_head, sig.thread_link) {
		if ((w->options & WAIT_OWN_THREAD) && th != cur)
			continue;
		task_struct* p;
		list_for_each_entry(p, &th->children, sibling_link) {
			int ret = wait_check_task(w, p, false, &flags);
			if (ret)
				return ret; // the lock went with the report
		}
		list_for_each_entry(p, &th->trace.tracees, trace.tracee_link) {
			int ret = wait_check_task(w, p, true, &flags);
			if (ret)
				return ret;
		}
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
	waitqueue_head* queue = &get_current()->sig.signal->wait_chldexit;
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
		(void)wait_event_interruptible(t->sig.signal->wait_chldexit, [t] { return !list_empty(&t->children); });
	}
}

} // namespace tarvo

// --- The wait system calls -------------------------------------------------------------

namespace tarvo {

constexpr unsigned int WAIT_HIGH_OPTIONS = WAIT_OWN_THREAD | WAIT_ALL_CHILDREN | WAIT_CLONE_CHILDREN;

// The process group or pid a wait matches, with a reference (null: none).
static pid* wait_match_get(int type, int nr)
{
	if (type == WAIT_TYPE_ANY)
		return nullptr;
	if (type == WAIT_TYPE_PGID && nr == 0)
		return get_pid(get_current()->task_pids[PIDTYPE_PGID]);
	return find_get_pid(nr);
}

// Waits for a child; a specific id that names nobody can never match.
static int wait_run(wait_request* w, int nr)
{
	if (!w->match)
		w->match = wait_match_get(w->type, nr);
	int ret = (w->type != WAIT_TYPE_ANY && !w->match) ? -ECHILD : wait_for_children(w);
	put_pid(w->match);
	if (ret == WAIT_AGAIN)
		ret = -ERESTARTSYS;
	return ret;
}

long sys_wait4(pt_regs* regs)
{
	int nr = static_cast<int>(regs->di);
	unsigned int options = static_cast<unsigned int>(regs->dx);
	if (options & ~(WNOHANG | WSTOPPED | WCONTINUED | WAIT_HIGH_OPTIONS))
		return -EINVAL;
	if (nr == static_cast<int>(0x80000000u))
		return -ESRCH;
	wait_request w{};
	w.options = options | WEXITED;
	if (nr == -1) {
		w.type = WAIT_TYPE_ANY;
	} else if (nr <= 0) {
		w.type = WAIT_TYPE_PGID;
		nr = -nr;
	} else {
		w.type = WAIT_TYPE_PID;
	}
	int ret = wait_run(&w, nr);
	if (ret > 0 && regs->si) {
		u32 status = static_cast<u32>(w.status);
		if (copy_to_user(reinterpret_cast<void*>(regs->si), &status, sizeof(status)))
			return -EFAULT;
	}
	if (ret > 0 && regs->r10) {
		static const u8 usage[144] = {}; // resource usage is not accounted yet
		if (copy_to_user(reinterpret_cast<void*>(regs->r10), usage, sizeof(usage)))
			return -EFAULT;
	}
	return ret;
}

long sys_waitid(pt_regs* regs)
{
	int idtype = static_cast<int>(regs->di);
	int id = static_cast<int>(regs->si);
	unsigned int options = static_cast<unsigned int>(regs->r10);
	if (options & ~(WNOHANG | WSTOPPED | WEXITED | WCONTINUED | WNOWAIT | WAIT_HIGH_OPTIONS))
		return -EINVAL;
	if (!(options & (WSTOPPED | WEXITED | WCONTINUED)))
		return -EINVAL;
	wait_request w{};
	w.options = options;
	bool nonblocking_fd = false;
	switch (idtype) {
	case 0: w.type = WAIT_TYPE_ANY; break;
	case 1:
		if (id <= 0)
			return -EINVAL;
		w.type = WAIT_TYPE_PID;
		break;
	case 2:
		if (id < 0)
			return -EINVAL;
		w.type = WAIT_TYPE_PGID;
		break;
	case 3: {
		if (id < 0)
			return -EINVAL;
		unsigned int open_flags = 0;
		w.match = pidfd_to_pid(id, &open_flags);
		if (IS_ERR(w.match))
			return PTR_ERR(w.match);
		w.type = WAIT_TYPE_PID;
		if ((open_flags & O_NONBLOCK) && !(options & WNOHANG)) {
			w.options |= WNOHANG;
			nonblocking_fd = true;
		}
		break;
	}
	default: return -EINVAL;
	}
	int ret = wait_run(&w, id);
	// Nothing to report through a non-blocking pidfd: try again later.
	if (ret == 0 && nonblocking_fd)
		return -EAGAIN;
	if (ret < 0)
		return ret;
	if (ret > 0 && regs->r8) {
		static const u8 usage[144] = {};
		if (copy_to_user(reinterpret_cast<void*>(regs->r8), usage, sizeof(usage)))
			return -EFAULT;
	}
	if (!regs->dx)
		return 0;
	if (regs->dx > TASK_SIZE_MAX)
		return -EFAULT;
	// Only these six fields are stored; the rest of the record is the caller's.
	struct {
		int signo, err, code, pad, pid;
		u32 uid;
		int status;
	} out{ ret > 0 ? SIGCHLD : 0, 0, ret > 0 ? w.cause : 0, 0, ret, ret > 0 ? w.uid : 0, ret > 0 ? w.report : 0 };
	u8* u = reinterpret_cast<u8*>(regs->dx);
	if (copy_to_user(u, &out, 12) || copy_to_user(u + 16, &out.pid, 12))
		return -EFAULT;
	return 0;
}

} // namespace tarvo
