// The reader-writer spinlock's contended paths: contenders queue on the
// embedded wait lock, so readers and writers are served in arrival order.
#include <tarvo/hardirq.h>
#include <tarvo/rwlock.h>

#include "lock_section.h"

namespace tarvo {

static void wait_for_writer_byte(rwlock_t* lock)
{
	while (__atomic_load_n(&lock->cnts, __ATOMIC_ACQUIRE) & QW_LOCKED)
		cpu_relax();
}

LOCK_FUNCTION void queued_write_lock_slowpath(rwlock_t* lock)
{
	queued_spin_lock(&lock->wait_lock);
	u32 expected = 0;
	if (__atomic_load_n(&lock->cnts, __ATOMIC_RELAXED) != 0 ||
	    !__atomic_compare_exchange_n(&lock->cnts, &expected, QW_LOCKED, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED)) {
		__atomic_fetch_or(&lock->cnts, QW_WAITING, __ATOMIC_RELAXED);
		// Take it only when the waiting bit is all that is left: no
		// readers, the bit ours.
		for (;;) {
			expected = QW_WAITING;
			if (__atomic_load_n(&lock->cnts, __ATOMIC_RELAXED) == QW_WAITING &&
			    __atomic_compare_exchange_n(&lock->cnts, &expected, QW_LOCKED, false, __ATOMIC_ACQUIRE,
							__ATOMIC_RELAXED))
				break;
			cpu_relax();
		}
	}
	queued_spin_unlock(&lock->wait_lock);
}

LOCK_FUNCTION void queued_read_lock_slowpath(rwlock_t* lock)
{
	// In interrupt context (or with bottom halves off) keep the bias and
	// pass a writer that merely waits.
	if (irq_count()) {
		wait_for_writer_byte(lock);
		return;
	}
	__atomic_fetch_sub(&lock->cnts, QR_BIAS, __ATOMIC_RELAXED);
	queued_spin_lock(&lock->wait_lock);
	__atomic_fetch_add(&lock->cnts, QR_BIAS, __ATOMIC_ACQUIRE);
	wait_for_writer_byte(lock);
	queued_spin_unlock(&lock->wait_lock);
}

} // namespace tarvo
