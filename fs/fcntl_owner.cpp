// File owners for signal-driven I/O, and asynchronous-notification lists.
// Lock order: the file's state lock -> fasync_list_lock -> an entry's lock.
// Delivery takes an entry's lock, then the owner's, both for reading with
// interrupts saved, under RCU: kill_fasync may run in interrupt context.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/open.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

DEFINE_SPINLOCK(fasync_list_lock);

// The poll bits placed in the signal information, per reason 1..6.
constexpr long band_table[6] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

// Signals with codes of their own get SI_SIGIO instead of the reason.
bool signal_has_own_codes(int sig)
{
	switch (sig) {
	case 4:	 // SIGILL
	case 5:	 // SIGTRAP
	case 7:	 // SIGBUS
	case 8:	 // SIGFPE
	case 11: // SIGSEGV
	case 17: // SIGCHLD
	case 31: // SIGSYS
		return true;
	default:
		return false;
	}
}
constexpr int SI_SIGIO = -5;

bool sigio_permitted(const fown_record* owner, task_struct* task)
{
	const cred* c = rcu_dereference(task->real_cred);
	return owner->euid == 0 || owner->euid == c->suid || owner->euid == c->uid || owner->uid == c->suid ||
	       owner->uid == c->uid;
}

void sigio_send_to_task(task_struct* task, fown_record* owner, int fd, int reason)
{
	int signum = READ_ONCE(owner->signum);
	if (!sigio_permitted(owner, task))
		return;
	if (signum == 0) {
		(void)sigio_queue_to_task(task, 0, 0, 0, fd);
		return;
	}
	int code = signal_has_own_codes(signum) ? SI_SIGIO : reason;
	long band = reason >= 1 && reason <= 6 ? band_table[reason - 1] : 0;
	if (!sigio_queue_to_task(task, signum, code, band, fd))
		(void)sigio_queue_to_task(task, 0, 0, 0, fd); // queue full: plain SIGIO
}

template <typename Fn>
void for_each_owner_task(fown_record* owner, Fn fn)
{
	if (!owner->owner_pid)
		return;
	if (owner->pid_type != FOWN_GROUP) {
		pid_type type = owner->pid_type == FOWN_THREAD ? PIDTYPE_PID : PIDTYPE_TGID;
		task_struct* t = pid_task(owner->owner_pid, type);
		if (t)
			fn(t);
		return;
	}
	for (hlist_node* node = rcu_dereference(owner->owner_pid->users[PIDTYPE_PGID].first); node;
	     node = rcu_dereference(node->next))
		fn(entry_of(node, task_struct, pid_links[PIDTYPE_PGID]));
}

void sigio_send(fown_record* owner, int fd, int reason)
{
	unsigned long flags;
	read_lock_irqsave(&owner->lock, flags);
	RcuReadGuard guard;
	for_each_owner_task(owner, [&](task_struct* t) { sigio_send_to_task(t, owner, fd, reason); });
	read_unlock_irqrestore(&owner->lock, flags);
}

void fasync_free_rcu(rcu_head* head) { kfree(entry_of(head, fasync_entry, rcu)); }

} // namespace

int file_f_owner_allocate(file* f)
{
	if (READ_ONCE(f->f_owner_rec))
		return 0;
	auto* owner = static_cast<fown_record*>(kzalloc(sizeof(fown_record), GFP_KERNEL));
	if (!owner)
		return -ENOMEM;
	owner->file_back = f;
	rwlock_init(&owner->lock);
	fown_record* expected = nullptr;
	if (!__atomic_compare_exchange_n(&f->f_owner_rec, &expected, owner, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		kfree(owner); // another caller installed first
	return 0;
}

void f_owner_release(file* f)
{
	fown_record* owner = f->f_owner_rec;
	if (!owner)
		return;
	if (owner->owner_pid)
		put_pid(owner->owner_pid);
	kfree(owner);
}

namespace {

void __f_setown(file* f, pid* who, int type, bool force)
{
	fown_record* owner = f->f_owner_rec;
	if (WARN_ON_ONCE(!owner))
		return;
	unsigned long flags;
	write_lock_irqsave(&owner->lock, flags);
	if (force || !owner->owner_pid) {
		if (owner->owner_pid)
			put_pid(owner->owner_pid);
		owner->owner_pid = who ? get_pid(who) : nullptr;
		owner->pid_type = type;
		if (who) {
			const cred* c = current_cred();
			owner->uid = c->uid;
			owner->euid = c->euid;
		}
	}
	write_unlock_irqrestore(&owner->lock, flags);
}

} // namespace

int f_setown(file* f, int who, bool force)
{
	if (who == static_cast<int>(0x80000000))
		return -EINVAL;
	int type = FOWN_PROCESS;
	if (who < 0) {
		type = FOWN_GROUP;
		who = -who;
	}
	int err = file_f_owner_allocate(f);
	if (err)
		return err;
	RcuReadGuard guard;
	pid* p = nullptr;
	if (who) {
		p = find_vpid(who);
		if (!p)
			return -ESRCH;
	}
	__f_setown(f, p, type, force);
	return 0;
}

int f_setown_ex(file* f, int type, int id)
{
	if (type < FOWN_THREAD || type > FOWN_GROUP)
		return -EINVAL;
	int err = file_f_owner_allocate(f);
	if (err)
		return err;
	RcuReadGuard guard;
	pid* p = id ? find_vpid(id) : nullptr;
	if (id && !p)
		return -ESRCH;
	__f_setown(f, p, type, true);
	return 0;
}

void f_clear_owner(file* f)
{
	if (f->f_owner_rec)
		__f_setown(f, nullptr, FOWN_PROCESS, true);
}

int f_owner_get_pid(file* f)
{
	fown_record* owner = f->f_owner_rec;
	if (!owner)
		return 0;
	unsigned long flags;
	read_lock_irqsave(&owner->lock, flags);
	int nr = 0;
	if (owner->owner_pid) {
		RcuReadGuard guard;
		bool alive = false;
		for_each_owner_task(owner, [&](task_struct*) { alive = true; });
		if (alive) {
			nr = pid_vnr(owner->owner_pid);
			if (owner->pid_type == FOWN_GROUP)
				nr = -nr;
		}
	}
	read_unlock_irqrestore(&owner->lock, flags);
	return nr;
}

void f_owner_get_ex(file* f, int* type, int* id)
{
	fown_record* owner = f->f_owner_rec;
	*type = 0;
	*id = 0;
	if (!owner)
		return;
	unsigned long flags;
	read_lock_irqsave(&owner->lock, flags);
	*type = owner->pid_type;
	if (owner->owner_pid) {
		RcuReadGuard guard;
		bool alive = false;
		for_each_owner_task(owner, [&](task_struct*) { alive = true; });
		if (alive)
			*id = pid_vnr(owner->owner_pid);
	}
	read_unlock_irqrestore(&owner->lock, flags);
}

int fasync_helper(int fd, file* f, int on, fasync_entry** list)
{
	if (!on) {
		fasync_entry* removed = nullptr;
		{
			SpinGuard state(f->f_state_lock);
			SpinGuard guard(fasync_list_lock);
			for (fasync_entry** link = list; *link; link = &(*link)->next) {
				fasync_entry* e = *link;
				if (e->fa_file != f)
					continue;
				unsigned long flags;
				write_lock_irqsave(&e->lock, flags);
				e->fa_file = nullptr;
				write_unlock_irqrestore(&e->lock, flags);
				*link = e->next;
				removed = e;
				f->f_open_flags &= ~OPEN_ASYNC;
				break;
			}
		}
		if (!removed)
			return 0;
		call_rcu(&removed->rcu, fasync_free_rcu);
		return 1;
	}

	auto* fresh = static_cast<fasync_entry*>(kzalloc(sizeof(fasync_entry), GFP_KERNEL));
	if (!fresh)
		return -ENOMEM;
	{
		SpinGuard state(f->f_state_lock);
		SpinGuard guard(fasync_list_lock);
		for (fasync_entry* e = *list; e; e = e->next) {
			if (e->fa_file != f)
				continue;
			unsigned long flags;
			write_lock_irqsave(&e->lock, flags);
			e->fd = fd;
			write_unlock_irqrestore(&e->lock, flags);
			kfree(fresh);
			return 0;
		}
		rwlock_init(&fresh->lock);
		fresh->magic = FASYNC_MAGIC;
		fresh->fa_file = f;
		fresh->fd = fd;
		fresh->next = *list;
		rcu_assign_pointer(*list, fresh);
		f->f_open_flags |= OPEN_ASYNC;
	}
	return 1;
}

void kill_fasync(fasync_entry** list, int sig, int reason)
{
	if (!READ_ONCE(*list))
		return;
	RcuReadGuard guard;
	for (fasync_entry* e = rcu_dereference(*list); e; e = rcu_dereference(e->next)) {
		if (e->magic != FASYNC_MAGIC) {
			pr_err("kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		unsigned long flags;
		read_lock_irqsave(&e->lock, flags);
		file* f = e->fa_file;
		fown_record* owner = f ? READ_ONCE(f->f_owner_rec) : nullptr;
		if (owner && !(sig == SIGURG && READ_ONCE(owner->signum) == 0))
			sigio_send(owner, e->fd, reason);
		read_unlock_irqrestore(&e->lock, flags);
	}
}

int sigurg_send(file* f)
{
	fown_record* owner = READ_ONCE(f->f_owner_rec);
	if (!owner)
		return 0;
	unsigned long flags;
	read_lock_irqsave(&owner->lock, flags);
	int ret = owner->owner_pid ? 1 : 0;
	if (ret) {
		RcuReadGuard guard;
		for_each_owner_task(owner, [&](task_struct* t) {
			if (sigio_permitted(owner, t))
				(void)sigio_queue_to_task(t, SIGURG, 0, 0, -1);
		});
	}
	read_unlock_irqrestore(&owner->lock, flags);
	return ret;
}

} // namespace tarvo
