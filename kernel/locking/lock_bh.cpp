// The bottom-half forms of the spinlock and rwlock entry points: they keep
// softirqs off this CPU while the lock is held by counting one
// bottom-half-disable level, and run pending softirqs when they release.
#include <tarvo/hardirq.h>
#include <tarvo/interrupt.h>
#include <tarvo/rwlock.h>
#include <tarvo/spinlock.h>

#include "lock_section.h"

namespace tarvo {

static __always_inline void bh_off()
{
	preempt_count_add(SOFTIRQ_DISABLE_UNIT);
	barrier();
}

static __always_inline void bh_on(unsigned long ip) { __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_UNIT); }

#define CALLER_IP reinterpret_cast<unsigned long>(__builtin_return_address(0))

LOCK_FUNCTION void _raw_spin_lock_bh(spinlock_t* lock)
{
	bh_off();
	arch_spin_lock(&lock->raw);
}

LOCK_FUNCTION int _raw_spin_trylock_bh(spinlock_t* lock)
{
	bh_off();
	if (arch_spin_trylock(&lock->raw))
		return 1;
	bh_on(CALLER_IP);
	return 0;
}

LOCK_FUNCTION void _raw_spin_unlock_bh(spinlock_t* lock)
{
	arch_spin_unlock(&lock->raw);
	bh_on(CALLER_IP);
}

LOCK_FUNCTION void _raw_read_lock_bh(rwlock_t* lock)
{
	bh_off();
	queued_read_lock(lock);
}

LOCK_FUNCTION void _raw_read_unlock_bh(rwlock_t* lock)
{
	queued_read_unlock(lock);
	bh_on(CALLER_IP);
}

LOCK_FUNCTION void _raw_write_lock_bh(rwlock_t* lock)
{
	bh_off();
	queued_write_lock(lock);
}

LOCK_FUNCTION void _raw_write_unlock_bh(rwlock_t* lock)
{
	queued_write_unlock(lock);
	bh_on(CALLER_IP);
}

} // namespace tarvo
