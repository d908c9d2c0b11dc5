// Priority-inheritance mutexes: a sleeping lock whose owner runs at least at
// the priority of its most urgent waiter. Waiters queue in priority order;
// blocking propagates the waiter's priority along the chain of locks and
// owners (and detects deadlocks on the way), leaving re-walks it to undo
// the boost.
#pragma once

#include <tarvo/rbtree.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct rt_mutex;

// A waiter's position: priority (below 0 deadline, 0-99 real-time, 120 for
// every fair task) and, for deadline priorities, the absolute deadline.
struct rt_mutex_key {
	rb_tree_node node;
	int prio;
	u64 deadline;
};

// One waiter, on the waiting task's stack (or given by the caller of the
// proxy operations). `boost_key` sits in the owner's boost tree while the
// entry is its lock's top waiter.
struct rt_mutex_wait_entry {
	rt_mutex_key lock_key;
	rt_mutex_key boost_key;
	task_struct* task;
	rt_mutex* lock;
	unsigned int wake_state;
	void* ww_ctx; // always null here
};

// The per-task boost data, guarded by the task's wake_lock.
struct task_pi_state {
	rb_tree_root_cached boost_waiters; // top waiters of the locks the task owns
	task_struct* boost_donor;	   // head of boost_waiters when last boosted
	rt_mutex_wait_entry* blocked_on;   // while waiting on an rt_mutex
};
#define TASK_PI_STATE_INIT ::tarvo::task_pi_state{ RB_ROOT_CACHED, nullptr, nullptr }

// Owner word: the owning task, bit 0 set while waiters exist (every lock
// and unlock then takes the slow path under wait_lock).
constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1UL;

struct rt_mutex {
	spinlock_t wait_lock; // taken with interrupts off; before a task's wake_lock
	rb_tree_root_cached waiters; // by lock_key
	unsigned long owner;
};

#define RT_MUTEX_INIT(name) { __SPIN_LOCK_UNLOCKED(name.wait_lock), RB_ROOT_CACHED, 0 }
#define DEFINE_RT_MUTEX(name) ::tarvo::rt_mutex name = RT_MUTEX_INIT(name)

// Chain-walk modes: stop once priorities stop changing, or follow the
// whole chain to detect deadlocks.
enum rt_mutex_chain_mode { RT_MUTEX_MIN_CHAINWALK = 0, RT_MUTEX_FULL_CHAINWALK = 1 };

// The longest chain walked before giving up with -EDEADLK.
extern int max_lock_depth;

void __rt_mutex_init(rt_mutex* lock, const char* name, void* key_class);
inline void rt_mutex_init(rt_mutex* lock) { __rt_mutex_init(lock, nullptr, nullptr); }

void rt_mutex_lock(rt_mutex* lock);
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex* lock); // 0 or -EINTR
[[nodiscard]] int rt_mutex_lock_killable(rt_mutex* lock);      // 0 or -EINTR
[[nodiscard]] int rt_mutex_trylock(rt_mutex* lock);	       // 1 taken, 0 not
void rt_mutex_unlock(rt_mutex* lock);

[[nodiscard]] inline task_struct* rt_mutex_owner(const rt_mutex* lock)
{
	return reinterpret_cast<task_struct*>(__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) &
					      ~RT_MUTEX_HAS_WAITERS);
}
[[nodiscard]] inline bool rt_mutex_is_locked(const rt_mutex* lock) { return rt_mutex_owner(lock) != nullptr; }

// Proxy operations: lock on behalf of another task (which then waits with
// pi_wait_proxy_lock), with full deadlock detection. 1: taken for `task`;
// 0: enqueued; -EDEADLK.
[[nodiscard]] int pi_start_proxy_lock(rt_mutex* lock, rt_mutex_wait_entry* entry, task_struct* task);
// The enqueued caller waits (interruptibly): 0, -EINTR.
[[nodiscard]] int pi_wait_proxy_lock(rt_mutex* lock, rt_mutex_wait_entry* entry);
// After a failed wait: true when the caller was removed, false when it owns
// the lock after all.
bool pi_cleanup_proxy_lock(rt_mutex* lock, rt_mutex_wait_entry* entry);

// Re-walks the chain after the priority of a task blocked on a lock changed.
void pi_adjust_chain(task_struct* task);

// The scheduler's side: p runs at its policy priority, or at the donor's
// when that is more urgent. p's wake_lock held.
void boost_set_prio(task_struct* p, task_struct* donor);

} // namespace tarvo
