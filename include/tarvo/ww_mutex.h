// Wound/wait mutexes: for code that must take several locks of one class
// in any order. Each locker holds an acquire context with a stamp (a
// ticket; smaller is older). On a conflict the younger context backs off
// with -EDEADLK, releases every lock it holds through the context and
// starts again:
//   wait-die:   a younger context that holds locks dies instead of waiting
//               for an older one;
//   wound-wait: an older context wounds a younger holder, which gets
//               -EDEADLK at its next lock attempt or while it sleeps.
// A lock taken without a context behaves as a plain mutex and never causes
// a context to die or be wounded.
#pragma once

#include <tarvo/container_of.h>
#include <tarvo/mutex.h>

namespace tarvo {

struct ww_acquire_ctx {
	task_struct* task;
	unsigned long stamp; // acquisition ticket; smaller is older and wins
	u32 acquired;	     // ww mutexes held through this context (read by other lockers)
	u16 wounded;	     // an older context wounded this one
	u16 is_wait_die;     // 1 wait-die, 0 wound-wait
};

struct ww_mutex {
	mutex base;
	ww_acquire_ctx* ctx; // the holder's context; null when held without one or free
};

#define __WW_MUTEX_INITIALIZER(name) { __MUTEX_INITIALIZER(name.base), nullptr }

inline void ww_mutex_init(ww_mutex* lock)
{
	mutex_init(&lock->base);
	lock->ctx = nullptr;
}

// Starts an acquire context for the calling task with the next stamp.
void ww_acquire_init(ww_acquire_ctx* ctx, bool wait_die);
// Ends it; every lock taken through it must have been released.
void ww_acquire_fini(ww_acquire_ctx* ctx);

// 0; -EALREADY when ctx already holds the lock; -EDEADLK when the context
// must back off; (interruptible) -EINTR for a pending signal.
[[nodiscard]] int ww_mutex_lock(ww_mutex* lock, ww_acquire_ctx* ctx);
[[nodiscard]] int ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_ctx* ctx);
// 1 when taken, else 0. Never backs off.
[[nodiscard]] int ww_mutex_trylock(ww_mutex* lock, ww_acquire_ctx* ctx);
void ww_mutex_unlock(ww_mutex* lock);

inline bool ww_mutex_is_locked(const ww_mutex* lock) { return mutex_is_locked(&lock->base); }

} // namespace tarvo
