// Sleeping mutexes (<tarvo/mutex.h>) and the shared lock-side slow path of
// wound/wait mutexes (<tarvo/ww_mutex.h>, whose rules are in ww_mutex.cpp).
//
// Owner word: task | waiters | hand-off | pick-up. The owner changes only by
// compare-and-swap or atomic AND/OR; the wait list and the waiters flag
// only under wait_lock. Tasks to wake are woken with wait_lock held: waking
// never sleeps, and the woken task cannot leave before the lock is dropped.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/ww_mutex.h>

#include "ww_rules.h"

namespace tarvo {

void __mutex_init(mutex* lock, const char*, void*)
{
	__atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
	spin_lock_init(&lock->wait_lock);
	lock->spin_queue = 0;
	INIT_LIST_HEAD(&lock->wait_list);
}

static unsigned long task_word(const task_struct* task) { return reinterpret_cast<unsigned long>(task); }
static task_struct* owner_task(unsigned long owner) { return reinterpret_cast<task_struct*>(owner & ~MUTEX_FLAGS); }
static unsigned long load_owner(const mutex* lock) { return __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE); }

bool mutex_is_owner(const mutex* lock) { return owner_task(load_owner(lock)) == get_current(); }

task_struct* mutex_acquire_attempt(mutex* lock, bool handoff)
{
	unsigned long me = task_word(get_current());
	unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	for (;;) {
		unsigned long flags = owner & MUTEX_FLAGS;
		task_struct* task = owner_task(owner);
		unsigned long next;
		if (!task) {
			next = me | flags;
		} else if (flags & MUTEX_FLAG_PICKUP) {
			if (task_word(task) != me)
				return task;
			next = me | (flags & ~MUTEX_FLAG_PICKUP); // handed to us
		} else if (handoff) {
			if (flags & MUTEX_FLAG_HANDOFF)
				return task;
			next = owner | MUTEX_FLAG_HANDOFF;
		} else {
			return task;
		}
		if (__atomic_compare_exchange_n(&lock->owner, &owner, next, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return (next & ~MUTEX_FLAGS) == me ? nullptr : task; // a hand-off request only asked
	}
}

int mutex_trylock(mutex* lock) { return mutex_try_acquire(lock); }

void mutex_waiter_add(mutex* lock, mutex_wait_entry* waiter, list_links* pos)
{
	list_add_tail(&waiter->link, pos);
	if (lock->wait_list.next == &waiter->link)
		__atomic_fetch_or(&lock->owner, MUTEX_FLAG_WAITERS, __ATOMIC_SEQ_CST);
}

void mutex_waiter_remove(mutex* lock, mutex_wait_entry* waiter)
{
	list_del(&waiter->link);
	if (list_empty(&lock->wait_list))
		__atomic_fetch_and(&lock->owner, ~MUTEX_FLAGS, __ATOMIC_RELAXED);
}

static bool waiter_is_first(const mutex* lock, const mutex_wait_entry* waiter)
{
	return lock->wait_list.next == &waiter->link;
}

// The contended lock, with wait_lock not held. For ww mutexes `ctx` is the
// caller's acquire context (or null: a plain lock).
int mutex_lock_common(mutex* lock, unsigned int state, ww_acquire_ctx* ctx)
{
	ww_mutex* ww = ctx ? container_of(lock, ww_mutex, base) : nullptr;
	if (ctx) {
		if (READ_ONCE(ww->ctx) == ctx)
			return -EALREADY;
		if (ww_ctx_acquired(ctx) == 0)
			ctx->wounded = 0;
	}
	if (mutex_try_acquire(lock)) {
		if (ctx)
			ww_fast_path_acquired(ww, ctx);
		return 0;
	}

	mutex_wait_entry waiter{};
	waiter.task = get_current();
	waiter.ww_context = ctx;
	int ret = 0;
	spin_lock(&lock->wait_lock);
	if (mutex_try_acquire(lock)) {
		if (ctx)
			ww_waiter_check(lock, ctx);
		goto locked;
	}
	if (!ctx) {
		mutex_waiter_add(lock, &waiter, &lock->wait_list);
	} else {
		ret = ww_add_waiter(lock, &waiter, ctx);
		if (ret) {
			spin_unlock(&lock->wait_lock);
			return ret;
		}
	}
	set_current_state(state);
	for (;;) {
		if (mutex_try_acquire(lock))
			break;
		if (signal_pending_state(state, get_current())) {
			ret = -EINTR;
			goto failed;
		}
		if (ctx && (ret = ww_kill_check(lock, &waiter, ctx)))
			goto failed;
		spin_unlock(&lock->wait_lock);
		schedule();
		spin_lock(&lock->wait_lock);
		set_current_state(state);
		// The first waiter asks for a hand-off when it loses the race.
		if (!mutex_acquire_attempt(lock, waiter_is_first(lock, &waiter)))
			break;
	}
	__set_current_state(TASK_RUNNING);
	// A wound-wait context that overtook earlier waiters checks them.
	if (ctx && !ctx->is_wait_die && !waiter_is_first(lock, &waiter))
		ww_waiter_check(lock, ctx);
	mutex_waiter_remove(lock, &waiter);
locked:
	if (ctx)
		ww_mark_acquired(ww, ctx);
	spin_unlock(&lock->wait_lock);
	return 0;

failed:
	__set_current_state(TASK_RUNNING);
	mutex_waiter_remove(lock, &waiter);
	spin_unlock(&lock->wait_lock);
	return ret;
}

// The uncontended lock: the owner word from 0 to the caller.
static bool lock_fast(mutex* lock, unsigned long me)
{
	unsigned long expected = 0;
	return __atomic_compare_exchange_n(&lock->owner, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void mutex_lock(mutex* lock)
{
	if (!lock_fast(lock, task_word(get_current())))
		(void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

int mutex_lock_interruptible(mutex* lock)
{
	return lock_fast(lock, task_word(get_current())) ? 0 : mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int mutex_lock_killable(mutex* lock)
{
	return lock_fast(lock, task_word(get_current())) ? 0 : mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

// Releases the owner word unless the first waiter asked for a hand-off;
// with a hand-off the lock passes to the first waiter, which completes it
// (pick-up) on its next attempt.
static void mutex_unlock_slow(mutex* lock)
{
	unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	WARN_ON_ONCE(owner_task(owner) != get_current());
	while (!(owner & MUTEX_FLAG_HANDOFF)) {
		if (__atomic_compare_exchange_n(&lock->owner, &owner, owner & MUTEX_FLAGS, false, __ATOMIC_RELEASE,
						__ATOMIC_RELAXED)) {
			if (!(owner & MUTEX_FLAG_WAITERS))
				return;
			break;
		}
	}

	spin_lock(&lock->wait_lock);
	task_struct* next = nullptr;
	if (!list_empty(&lock->wait_list))
		next = list_first_entry(&lock->wait_list, mutex_wait_entry, link)->task;
	if (owner & MUTEX_FLAG_HANDOFF) {
		unsigned long handed = task_word(next) | (next ? MUTEX_FLAG_PICKUP : 0);
		owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
		while (!__atomic_compare_exchange_n(&lock->owner, &owner, (owner & MUTEX_FLAG_WAITERS) | handed, false,
						    __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
		}
	}
	if (next)
		wake_up_process(next);
	spin_unlock(&lock->wait_lock);
}

void mutex_unlock(mutex* lock)
{
	unsigned long expected = task_word(get_current());
	if (__atomic_compare_exchange_n(&lock->owner, &expected, 0UL, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
		return;
	mutex_unlock_slow(lock);
}

int atomic_dec_and_mutex_lock(atomic_t* counter, mutex* lock)
{
	int old = atomic_read(counter);
	while (old != 1) {
		if (atomic_try_cmpxchg(counter, &old, old - 1))
			return 0;
	}
	mutex_lock(lock);
	if (!atomic_dec_and_test(counter)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

} // namespace tarvo
