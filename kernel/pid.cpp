// Process identifiers: allocation of numbers per namespace from a cyclic ID
// allocator that wraps back to PID_WRAP_FLOOR, so low numbers stay with the
// early system processes; the links between tasks and identifiers; lookups
// by number.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/minmax.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/capability.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

namespace tarvo {

int pid_max = PID_MAX_DEFAULT;
int pid_max_lowest = PID_WRAP_FLOOR + 1;
int pid_max_highest = PID_MAX_LIMIT;

// Guards every namespace's allocator and `allocated`; interrupts off, as
// the release path runs with the task-list lock held.
static DEFINE_SPINLOCK(pid_alloc_lock);
static u64 pid_inode_counter;

pid_namespace init_pid_ns = {
	.numbers = {},
	.allocated = PIDNS_ALLOC_OPEN,
	.reaper = nullptr,
	.pid_cache = nullptr,
	.level = 0,
	.parent = nullptr,
};

// The idle tasks' identifier: never allocated, never freed.
pid init_struct_pid = {
	.count = { { 1 } },
	.level = 0,
	.lock = {},
	.cached_dentry = nullptr,
	.inode_nr = 0,
	.users = {},
	.inode_list = {},
	.wait_pidfd = {},
	.rcu = {},
	.levels = { { 0, &init_pid_ns } },
};

// --- Records -------------------------------------------------------------------------

static size_t pid_record_size(unsigned int level) { return sizeof(pid) + level * sizeof(upid); }

static pid* pid_record_alloc(pid_namespace* ns)
{
	if (ns->pid_cache)
		return static_cast<pid*>(kmem_cache_alloc_noprof(ns->pid_cache, GFP_KERNEL));
	return static_cast<pid*>(kmalloc(pid_record_size(ns->level), GFP_KERNEL));
}

// `ns` is the allocating namespace: the record's own may not be filled in yet.
static void pid_record_free(pid_namespace* ns, pid* p)
{
	if (ns->pid_cache)
		kmem_cache_free(ns->pid_cache, p);
	else
		kfree(p);
}

void put_pid(pid* p)
{
	if (!p)
		return;
	if (refcount_dec_and_test(&p->count))
		pid_record_free(p->levels[p->level].ns, p);
}

static void put_pid_rcu(rcu_head* head) { put_pid(entry_of(head, pid, rcu)); }

// --- Allocation ----------------------------------------------------------------------

// A requested number: 1 only for a namespace without init yet, never at
// or above pid_max, and only for a privileged caller.
static int pid_request_check(pid_namespace* ns, int nr)
{
	if (nr < 1 || nr >= READ_ONCE(pid_max))
		return -EINVAL;
	if (nr != 1 && !ns->reaper)
		return -EINVAL;
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

// One number in one namespace; its slot stays empty until the record is
// whole, so lookups cannot see it half-built.
static int pid_number_alloc(pid_namespace* ns, int requested)
{
	idr_preload(GFP_KERNEL);
	unsigned long flags;
	spin_lock_irqsave(&pid_alloc_lock, flags);
	int nr;
	if (requested) {
		nr = idr_alloc(&ns->numbers, nullptr, requested, requested + 1, GFP_ATOMIC);
		if (nr == -ENOSPC)
			nr = -EEXIST;
	} else {
		int min = ns->numbers.next > static_cast<u32>(PID_WRAP_FLOOR) ? PID_WRAP_FLOOR : 1;
		nr = idr_alloc_cyclic(&ns->numbers, nullptr, min, READ_ONCE(pid_max), GFP_ATOMIC);
	}
	spin_unlock_irqrestore(&pid_alloc_lock, flags);
	idr_preload_end();
	if (nr == -ENOSPC)
		return -EAGAIN;
	return nr;
}

static void pid_numbers_release(pid* p, unsigned int from_level)
{
	unsigned long flags;
	spin_lock_irqsave(&pid_alloc_lock, flags);
	for (unsigned int i = from_level; i <= p->level; i++)
		(void)idr_remove(&p->levels[i].ns->numbers, p->levels[i].nr);
	spin_unlock_irqrestore(&pid_alloc_lock, flags);
}

static void pid_record_init(pid* p, unsigned int level)
{
	refcount_set(&p->count, 1);
	p->level = level;
	spin_lock_init(&p->lock);
	p->cached_dentry = nullptr;
	for (hlist_head& h : p->users)
		INIT_HLIST_HEAD(&h);
	INIT_HLIST_HEAD(&p->inode_list);
	init_waitqueue_head(&p->wait_pidfd);
}

pid* pid_alloc(pid_namespace* ns, const int* set, unsigned int count)
{
	if (count > ns->level + 1)
		return static_cast<pid*>(ERR_PTR(-EINVAL));
	pid* p = pid_record_alloc(ns);
	if (!p)
		return static_cast<pid*>(ERR_PTR(-ENOMEM));
	p->level = ns->level;

	// Deepest level first; `done` is the lowest level filled so far.
	unsigned int done = ns->level + 1;
	int err = 0;
	pid_namespace* tmp = ns;
	for (int i = static_cast<int>(ns->level); i >= 0; i--, tmp = tmp->parent) {
		int requested = 0;
		if (count) {
			requested = set[ns->level - i];
			count--;
			err = pid_request_check(tmp, requested);
			if (err)
				break;
		}
		int nr = pid_number_alloc(tmp, requested);
		if (nr < 0) {
			err = nr;
			break;
		}
		p->levels[i].nr = nr;
		p->levels[i].ns = tmp;
		done = static_cast<unsigned int>(i);
	}
	if (!err) {
		pid_record_init(p, ns->level);
		unsigned long flags;
		spin_lock_irqsave(&pid_alloc_lock, flags);
		if (!(ns->allocated & PIDNS_ALLOC_OPEN)) {
			err = -ENOMEM;
		} else {
			p->inode_nr = ++pid_inode_counter;
			for (unsigned int i = 0; i <= ns->level; i++) {
				(void)idr_replace(&p->levels[i].ns->numbers, p, p->levels[i].nr);
				p->levels[i].ns->allocated++;
			}
		}
		spin_unlock_irqrestore(&pid_alloc_lock, flags);
		if (!err)
			return p;
	}

	if (done <= ns->level)
		pid_numbers_release(p, done);
	{
		unsigned long flags;
		spin_lock_irqsave(&pid_alloc_lock, flags);
		// The namespace's first process failed: start numbering afresh.
		if (ns->allocated == PIDNS_ALLOC_OPEN)
			ns->numbers.next = 0;
		spin_unlock_irqrestore(&pid_alloc_lock, flags);
	}
	pid_record_free(ns, p);
	return static_cast<pid*>(ERR_PTR(err));
}

void pid_free(pid* p)
{
	unsigned long flags;
	spin_lock_irqsave(&pid_alloc_lock, flags);
	for (unsigned int i = 0; i <= p->level; i++) {
		pid_namespace* ns = p->levels[i].ns;
		unsigned int left = --ns->allocated;
		if ((left == 1 || left == 2) && ns->reaper)
			(void)wake_up_process(ns->reaper);
		if (left == PIDNS_ALLOC_OPEN) {
			// The first process of the namespace failed to fork.
			WARN_ON(ns->reaper);
			ns->allocated = 0;
		}
		(void)idr_remove(&ns->numbers, p->levels[i].nr);
	}
	spin_unlock_irqrestore(&pid_alloc_lock, flags);
	call_rcu(&p->rcu, put_pid_rcu);
}

void pid_ns_stop_allocation(pid_namespace* ns)
{
	unsigned long flags;
	spin_lock_irqsave(&pid_alloc_lock, flags);
	ns->allocated &= ~PIDNS_ALLOC_OPEN;
	spin_unlock_irqrestore(&pid_alloc_lock, flags);
}

// --- Lookups by number -------------------------------------------------------------

pid* find_pid_ns(int nr, pid_namespace* ns)
{
	if (nr < 0)
		return nullptr;
	return static_cast<pid*>(idr_find(&ns->numbers, static_cast<unsigned long>(nr)));
}

pid* find_ge_pid(int nr, pid_namespace* ns)
{
	if (nr < 0)
		nr = 0;
	return static_cast<pid*>(idr_get_next(&ns->numbers, &nr));
}

int pid_nr_ns(const pid* p, const pid_namespace* ns)
{
	if (!p || !ns || ns->level > p->level)
		return 0;
	const upid* u = &p->levels[ns->level];
	return u->ns == ns ? u->nr : 0;
}

// --- Start-up ------------------------------------------------------------------------

void pid_limits_init(unsigned int possible_cpus)
{
	pid_max = min(PID_MAX_LIMIT, max(PID_MAX_DEFAULT, static_cast<int>(1024 * possible_cpus)));
	pid_max_lowest = max(PID_WRAP_FLOOR + 1, static_cast<int>(8 * possible_cpus));
}

void pid_start_up(unsigned int possible_cpus)
{
	pid_limits_init(possible_cpus);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_lowest);
	idr_init(&init_pid_ns.numbers);
	pid_record_init(&init_struct_pid, 0);
	init_pid_ns.pid_cache = kmem_cache_create("pid", sizeof(pid), alignof(pid), SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
}

} // namespace tarvo
