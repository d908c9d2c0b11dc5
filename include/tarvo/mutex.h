// Sleeping mutual exclusion: a task that finds the mutex taken sleeps until
// the owner releases it. Never taken in interrupt context.
//
// The owner word holds the owning task (bits 3-63) and three flags; an
// uncontended acquire and release are one compare-and-swap each. Waiters
// queue first in, first out; the releaser hands the lock to the first
// waiter (pick-up), so that a late arrival cannot overtake the queue.
// Optimistic spinning on a running owner is not done: a waiter sleeps.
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
	u32 spin_queue;	       // optimistic spin queue tail; unused (no spinning)
	list_links wait_list;  // mutex_wait_entry, first in first out
};

struct mutex_wait_entry {
	list_links link;
	task_struct* task;
	void* ww_context; // null for plain mutexes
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
void mutex_unlock(mutex* lock);
// 1 when the lock was taken, 0 when it is held (by anyone).
[[nodiscard]] int mutex_trylock(mutex* lock);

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
