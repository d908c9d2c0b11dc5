// Nice values of a process, a process group or all processes of a user.
#include <asm/ptrace.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/pid.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rlimit.h>
#include <tarvo/sched.h>
#include <tarvo/signal_types.h>
#include <tarvo/syscalls.h>
#include <tarvo/user_record.h>

#include "task_tree.h"

namespace tarvo {

namespace {

enum prio_which : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };
constexpr long NICE_MIN = -20, NICE_MAX = 19;

// Whether the task's "Max nice priority" soft limit, or the caller's
// capability, allows lowering its nice value to nice.
bool nice_allowed(const task_struct* p, long nice)
{
	unsigned long limit = READ_ONCE(p->sig.signal->limits.pair[RLIMIT_NICE].cur);
	return static_cast<unsigned long>(20 - nice) <= limit || capable(CAP_SYS_NICE);
}

// One request, and what the matching tasks made of it.
struct prio_walk {
	bool set;
	long nice;   // set: the new value
	long result; // set: -ESRCH, 0 or the last refusal; get: -ESRCH or the largest 20 - nice
};

long prio_set_one(task_struct* p, long nice, long error)
{
	const cred* me = current_cred();
	const cred* them = p->real_cred;
	if (me->euid != them->uid && me->euid != them->euid && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (nice < task_nice(p) && !nice_allowed(p, nice))
		return -EACCES;
	if (int err = cap_rule_safe_nice(p))
		return err;
	set_user_nice(p, nice);
	return error == -ESRCH ? 0 : error;
}

void visit(task_struct* p, prio_walk* w)
{
	if (w->set) {
		w->result = prio_set_one(p, w->nice, w->result);
		return;
	}
	long value = 20 - task_nice(p);
	if (w->result == -ESRCH || value > w->result)
		w->result = value;
}

// Every thread of the process led by leader.
void visit_process(task_struct* leader, prio_walk* w)
{
	task_struct* t;
	list_for_each_entry(t, &leader->sig.signal->thread_head, sig.thread_link)
		visit(t, w);
}

void visit_group(pid* group, prio_walk* w)
{
	for (hlist_node* n = group->users[PIDTYPE_PGID].first; n; n = n->next)
		visit_process(entry_of(n, task_struct, pid_links[PIDTYPE_PGID]), w);
}

void visit_user(u32 uid, prio_walk* w)
{
	task_struct* p;
	list_for_each_entry(p, &init_task.task_link, task_link)
		if (p->pid && p->real_cred->uid == uid)
			visit(p, w);
}

// Selects the tasks by which and who under the task-list lock.
long prio_walk_run(int which, int who, prio_walk* w)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	task_struct* me = get_current();
	u32 uid = current_cred()->uid;
	if (which == PRIO_USER && who) {
		user_record* u = uid_user_find(static_cast<u32>(who));
		if (!u)
			return -ESRCH;
		free_uid(u);
		uid = static_cast<u32>(who);
	}
	unsigned long flags;
	rcu_read_lock();
	spin_lock_irqsave(&task_list_lock, flags);
	if (which == PRIO_PROCESS) {
		task_struct* p = who ? find_task_by_current_vpid(who) : me;
		if (p)
			visit(p, w);
	} else if (which == PRIO_PGRP) {
		pid* group = who ? find_vpid(who) : me->task_pids[PIDTYPE_PGID];
		if (group)
			visit_group(group, w);
	} else {
		visit_user(uid, w);
	}
	spin_unlock_irqrestore(&task_list_lock, flags);
	rcu_read_unlock();
	return w->result;
}

} // namespace

long sys_setpriority(pt_regs* regs)
{
	long nice = static_cast<int>(regs->dx);
	nice = nice < NICE_MIN ? NICE_MIN : nice > NICE_MAX ? NICE_MAX : nice;
	prio_walk w{true, nice, -ESRCH};
	return prio_walk_run(static_cast<int>(regs->di), static_cast<int>(regs->si), &w);
}

long sys_getpriority(pt_regs* regs)
{
	prio_walk w{false, 0, -ESRCH};
	return prio_walk_run(static_cast<int>(regs->di), static_cast<int>(regs->si), &w);
}

} // namespace tarvo
