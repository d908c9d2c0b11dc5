// Reader-writer spinlocks: many readers or one writer, all busy-waiting.
//
// Two 32-bit words (all zero = unlocked). `cnts`: bits 0-7 the writer byte
// (0xff while a writer holds the lock), bit 8 a writer waits, bits 9-31 the
// reader count (each reader adds 0x200). `wait_lock` queues contending
// readers and writers in arrival order. A reader in interrupt context does
// not queue behind a waiting writer, so an interrupt handler's read lock
// cannot deadlock against a writer that its own CPU's task context admitted.
//
// Like spinlocks, holding one counts one preemption level; the _bh forms
// count the softirq-disable level instead.
#pragma once

#include <tarvo/spinlock.h>

namespace tarvo {

constexpr u32 QW_LOCKED = 0xff;
constexpr u32 QW_WAITING = 0x100;
constexpr u32 QW_WMASK = 0x1ff; // writer holding or waiting
constexpr u32 QR_BIAS = 0x200;

struct rwlock_t {
	u32 cnts;
	qspinlock wait_lock;
};

#define __RW_LOCK_UNLOCKED(name) { 0, { 0 } }
#define DEFINE_RWLOCK(name) ::tarvo::rwlock_t name = __RW_LOCK_UNLOCKED(name)

inline void rwlock_init(rwlock_t* lock) { *lock = rwlock_t{}; }

void queued_read_lock_slowpath(rwlock_t* lock);
void queued_write_lock_slowpath(rwlock_t* lock);

__always_inline void queued_read_lock(rwlock_t* lock)
{
	u32 old = __atomic_fetch_add(&lock->cnts, QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(old & QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}

[[nodiscard]] __always_inline bool queued_read_trylock(rwlock_t* lock)
{
	if (__atomic_load_n(&lock->cnts, __ATOMIC_RELAXED) & QW_WMASK)
		return false;
	u32 old = __atomic_fetch_add(&lock->cnts, QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(old & QW_WMASK)))
		return true;
	__atomic_fetch_sub(&lock->cnts, QR_BIAS, __ATOMIC_RELAXED);
	return false;
}

__always_inline void queued_read_unlock(rwlock_t* lock) { __atomic_fetch_sub(&lock->cnts, QR_BIAS, __ATOMIC_RELEASE); }

__always_inline void queued_write_lock(rwlock_t* lock)
{
	u32 expected = 0;
	if (likely(__atomic_compare_exchange_n(&lock->cnts, &expected, QW_LOCKED, false, __ATOMIC_ACQUIRE,
					       __ATOMIC_RELAXED)))
		return;
	queued_write_lock_slowpath(lock);
}

[[nodiscard]] __always_inline bool queued_write_trylock(rwlock_t* lock)
{
	u32 expected = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
	if (expected)
		return false;
	return __atomic_compare_exchange_n(&lock->cnts, &expected, QW_LOCKED, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

__always_inline void queued_write_unlock(rwlock_t* lock)
{
	__atomic_store_n(reinterpret_cast<u8*>(&lock->cnts), static_cast<u8>(0), __ATOMIC_RELEASE);
}

// Out-of-line entry points (kernel/locking/spinlock.cpp, rwlock_bh.cpp).
void _raw_read_lock(rwlock_t* lock);
void _raw_read_lock_irq(rwlock_t* lock);
unsigned long _raw_read_lock_irqsave(rwlock_t* lock);
void _raw_read_lock_bh(rwlock_t* lock);
int _raw_read_trylock(rwlock_t* lock);
void _raw_read_unlock_bh(rwlock_t* lock);
void _raw_read_unlock_irqrestore(rwlock_t* lock, unsigned long flags);
void _raw_write_lock(rwlock_t* lock);
void _raw_write_lock_nested(rwlock_t* lock, int subclass);
void _raw_write_lock_irq(rwlock_t* lock);
unsigned long _raw_write_lock_irqsave(rwlock_t* lock);
void _raw_write_lock_bh(rwlock_t* lock);
int _raw_write_trylock(rwlock_t* lock);
void _raw_write_unlock_bh(rwlock_t* lock);
void _raw_write_unlock_irqrestore(rwlock_t* lock, unsigned long flags);

__always_inline void read_lock(rwlock_t* lock)
{
	preempt_disable();
	queued_read_lock(lock);
}
__always_inline void read_unlock(rwlock_t* lock)
{
	queued_read_unlock(lock);
	preempt_enable();
}
[[nodiscard]] __always_inline bool read_trylock(rwlock_t* lock)
{
	preempt_disable();
	if (queued_read_trylock(lock))
		return true;
	preempt_enable();
	return false;
}
__always_inline void write_lock(rwlock_t* lock)
{
	preempt_disable();
	queued_write_lock(lock);
}
__always_inline void write_unlock(rwlock_t* lock)
{
	queued_write_unlock(lock);
	preempt_enable();
}
[[nodiscard]] __always_inline bool write_trylock(rwlock_t* lock)
{
	preempt_disable();
	if (queued_write_trylock(lock))
		return true;
	preempt_enable();
	return false;
}

__always_inline void read_lock_irq(rwlock_t* lock)
{
	local_irq_disable();
	read_lock(lock);
}
__always_inline void read_unlock_irq(rwlock_t* lock)
{
	read_unlock(lock);
	local_irq_enable();
}
__always_inline void write_lock_irq(rwlock_t* lock)
{
	local_irq_disable();
	write_lock(lock);
}
__always_inline void write_unlock_irq(rwlock_t* lock)
{
	write_unlock(lock);
	local_irq_enable();
}

#define read_lock_irqsave(lock, flags) ((flags) = ::tarvo::_raw_read_lock_irqsave(lock))
#define write_lock_irqsave(lock, flags) ((flags) = ::tarvo::_raw_write_lock_irqsave(lock))
inline void read_unlock_irqrestore(rwlock_t* lock, unsigned long flags) { _raw_read_unlock_irqrestore(lock, flags); }
inline void write_unlock_irqrestore(rwlock_t* lock, unsigned long flags) { _raw_write_unlock_irqrestore(lock, flags); }

inline void read_lock_bh(rwlock_t* lock) { _raw_read_lock_bh(lock); }
inline void read_unlock_bh(rwlock_t* lock) { _raw_read_unlock_bh(lock); }
inline void write_lock_bh(rwlock_t* lock) { _raw_write_lock_bh(lock); }
inline void write_unlock_bh(rwlock_t* lock) { _raw_write_unlock_bh(lock); }

} // namespace tarvo
