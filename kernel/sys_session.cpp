// Process groups and sessions: moving a process between groups, starting
// a session, and reading either id.
//
// The group's ids are linked on its leader only; the other threads carry
// the same pointers unlinked. All changes run under the task-list lock.
#include <asm/ptrace.h>
#include <tarvo/errno.h>
#include <tarvo/pid.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/signal_types.h>
#include <tarvo/syscalls.h>

#include "task_tree.h"

namespace tarvo {

namespace {

// Gives every thread of leader's group the identifier new_id of the type.
void group_change_id(task_struct* leader, pid_type type, pid* new_id)
{
	if (leader->task_pids[type] == new_id)
		return;
	pid_change_task(leader, type, new_id);
	task_struct* t;
	list_for_each_entry(t, &leader->sig.signal->thread_head, sig.thread_link)
		if (t != leader)
			t->task_pids[type] = new_id;
}

// Whether some process of the session carries the process-group id.
bool group_in_session(pid* group, pid* session)
{
	for (hlist_node* n = group->users[PIDTYPE_PGID].first; n; n = n->next) {
		task_struct* p = entry_of(n, task_struct, pid_links[PIDTYPE_PGID]);
		if (p->task_pids[PIDTYPE_SID] == session)
			return true;
	}
	return false;
}

bool is_group_leader(const task_struct* p) { return p->sig.leader == p; }

// setpgid's checks and move, under the task-list lock.
int move_to_group(task_struct* me, int nr, int group_nr)
{
	task_struct* p = find_task_by_current_vpid(nr);
	if (!p)
		return -ESRCH;
	if (!is_group_leader(p))
		return -EINVAL;
	if (p->origin_parent && p->origin_parent->sig.signal == me->sig.signal) {
		if (p->task_pids[PIDTYPE_SID] != me->task_pids[PIDTYPE_SID])
			return -EPERM;
		if (!(p->flags & TF_FORKNOEXEC))
			return -EACCES;
	} else if (p->sig.signal != me->sig.signal) {
		return -ESRCH;
	}
	if (p->sig.signal->session_leader)
		return -EPERM;
	pid* group = p->task_pids[PIDTYPE_PID];
	if (group_nr != nr) {
		group = find_vpid(group_nr);
		if (!group || !group_in_session(group, me->task_pids[PIDTYPE_SID]))
			return -EPERM;
	}
	group_change_id(p, PIDTYPE_PGID, group);
	return 0;
}

// The caller's (nr 0) or another process's identifier of the type, as a
// number in the caller's namespace.
long id_of(int nr, pid_type type)
{
	rcu_read_lock();
	task_struct* p = nr ? find_task_by_current_vpid(nr) : get_current();
	long result = -ESRCH;
	if (p && p->task_pids[type])
		result = pid_vnr(p->task_pids[type]);
	rcu_read_unlock();
	return result;
}

} // namespace

long sys_setpgid(pt_regs* regs)
{
	task_struct* me = get_current();
	int nr = static_cast<int>(regs->di);
	int group_nr = static_cast<int>(regs->si);
	if (!nr)
		nr = pid_vnr(me->sig.leader->task_pids[PIDTYPE_PID]);
	if (!group_nr)
		group_nr = nr;
	if (group_nr < 0)
		return -EINVAL;
	unsigned long flags;
	rcu_read_lock();
	spin_lock_irqsave(&task_list_lock, flags);
	int err = move_to_group(me, nr, group_nr);
	spin_unlock_irqrestore(&task_list_lock, flags);
	rcu_read_unlock();
	return err;
}

long sys_getpgid(pt_regs* regs) { return id_of(static_cast<int>(regs->di), PIDTYPE_PGID); }
long sys_getpgrp(pt_regs*) { return id_of(0, PIDTYPE_PGID); }
long sys_getsid(pt_regs* regs) { return id_of(static_cast<int>(regs->di), PIDTYPE_SID); }

long session_create()
{
	task_struct* leader = get_current()->sig.leader;
	pid* sid = leader->task_pids[PIDTYPE_PID];
	long err = -EPERM;
	unsigned long flags;
	spin_lock_irqsave(&task_list_lock, flags);
	bool group_exists = pid_task(sid, PIDTYPE_PGID) != nullptr;
	if (!leader->sig.signal->session_leader && !group_exists) {
		leader->sig.signal->session_leader = true;
		group_change_id(leader, PIDTYPE_SID, sid);
		group_change_id(leader, PIDTYPE_PGID, sid);
		err = 0;
	}
	spin_unlock_irqrestore(&task_list_lock, flags);
	// A new session has no controlling terminal: the terminal layer finds
	// it by session, so leaving the old one detaches it.
	return err ? err : pid_vnr(sid);
}

long sys_setsid(pt_regs*) { return session_create(); }

} // namespace tarvo
