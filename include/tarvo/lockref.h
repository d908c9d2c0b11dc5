// A spinlock and a reference count in one 64-bit word: the common count
// changes are one compare-and-exchange while nobody holds the lock, and
// fall back to taking the lock otherwise. Lock holders change the count
// directly; lock-free updaters never proceed while the lock is held.
//
// A negative count means dead; lockref_mark_dead() stores -128.
#pragma once

#include <tarvo/spinlock.h>

namespace tarvo {

struct lockref {
	union {
		u64 lock_count;
		struct {
			spinlock_t lock; // low 32 bits
			int count;       // high 32 bits; lock
		};
	};
} __aligned(8);

static_assert(sizeof(spinlock_t) == 4 && sizeof(lockref) == 8);

void lockref_get(lockref* lr);
[[nodiscard]] int lockref_get_not_zero(lockref* lr);
[[nodiscard]] int lockref_put_not_zero(lockref* lr);
[[nodiscard]] int lockref_put_return(lockref* lr);
[[nodiscard]] int lockref_put_or_lock(lockref* lr);
[[nodiscard]] int lockref_get_not_dead(lockref* lr);
void lockref_mark_dead(lockref* lr);

inline bool __lockref_is_dead(const lockref* lr) { return lr->count < 0; }

} // namespace tarvo
