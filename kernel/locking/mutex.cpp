// Sleeping mutexes (<tarvo/mutex.h>).
//
// Fast paths are one compare-and-swap of the owner word. A contended
// locker queues a wait entry under the wait lock, sets the waiters flag and
// sleeps; the unlocker of a contended mutex hands it to the first waiter
// (owner = that task | pick-up) and wakes it, so the queue is served in
// order and a wake-up is never lost: the waiter re-tests the owner word
// after setting its state.
#include <tarvo/bug.h>
#include <tarvo/mutex.h>

namespace tarvo {

void __mutex_init(mutex* lock, const char*, void*)
{
	__atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
	spin_lock_init(&lock->wait_lock);
	lock->spin_queue = 0;
	INIT_LIST_HEAD(&lock->wait_list);
}

static unsigned long current_word() { return reinterpret_cast<unsigned long>(get_current()); }

static unsigned long owner_task_bits(const mutex* lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) & ~MUTEX_FLAGS;
}

bool mutex_is_owner(const mutex* lock) { return owner_task_bits(lock) == current_word(); }

int mutex_trylock(mutex* lock)
{
	unsigned long expected = 0;
	return __atomic_compare_exchange_n(&lock->owner, &expected, current_word(), false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

// Under the wait lock: the mutex is free, or was handed to this task.
static bool take_locked(mutex* lock, unsigned long me)
{
	unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE);
	unsigned long task = owner & ~MUTEX_FLAGS;
	if (task == me && (owner & MUTEX_FLAG_PICKUP)) {
		__atomic_store_n(&lock->owner, me | (owner & MUTEX_FLAG_WAITERS), __ATOMIC_RELAXED);
		return true;
	}
	if (task != 0)
		return false;
	return __atomic_compare_exchange_n(&lock->owner, &owner, me | (owner & MUTEX_FLAG_WAITERS), false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static void lock_slowpath(mutex* lock)
{
	unsigned long me = current_word();
	mutex_wait_entry waiter{};
	waiter.task = get_current();

	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	list_add_tail(&waiter.link, &lock->wait_list);
	__atomic_fetch_or(&lock->owner, MUTEX_FLAG_WAITERS, __ATOMIC_SEQ_CST);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (take_locked(lock, me))
			break;
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		schedule();
		spin_lock_irqsave(&lock->wait_lock, flags);
	}
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.link);
	if (list_empty(&lock->wait_list))
		__atomic_fetch_and(&lock->owner, ~MUTEX_FLAGS, __ATOMIC_RELAXED);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
}

void mutex_lock(mutex* lock)
{
	if (!mutex_trylock(lock))
		lock_slowpath(lock);
}

void mutex_unlock(mutex* lock)
{
	unsigned long me = current_word();
	unsigned long expected = me;
	if (__atomic_compare_exchange_n(&lock->owner, &expected, 0UL, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
		return;
	WARN_ON_ONCE((expected & ~MUTEX_FLAGS) != me);

	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	if (list_empty(&lock->wait_list)) {
		__atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELEASE);
	} else {
		auto* first = list_first_entry(&lock->wait_list, mutex_wait_entry, link);
		unsigned long next = reinterpret_cast<unsigned long>(first->task);
		__atomic_store_n(&lock->owner, next | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS, __ATOMIC_RELEASE);
		wake_up_process(first->task);
	}
	spin_unlock_irqrestore(&lock->wait_lock, flags);
}

} // namespace tarvo
