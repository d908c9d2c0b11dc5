// The wound/wait rules the mutex slow path applies (ww_mutex.cpp), all
// under the mutex's wait_lock unless said otherwise.
#pragma once

#include <tarvo/ww_mutex.h>

namespace tarvo {

int mutex_lock_common(mutex* lock, unsigned int state, ww_acquire_ctx* ctx);

inline u32 ww_ctx_acquired(const ww_acquire_ctx* ctx) { return __atomic_load_n(&ctx->acquired, __ATOMIC_RELAXED); }

// Inserts the waiter in stamp order; -EDEADLK when a wait-die context must
// die at once (nothing inserted).
[[nodiscard]] int ww_add_waiter(mutex* lock, mutex_wait_entry* waiter, ww_acquire_ctx* ctx);
// A sleeping waiter's check: -EDEADLK when its context must back off.
[[nodiscard]] int ww_kill_check(mutex* lock, const mutex_wait_entry* waiter, ww_acquire_ctx* ctx);
// After taking the lock with ctx: make waiting contexts that must back off
// notice it.
void ww_waiter_check(mutex* lock, ww_acquire_ctx* ctx);
// Records the context as the holder.
void ww_mark_acquired(ww_mutex* lock, ww_acquire_ctx* ctx);
// The same after a fast-path acquire, without wait_lock.
void ww_fast_path_acquired(ww_mutex* lock, ww_acquire_ctx* ctx);

} // namespace tarvo
