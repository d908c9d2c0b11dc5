// Priority-inheritance mutexes (<tarvo/rtmutex.h>).
//
// Lock order: a lock's wait_lock, then a task's wake_lock (which guards its
// boost data and blocked_on), then its run-queue lock. The chain walk goes
// the other way (a task's wake_lock, then the lock it waits on), so it takes
// wait_lock only by trylock, holds at most one of each, keeps a reference on
// the task across every unlocked stretch and re-validates the chain after
// each re-lock.
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/rtmutex.h>
#include <tarvo/sched_sleep.h>

#include <asm/processor.h>

#include "lock_task.h"

namespace tarvo {

int max_lock_depth = 1024;

namespace {

// Waiter priorities: real-time and deadline tasks by their own priority,
// every fair task alike.
constexpr int PI_LAST_RT_PRIO = 99;
constexpr int PI_FAIR_PRIO = 120;

unsigned long task_word(const task_struct* task) { return reinterpret_cast<unsigned long>(task); }

rt_mutex_wait_entry* entry_of_lock_key(rb_tree_node* node)
{
	return node ? rb_entry(node, rt_mutex_wait_entry, lock_key.node) : nullptr;
}
rt_mutex_wait_entry* entry_of_boost_key(rb_tree_node* node)
{
	return node ? rb_entry(node, rt_mutex_wait_entry, boost_key.node) : nullptr;
}

rt_mutex_wait_entry* top_waiter(rt_mutex* lock) { return entry_of_lock_key(rb_first_cached(&lock->waiters)); }
bool has_waiters(const rt_mutex* lock) { return rb_first_cached(&lock->waiters) != nullptr; }

rt_mutex_wait_entry* top_boost_waiter(task_struct* task)
{
	return entry_of_boost_key(rb_first_cached(&task_pi(task)->boost_waiters));
}
task_struct* top_boost_task(task_struct* task)
{
	rt_mutex_wait_entry* e = top_boost_waiter(task);
	return e ? e->task : nullptr;
}

void key_from_task(rt_mutex_key* key, const task_struct* task)
{
	int prio = task_effective_prio(task);
	key->prio = prio <= PI_LAST_RT_PRIO ? prio : PI_FAIR_PRIO;
	key->deadline = task_pi_deadline(task);
}

// a is before b: more urgent, or the same deadline priority with an
// earlier deadline. Equal keys keep arrival order.
bool key_before(const rt_mutex_key* a, const rt_mutex_key* b)
{
	if (a->prio != b->prio)
		return a->prio < b->prio;
	return a->prio < 0 && static_cast<s64>(a->deadline - b->deadline) < 0;
}
bool key_equal(const rt_mutex_key* a, const rt_mutex_key* b)
{
	return a->prio == b->prio && (a->prio >= 0 || a->deadline == b->deadline);
}
bool key_matches_task(const rt_mutex_key* key, const task_struct* task)
{
	rt_mutex_key now;
	key_from_task(&now, task);
	return key_equal(key, &now);
}

void copy_key(rt_mutex_key* to, const rt_mutex_key* from)
{
	to->prio = from->prio;
	to->deadline = from->deadline;
}

void waiter_insert(rt_mutex* lock, rt_mutex_wait_entry* e)
{
	rb_add_cached(&e->lock_key.node, &lock->waiters, [](const rb_tree_node* a, const rb_tree_node* b) {
		return key_before(&rb_entry(a, rt_mutex_key, node)[0], &rb_entry(b, rt_mutex_key, node)[0]);
	});
}
void waiter_erase(rt_mutex* lock, rt_mutex_wait_entry* e)
{
	rb_erase_cached(&e->lock_key.node, &lock->waiters);
	RB_CLEAR_NODE(&e->lock_key.node);
}
// The boost key is refreshed from the lock key on every insertion: a
// waiter re-sorted while not on top must not bring a stale key along.
void boost_insert(task_struct* owner, rt_mutex_wait_entry* e)
{
	copy_key(&e->boost_key, &e->lock_key);
	rb_add_cached(&e->boost_key.node, &task_pi(owner)->boost_waiters,
		      [](const rb_tree_node* a, const rb_tree_node* b) {
			      return key_before(&rb_entry(a, rt_mutex_key, node)[0],
						&rb_entry(b, rt_mutex_key, node)[0]);
		      });
}
void boost_erase(task_struct* owner, rt_mutex_wait_entry* e)
{
	rb_erase_cached(&e->boost_key.node, &task_pi(owner)->boost_waiters);
	RB_CLEAR_NODE(&e->boost_key.node);
}

void reboost(task_struct* owner) { boost_set_prio(owner, top_boost_task(owner)); }

rt_mutex* blocked_lock(task_struct* task)
{
	rt_mutex_wait_entry* e = task_pi(task)->blocked_on;
	return e ? e->lock : nullptr;
}

void init_entry(rt_mutex_wait_entry* e)
{
	RB_CLEAR_NODE(&e->lock_key.node);
	RB_CLEAR_NODE(&e->boost_key.node);
	e->task = nullptr;
	e->lock = nullptr;
	e->wake_state = TASK_NORMAL;
	e->ww_ctx = nullptr;
}

// --- The owner word ------------------------------------------------------------------------

void mark_has_waiters(rt_mutex* lock)
{
	unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	while (!(owner & RT_MUTEX_HAS_WAITERS) &&
	       !__atomic_compare_exchange_n(&lock->owner, &owner, owner | RT_MUTEX_HAS_WAITERS, false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
	}
}

void set_owner(rt_mutex* lock, task_struct* task)
{
	unsigned long word = task_word(task) | (has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0);
	(void)__atomic_exchange_n(&lock->owner, word, __ATOMIC_ACQUIRE);
}

// With no waiters left, the fast paths may run again. wait_lock held.
void fix_waiters_bit(rt_mutex* lock, bool acquire)
{
	unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	if (has_waiters(lock) || !(owner & RT_MUTEX_HAS_WAITERS))
		return;
	if (acquire)
		(void)__atomic_exchange_n(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_ACQUIRE);
	else
		__atomic_store_n(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// --- Taking, blocking, leaving -------------------------------------------------------------

// Takes the lock for `task`, with its queued entry or (a trylock) none.
// wait_lock held.
bool try_take(rt_mutex* lock, task_struct* task, rt_mutex_wait_entry* entry)
{
	mark_has_waiters(lock);
	if (rt_mutex_owner(lock))
		return false;
	rt_mutex_wait_entry* top = top_waiter(lock);
	if (entry) {
		if (entry != top && !key_before(&entry->lock_key, &top->lock_key))
			return false;
		waiter_erase(lock, entry);
	} else if (top) {
		rt_mutex_key key;
		key_from_task(&key, task);
		if (!key_before(&key, &top->lock_key))
			return false;
	}
	if (entry || top) {
		spin_lock(task_wake_lock(task));
		task_pi(task)->blocked_on = nullptr;
		if (rt_mutex_wait_entry* next = top_waiter(lock))
			boost_insert(task, next);
		spin_unlock(task_wake_lock(task));
	}
	set_owner(lock, task);
	return true;
}

int chain_walk(task_struct* task, rt_mutex_chain_mode mode, rt_mutex* orig_lock, rt_mutex* next_lock,
	       rt_mutex_wait_entry* orig_entry, task_struct* top_task);

// Queues `entry` for `task` and boosts the owner; walks the chain when the
// owner is itself blocked (always in full mode). wait_lock held, with
// interrupts off; dropped around the walk.
int block_on(rt_mutex* lock, rt_mutex_wait_entry* entry, task_struct* task, rt_mutex_chain_mode mode)
{
	task_struct* owner = rt_mutex_owner(lock);
	if (owner == task)
		return -EDEADLK;

	spin_lock(task_wake_lock(task));
	entry->task = task;
	entry->lock = lock;
	key_from_task(&entry->lock_key, task);
	rt_mutex_wait_entry* prev_top = top_waiter(lock);
	waiter_insert(lock, entry);
	task_pi(task)->blocked_on = entry;
	spin_unlock(task_wake_lock(task));

	if (!owner)
		return 0;

	spin_lock(task_wake_lock(owner));
	bool walk = mode == RT_MUTEX_FULL_CHAINWALK;
	if (entry == top_waiter(lock)) {
		if (prev_top)
			boost_erase(owner, prev_top);
		boost_insert(owner, entry);
		reboost(owner);
		walk = true;
	}
	rt_mutex* next_lock = blocked_lock(owner);
	spin_unlock(task_wake_lock(owner));

	if (!walk || !next_lock)
		return 0;
	task_ref_get(owner);
	spin_unlock_irq(&lock->wait_lock);
	int ret = chain_walk(owner, mode, lock, next_lock, entry, task);
	spin_lock_irq(&lock->wait_lock);
	return ret;
}

// Takes a queued entry off the lock and de-boosts the owner, walking the
// chain when the owner is blocked. wait_lock held, interrupts off.
void remove_waiter(rt_mutex* lock, rt_mutex_wait_entry* entry)
{
	if (RB_EMPTY_NODE(&entry->lock_key.node))
		return; // never queued (blocking on a lock the task owns)
	task_struct* task = entry->task;
	task_struct* owner = rt_mutex_owner(lock);
	bool was_top = entry == top_waiter(lock);

	spin_lock(task_wake_lock(task));
	waiter_erase(lock, entry);
	task_pi(task)->blocked_on = nullptr;
	spin_unlock(task_wake_lock(task));
	if (!owner || !was_top)
		return;

	spin_lock(task_wake_lock(owner));
	boost_erase(owner, entry);
	if (rt_mutex_wait_entry* top = top_waiter(lock))
		boost_insert(owner, top);
	reboost(owner);
	rt_mutex* next_lock = blocked_lock(owner);
	spin_unlock(task_wake_lock(owner));
	if (!next_lock)
		return;
	task_ref_get(owner);
	spin_unlock_irq(&lock->wait_lock);
	(void)chain_walk(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, task);
	spin_lock_irq(&lock->wait_lock);
}

int depth_exceeded(task_struct* top_task)
{
	static int reported_limit;
	int limit = __atomic_load_n(&max_lock_depth, __ATOMIC_RELAXED);
	if (limit != reported_limit) {
		reported_limit = limit;
		pr_warn("Maximum lock depth %d reached task: %s (%d)\n", limit, task_pi_name(top_task),
			task_pi_pid(top_task));
	}
	return -EDEADLK;
}

// The entry `e` of `task` moved in the lock's queue: move its boost key in
// the owner's tree and re-boost the owner. Owner's wake_lock held.
void requeue_boost(task_struct* owner, rt_mutex* lock, rt_mutex_wait_entry* e, rt_mutex_wait_entry* prev_top)
{
	rt_mutex_wait_entry* top = top_waiter(lock);
	if (e == top) {
		boost_erase(owner, prev_top);
		boost_insert(owner, e);
		reboost(owner);
	} else if (e == prev_top) {
		boost_erase(owner, e);
		boost_insert(owner, top);
		reboost(owner);
	}
}

// Walks from `task` (referenced by the caller, released here) along the
// locks it and each following owner wait on, re-sorting waiters and
// re-boosting owners. 0, or -EDEADLK on a cycle or a chain past the limit.
int chain_walk(task_struct* task, rt_mutex_chain_mode mode, rt_mutex* orig_lock, rt_mutex* next_lock,
	       rt_mutex_wait_entry* orig_entry, task_struct* top_task)
{
	bool detect = mode == RT_MUTEX_FULL_CHAINWALK;
	rt_mutex_wait_entry* top = orig_entry;
	int depth = 0;
	for (;;) {
		bool requeue = true;
		if (++depth > __atomic_load_n(&max_lock_depth, __ATOMIC_RELAXED)) {
			task_ref_put(task);
			return depth_exceeded(top_task);
		}
		unsigned long flags;
		rt_mutex_wait_entry* e;
		rt_mutex* lock;
		for (;;) {
			spin_lock_irqsave(task_wake_lock(task), flags);
			e = task_pi(task)->blocked_on;
			bool stop = !e || (orig_entry && !rt_mutex_owner(orig_lock)) || e->lock != next_lock;
			if (!stop && top) {
				if (!top_boost_waiter(task))
					stop = true;
				else if (top != top_boost_waiter(task))
					stop = !detect, requeue = false;
			}
			if (!stop && key_matches_task(&e->lock_key, task))
				stop = !detect, requeue = false;
			if (stop) {
				spin_unlock_irqrestore(task_wake_lock(task), flags);
				task_ref_put(task);
				return 0;
			}
			lock = e->lock;
			if (spin_trylock(&lock->wait_lock))
				break;
			spin_unlock_irqrestore(task_wake_lock(task), flags);
			cpu_relax();
		}

		if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
			spin_unlock(&lock->wait_lock);
			spin_unlock_irqrestore(task_wake_lock(task), flags);
			task_ref_put(task);
			return -EDEADLK;
		}

		rt_mutex_wait_entry* prev_top = top_waiter(lock);
		if (requeue) {
			waiter_erase(lock, e);
			key_from_task(&e->lock_key, task);
			waiter_insert(lock, e);
		}
		spin_unlock(task_wake_lock(task));
		task_ref_put(task);

		task_struct* owner = rt_mutex_owner(lock);
		if (!owner) {
			// Unlocked meanwhile: the new top waiter takes it.
			rt_mutex_wait_entry* first = top_waiter(lock);
			if (requeue && first != prev_top)
				(void)wake_up_state(first->task, first->wake_state);
			spin_unlock_irqrestore(&lock->wait_lock, flags);
			return 0;
		}
		task = owner;
		task_ref_get(task);
		spin_lock(task_wake_lock(task));
		if (requeue)
			requeue_boost(task, lock, e, prev_top);
		next_lock = blocked_lock(task);
		top = top_waiter(lock);
		spin_unlock(task_wake_lock(task));
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (!next_lock || (!detect && e != top)) {
			task_ref_put(task);
			return 0;
		}
	}
}

} // namespace

// --- Kernel lockers ------------------------------------------------------------------------

void __rt_mutex_init(rt_mutex* lock, const char*, void*)
{
	spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT_CACHED;
	__atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
}

namespace {

bool fast_lock(rt_mutex* lock)
{
	unsigned long none = 0;
	return __atomic_compare_exchange_n(&lock->owner, &none, task_word(get_current()), false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

// Sleeps until the queued entry takes the lock, or a signal the state lets
// in arrives (-EINTR). wait_lock held, interrupts off; the caller's state
// set. (No spinning on a running owner: one CPU.)
int wait_block(rt_mutex* lock, unsigned int state, rt_mutex_wait_entry* entry)
{
	task_struct* self = get_current();
	int ret = 0;
	for (;;) {
		if (try_take(lock, self, entry))
			break;
		if (signal_pending_state(state, self)) {
			ret = -EINTR;
			break;
		}
		spin_unlock_irq(&lock->wait_lock);
		schedule();
		spin_lock_irq(&lock->wait_lock);
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

[[noreturn]] void sleep_forever_deadlocked()
{
	pr_warn("rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

int slow_lock(rt_mutex* lock, unsigned int state)
{
	task_struct* self = get_current();
	rt_mutex_wait_entry entry;
	init_entry(&entry);
	spin_lock_irq(&lock->wait_lock);
	if (try_take(lock, self, nullptr)) {
		spin_unlock_irq(&lock->wait_lock);
		return 0;
	}
	set_current_state(state);
	int ret = block_on(lock, &entry, self, RT_MUTEX_MIN_CHAINWALK);
	if (ret == 0)
		ret = wait_block(lock, state, &entry);
	if (ret) {
		__set_current_state(TASK_RUNNING);
		remove_waiter(lock, &entry);
		if (ret == -EDEADLK) {
			spin_unlock_irq(&lock->wait_lock);
			sleep_forever_deadlocked();
		}
	}
	fix_waiters_bit(lock, true);
	spin_unlock_irq(&lock->wait_lock);
	return ret;
}

int lock_in_state(rt_mutex* lock, unsigned int state)
{
	if (fast_lock(lock))
		return 0;
	return slow_lock(lock, state);
}

// Hands the lock to the top waiter: the caller's boost from it ends first,
// and the owner word keeps only the has-waiters bit so that nobody less
// urgent takes the lock before the woken waiter retries. wait_lock and the
// caller's (the owner's) wake_lock order apply.
rt_mutex_wait_entry* mark_next_waiter(rt_mutex* lock, task_struct* owner)
{
	spin_lock(task_wake_lock(owner));
	rt_mutex_wait_entry* top = top_waiter(lock);
	boost_erase(owner, top);
	reboost(owner);
	__atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
	spin_unlock(task_wake_lock(owner));
	return top;
}

void wake_marked(task_struct* task, unsigned int state)
{
	(void)wake_up_state(task, state);
	task_ref_put(task);
}

} // namespace

void rt_mutex_lock(rt_mutex* lock) { (void)lock_in_state(lock, TASK_UNINTERRUPTIBLE); }
int rt_mutex_lock_interruptible(rt_mutex* lock) { return lock_in_state(lock, TASK_INTERRUPTIBLE); }
int rt_mutex_lock_killable(rt_mutex* lock) { return lock_in_state(lock, TASK_KILLABLE); }

int rt_mutex_trylock(rt_mutex* lock)
{
	if (fast_lock(lock))
		return 1;
	if (rt_mutex_owner(lock))
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	bool taken = try_take(lock, get_current(), nullptr);
	fix_waiters_bit(lock, true);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	return taken ? 1 : 0;
}

void rt_mutex_unlock(rt_mutex* lock)
{
	task_struct* self = get_current();
	unsigned long mine = task_word(self);
	if (__atomic_compare_exchange_n(&lock->owner, &mine, 0UL, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
		return;
	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	while (!has_waiters(lock)) {
		__atomic_store_n(&lock->owner, task_word(self), __ATOMIC_RELAXED);
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		mine = task_word(self);
		if (__atomic_compare_exchange_n(&lock->owner, &mine, 0UL, false, __ATOMIC_RELEASE,
						__ATOMIC_RELAXED))
			return;
		spin_lock_irqsave(&lock->wait_lock, flags); // a waiter arrived meanwhile
	}
	rt_mutex_wait_entry* next = mark_next_waiter(lock, self);
	task_struct* task = next->task;
	unsigned int state = next->wake_state;
	task_ref_get(task);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	wake_marked(task, state);
}

// --- Locking for another task --------------------------------------------------------------

int pi_start_proxy_lock(rt_mutex* lock, rt_mutex_wait_entry* entry, task_struct* task)
{
	init_entry(entry);
	spin_lock_irq(&lock->wait_lock);
	int ret = 1;
	if (!try_take(lock, task, nullptr)) {
		ret = block_on(lock, entry, task, RT_MUTEX_FULL_CHAINWALK);
		if (ret && !rt_mutex_owner(lock))
			ret = 0; // unlocked meanwhile: the waiter sorts it out
	}
	if (ret != 0 && ret != 1) {
		remove_waiter(lock, entry);
		fix_waiters_bit(lock, false);
	}
	spin_unlock_irq(&lock->wait_lock);
	return ret;
}

int pi_wait_proxy_lock(rt_mutex* lock, rt_mutex_wait_entry* entry)
{
	spin_lock_irq(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = wait_block(lock, TASK_INTERRUPTIBLE, entry);
	fix_waiters_bit(lock, true);
	spin_unlock_irq(&lock->wait_lock);
	return ret;
}

bool pi_cleanup_proxy_lock(rt_mutex* lock, rt_mutex_wait_entry* entry)
{
	task_struct* task = entry->task;
	spin_lock_irq(&lock->wait_lock);
	(void)try_take(lock, task, entry);
	bool removed = false;
	if (rt_mutex_owner(lock) != task) {
		remove_waiter(lock, entry);
		removed = true;
	}
	fix_waiters_bit(lock, false);
	spin_unlock_irq(&lock->wait_lock);
	return removed;
}

void pi_adjust_chain(task_struct* task)
{
	unsigned long flags;
	spin_lock_irqsave(task_wake_lock(task), flags);
	rt_mutex_wait_entry* e = task_pi(task)->blocked_on;
	if (!e || key_matches_task(&e->lock_key, task)) {
		spin_unlock_irqrestore(task_wake_lock(task), flags);
		return;
	}
	rt_mutex* next_lock = e->lock;
	task_ref_get(task);
	spin_unlock_irqrestore(task_wake_lock(task), flags);
	(void)chain_walk(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

} // namespace tarvo
