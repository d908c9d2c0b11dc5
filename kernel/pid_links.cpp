// Links between tasks and their identifiers, and the lookups that go
// from a number or an identifier to a task.
#include <tarvo/bug.h>
#include <tarvo/pid.h>
#include <tarvo/sched.h>

namespace tarvo {

// --- Task links ----------------------------------------------------------------------

static void hlist_add_head_rcu(hlist_node* n, hlist_head* h)
{
	hlist_node* first = h->first;
	n->next = first;
	n->pprev = &h->first;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (first)
		first->pprev = &n->next;
}

void pid_attach_task(task_struct* task, pid_type type)
{
	pid* p = task->task_pids[type];
	hlist_add_head_rcu(&task->pid_links[type], &p->users[type]);
}

static bool pid_has_users(const pid* p)
{
	for (int type = PIDTYPE_MAX - 1; type >= 0; type--)
		if (!hlist_empty(&p->users[type]))
			return true;
	return false;
}

static void pid_change_link(task_struct* task, pid_type type, pid* new_pid)
{
	pid* old = task->task_pids[type];
	__hlist_del(&task->pid_links[type]);
	task->pid_links[type].pprev = nullptr;
	rcu_assign_pointer(task->task_pids[type], new_pid);
	if (type == PIDTYPE_PID) {
		WARN_ON_ONCE(pid_task(old, PIDTYPE_PID));
		wake_up_all(&old->wait_pidfd);
	}
	if (!pid_has_users(old))
		pid_free(old);
}

void pid_detach_task(task_struct* task, pid_type type) { pid_change_link(task, type, nullptr); }

void pid_change_task(task_struct* task, pid_type type, pid* new_pid)
{
	pid_change_link(task, type, new_pid);
	pid_attach_task(task, type);
}

// Puts new_task's node where old_task's was.
void pid_transfer_link(task_struct* old_task, task_struct* new_task, pid_type type)
{
	WARN_ON_ONCE(type == PIDTYPE_PID);
	new_task->task_pids[type] = old_task->task_pids[type];
	hlist_node* n = &new_task->pid_links[type];
	hlist_node* old = &old_task->pid_links[type];
	n->next = old->next;
	n->pprev = old->pprev;
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	if (n->next)
		n->next->pprev = &n->next;
	old->pprev = nullptr;
}

void pid_swap_thread_ids(task_struct* a, task_struct* b)
{
	pid* pa = a->task_pids[PIDTYPE_PID];
	pid* pb = b->task_pids[PIDTYPE_PID];
	hlist_head* ha = &pa->users[PIDTYPE_PID];
	hlist_head* hb = &pb->users[PIDTYPE_PID];
	// Each list holds exactly its task's node: exchange the two lists.
	__hlist_del(&a->pid_links[PIDTYPE_PID]);
	__hlist_del(&b->pid_links[PIDTYPE_PID]);
	a->task_pids[PIDTYPE_PID] = pb;
	b->task_pids[PIDTYPE_PID] = pa;
	hlist_add_head_rcu(&a->pid_links[PIDTYPE_PID], hb);
	hlist_add_head_rcu(&b->pid_links[PIDTYPE_PID], ha);
	int nr = a->pid;
	a->pid = b->pid;
	b->pid = nr;
}

// --- Lookups -------------------------------------------------------------------------

task_struct* pid_task(pid* p, pid_type type)
{
	if (!p)
		return nullptr;
	hlist_node* first = __atomic_load_n(&p->users[type].first, __ATOMIC_ACQUIRE);
	if (!first)
		return nullptr;
	// The node is element `type` of the task's link array.
	auto* links = reinterpret_cast<hlist_node(*)[PIDTYPE_MAX]>(first - type);
	return entry_of(links, task_struct, pid_links);
}

pid_namespace* task_active_pid_ns(task_struct* task)
{
	pid* p = rcu_dereference(task->task_pids[PIDTYPE_PID]);
	return p ? p->levels[p->level].ns : nullptr;
}


pid* find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(get_current())); }


pid* find_get_pid(int nr)
{
	rcu_read_lock();
	pid* p = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return p;
}

task_struct* get_pid_task(pid* p, pid_type type)
{
	rcu_read_lock();
	task_struct* t = pid_task(p, type);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	return t;
}

pid* get_task_pid(task_struct* task, pid_type type)
{
	rcu_read_lock();
	pid* p = get_pid(rcu_dereference(task->task_pids[type]));
	rcu_read_unlock();
	return p;
}


int pid_vnr(const pid* p) { return pid_nr_ns(p, task_active_pid_ns(get_current())); }

int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns)
{
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(get_current());
	int nr = pid_nr_ns(rcu_dereference(task->task_pids[type]), ns);
	rcu_read_unlock();
	return nr;
}

task_struct* find_task_by_pid_in_ns(int nr, pid_namespace* ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct* find_task_by_current_vpid(int nr) { return find_task_by_pid_in_ns(nr, task_active_pid_ns(get_current())); }

task_struct* task_get_by_vpid(int nr)
{
	rcu_read_lock();
	task_struct* t = find_task_by_current_vpid(nr);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	return t;
}

} // namespace tarvo
