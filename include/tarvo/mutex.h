// Sleeping mutual exclusion: a task that finds the mutex taken sleeps until
// the owner releases it. Never taken in interrupt context.
//
// The owner word holds the owning task (bits 3-63) and three flags; an
// uncontended acquire and release are one compare-and-swap each. Waiters
// queue first in, first out. A woken waiter competes with newcomers, but
// once it is first in the queue and loses it sets the hand-off flag: the
// next release then passes the lock to it directly (pick-up), so the first
// waiter cannot starve.
// A waiter does not spin on a running owner: with one CPU the owner never
// runs while a waiter does, so it sleeps at once.
#pragma once

#include <tarvo/list.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/spinlock.h>

namespace tarvo {

// Owner flags.
constexpr unsigned long MUTEX_FLAG_WAITERS = 0x1; // wait list non-empty: release takes the slow path
constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x2; // the first waiter asks for a direct hand-over
constexpr unsigned long MUTEX_FLAG_PICKUP = 0x4;  // handed to the task in the owner bits, not yet taken
constexpr unsigned long MUTEX_FLAGS = 0x7;

struct mutex {
	unsigned long owner;   // atomic: task | flags; 0 = unlocked
	spinlock_t wait_lock;  // guards wait_list and flag changes made under it
	u32 spin_queue;	       // optimistic spin queue tail; 0 (waiters do not spin)
	list_links wait_list;  // mutex_wait_entry, first in first out
};

struct ww_acquire_ctx;

struct mutex_wait_entry {
	list_links link;
	task_struct* task;
	ww_acquire_ctx* ww_context; // null for plain mutexes
};

#define __MUTEX_INITIALIZER(name) { 0, __SPIN_LOCK_UNLOCKED(name.wait_lock), 0, LIST_HEAD_INIT(name.wait_list) }
#define DEFINE_MUTEX(name) ::tarvo::mutex name = __MUTEX_INITIALIZER(name)

// `name` and `key` identify the lock class elsewhere; they are not stored.
void __mutex_init(mutex* lock, const char* name, void* key);
inline void mutex_init(mutex* lock) { __mutex_init(lock, nullptr, nullptr); }

inline bool mutex_is_locked(const mutex* lock)
{
	return (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~MUTEX_FLAGS) != 0;
}

void mutex_lock(mutex* lock);
// 0, or -EINTR (lock not taken) for a pending signal (killable: a fatal one).
[[nodiscard]] int mutex_lock_interruptible(mutex* lock);
[[nodiscard]] int mutex_lock_killable(mutex* lock);
void mutex_unlock(mutex* lock);
// 1 when the lock was taken, 0 when it is held (by anyone).
[[nodiscard]] int mutex_trylock(mutex* lock);

// One attempt on the owner word: null when the caller now owns the lock,
// else the owner. With `handoff` a failed attempt asks the owner to hand
// the lock over (sets the hand-off flag once).
task_struct* mutex_acquire_attempt(mutex* lock, bool handoff);
[[nodiscard]] inline bool mutex_try_acquire(mutex* lock) { return mutex_acquire_attempt(lock, false) == nullptr; }

// Wait-list changes, under wait_lock: add before `pos` (the list head for
// the tail), setting the waiters flag when the waiter is first; remove,
// clearing every flag when the list empties.
void mutex_waiter_add(mutex* lock, mutex_wait_entry* waiter, list_links* pos);
void mutex_waiter_remove(mutex* lock, mutex_wait_entry* waiter);

// Decrements *counter; 1 with the lock held when it dropped to 0, else 0.
[[nodiscard]] int atomic_dec_and_mutex_lock(atomic_t* counter, mutex* lock);

// The calling task holds the lock.
bool mutex_is_owner(const mutex* lock);

class MutexGuard {
public:
	explicit MutexGuard(mutex& lock) : lock_(lock) { mutex_lock(&lock_); }
	~MutexGuard() { mutex_unlock(&lock_); }
	MutexGuard(const MutexGuard&) = delete;
	MutexGuard& operator=(const MutexGuard&) = delete;

private:
	mutex& lock_;
};

} // namespace tarvo
