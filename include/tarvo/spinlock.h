// Spinlocks, and the scoped guards through which they are taken.
//
// A spinlock is one 32-bit queued lock word (all zero = unlocked):
//   bits 0-7   locked byte (1 held)
//   bits 8-15  pending byte: one CPU waits without a queue node
//   bits 16-17 tail index: which of the tail CPU's four queue nodes is last
//   bits 18-31 tail CPU + 1; 0 = no queue
// The uncontended acquire is one compare-and-swap and the release a byte
// store; contenders queue on per-CPU nodes (kernel/locking/qspinlock.cpp) so
// that each spins on its own cache line.
//
// Holding a spinlock counts one level in the preemption word so that the
// scheduler can report sleeping with a lock held; the _irq/_irqsave forms
// also keep local interrupts off, the _bh forms keep softirqs off.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/irqflags.h>
#include <tarvo/preempt.h>
#include <tarvo/thread_safety.h>
#include <asm/processor.h>

namespace tarvo {

struct qspinlock {
	u32 val;
};

constexpr u32 Q_LOCKED_VAL = 1;
constexpr u32 Q_LOCKED_MASK = 0xff;
constexpr u32 Q_PENDING_VAL = 1U << 8;
constexpr u32 Q_PENDING_MASK = 0xff00;
constexpr u32 Q_LOCKED_PENDING_MASK = 0xffff;
constexpr u32 Q_TAIL_MASK = 0xffff0000;
constexpr unsigned int Q_TAIL_INDEX_SHIFT = 16;
constexpr unsigned int Q_TAIL_CPU_SHIFT = 18;

// The contended path: entered with the value the failed compare-and-swap
// saw; returns with the lock held.
void queued_spin_lock_slowpath(qspinlock* lock, u32 val);

__always_inline bool queued_spin_trylock(qspinlock* lock)
{
	u32 val = __atomic_load_n(&lock->val, __ATOMIC_RELAXED);
	if (val)
		return false;
	return __atomic_compare_exchange_n(&lock->val, &val, Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

__always_inline void queued_spin_lock(qspinlock* lock)
{
	u32 val = 0;
	if (likely(__atomic_compare_exchange_n(&lock->val, &val, Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					       __ATOMIC_RELAXED)))
		return;
	queued_spin_lock_slowpath(lock, val);
}

__always_inline u8* queued_locked_byte(qspinlock* lock) { return reinterpret_cast<u8*>(&lock->val); }

__always_inline void queued_spin_unlock(qspinlock* lock)
{
	__atomic_store_n(queued_locked_byte(lock), static_cast<u8>(0), __ATOMIC_RELEASE);
}

__always_inline bool queued_spin_is_locked(const qspinlock* lock)
{
	return __atomic_load_n(&lock->val, __ATOMIC_RELAXED) != 0;
}

// The architecture-level lock: no preemption or interrupt handling.
using arch_spinlock_t = qspinlock;

__always_inline void arch_spin_lock(arch_spinlock_t* lock) { queued_spin_lock(lock); }
[[nodiscard]] __always_inline bool arch_spin_trylock(arch_spinlock_t* lock) { return queued_spin_trylock(lock); }
__always_inline void arch_spin_unlock(arch_spinlock_t* lock) { queued_spin_unlock(lock); }
__always_inline bool arch_spin_is_locked(const arch_spinlock_t* lock) { return queued_spin_is_locked(lock); }
// A lock word read as a value (for lock-and-count words): free.
__always_inline bool arch_spin_value_unlocked(arch_spinlock_t lock) { return lock.val == 0; }

struct __capability("spinlock") spinlock_t {
	arch_spinlock_t raw;
};
// The raw lock other subsystems name is the same lock: no debugging layer
// sits between the two.
using raw_spinlock_t = spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { { 0 } }
#define DEFINE_SPINLOCK(name) ::tarvo::spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RAW_SPINLOCK(name) DEFINE_SPINLOCK(name)

inline void spin_lock_init(spinlock_t* lock) { *lock = spinlock_t{}; }

// The out-of-line entry points (kernel/locking/spinlock.cpp), all inside the
// lock-function section so that in_lock_functions() recognises them.
void _raw_spin_lock(spinlock_t* lock);
void _raw_spin_lock_irq(spinlock_t* lock);
unsigned long _raw_spin_lock_irqsave(spinlock_t* lock);
void _raw_spin_lock_bh(spinlock_t* lock);
int _raw_spin_trylock(spinlock_t* lock);
int _raw_spin_trylock_bh(spinlock_t* lock);
void _raw_spin_unlock_bh(spinlock_t* lock);
void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags);

// 1 when addr lies in the lock functions (a sleeping task's wait address
// is reported outside them).
int in_lock_functions(unsigned long addr);

__always_inline void spin_lock(spinlock_t* lock) __acquires(lock) __no_thread_safety_analysis
{
	preempt_disable();
	arch_spin_lock(&lock->raw);
}

[[nodiscard]] __always_inline bool spin_trylock(spinlock_t* lock) __try_acquires(true, lock) __no_thread_safety_analysis
{
	preempt_disable();
	if (arch_spin_trylock(&lock->raw))
		return true;
	preempt_enable();
	return false;
}

__always_inline void spin_unlock(spinlock_t* lock) __releases(lock) __no_thread_safety_analysis
{
	arch_spin_unlock(&lock->raw);
	preempt_enable();
}

__always_inline void spin_lock_irq(spinlock_t* lock) __acquires(lock) __no_thread_safety_analysis
{
	local_irq_disable();
	spin_lock(lock);
}

__always_inline void spin_unlock_irq(spinlock_t* lock) __releases(lock) __no_thread_safety_analysis
{
	spin_unlock(lock);
	local_irq_enable();
}

__always_inline unsigned long _spin_lock_irqsave(spinlock_t* lock) __acquires(lock) __no_thread_safety_analysis
{
	unsigned long flags = arch_local_irq_save();
	spin_lock(lock);
	return flags;
}

#define spin_lock_irqsave(lock, flags) ((flags) = ::tarvo::_spin_lock_irqsave(lock))

__always_inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) __releases(lock)
	__no_thread_safety_analysis
{
	spin_unlock(lock);
	arch_local_irq_restore(flags);
}

inline void spin_lock_bh(spinlock_t* lock) { _raw_spin_lock_bh(lock); }
inline void spin_unlock_bh(spinlock_t* lock) { _raw_spin_unlock_bh(lock); }
[[nodiscard]] inline bool spin_trylock_bh(spinlock_t* lock) { return _raw_spin_trylock_bh(lock); }

inline bool spin_is_locked(const spinlock_t* lock) { return arch_spin_is_locked(&lock->raw); }

#define raw_spin_lock_init(lock) ::tarvo::spin_lock_init(lock)
#define raw_spin_lock(lock) ::tarvo::spin_lock(lock)
#define raw_spin_unlock(lock) ::tarvo::spin_unlock(lock)
#define raw_spin_trylock(lock) ::tarvo::spin_trylock(lock)
#define raw_spin_lock_irq(lock) ::tarvo::spin_lock_irq(lock)
#define raw_spin_unlock_irq(lock) ::tarvo::spin_unlock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags) spin_lock_irqsave(lock, flags)
#define raw_spin_unlock_irqrestore(lock, flags) ::tarvo::spin_unlock_irqrestore(lock, flags)

// Scoped holders: the lock is released on every path out of the scope.
class __scoped_capability SpinGuard {
public:
	explicit SpinGuard(spinlock_t& lock) __acquires(lock) : lock_(lock) { spin_lock(&lock_); }
	~SpinGuard() __releases() { spin_unlock(&lock_); }
	SpinGuard(const SpinGuard&) = delete;
	SpinGuard& operator=(const SpinGuard&) = delete;

private:
	spinlock_t& lock_;
};

class __scoped_capability SpinIrqSaveGuard {
public:
	explicit SpinIrqSaveGuard(spinlock_t& lock) __acquires(lock) : lock_(lock)
	{
		spin_lock_irqsave(&lock_, flags_);
	}
	~SpinIrqSaveGuard() __releases()
	{
		if (held_)
			spin_unlock_irqrestore(&lock_, flags_);
	}
	// Drops the lock (and restores interrupts) for a stretch that may not
	// hold it, and takes it again; the destructor releases only what is held.
	void unlock() __releases()
	{
		spin_unlock_irqrestore(&lock_, flags_);
		held_ = false;
	}
	void relock() __acquires()
	{
		spin_lock_irqsave(&lock_, flags_);
		held_ = true;
	}
	SpinIrqSaveGuard(const SpinIrqSaveGuard&) = delete;
	SpinIrqSaveGuard& operator=(const SpinIrqSaveGuard&) = delete;

private:
	spinlock_t& lock_;
	unsigned long flags_;
	bool held_ = true;
};

} // namespace tarvo
