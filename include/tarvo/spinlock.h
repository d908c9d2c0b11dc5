// Spinlocks, and the scoped guards through which they are taken.
//
// A spinlock is held with preemption off; the _irqsave forms also keep local
// interrupts off, for data that interrupt handlers touch too. The lock word
// is a ticket pair so that waiters are served in order.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/irqflags.h>
#include <tarvo/preempt.h>
#include <tarvo/thread_safety.h>
#include <asm/processor.h>

namespace tarvo {

struct arch_spinlock_t {
	u16 owner; // ticket being served
	u16 next;  // next ticket to hand out
};

struct __capability("spinlock") spinlock_t {
	arch_spinlock_t raw;
};

#define __SPIN_LOCK_UNLOCKED(name) { { 0, 0 } }
#define DEFINE_SPINLOCK(name) ::tarvo::spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

inline void spin_lock_init(spinlock_t* lock) { *lock = spinlock_t{}; }

inline void arch_spin_lock(arch_spinlock_t* lock)
{
	u16 ticket = __atomic_fetch_add(&lock->next, 1, __ATOMIC_RELAXED);
	while (__atomic_load_n(&lock->owner, __ATOMIC_ACQUIRE) != ticket)
		cpu_relax();
}

[[nodiscard]] inline bool arch_spin_trylock(arch_spinlock_t* lock)
{
	u16 owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	u16 expected = owner;
	return __atomic_compare_exchange_n(&lock->next, &expected, static_cast<u16>(owner + 1), false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

inline void arch_spin_unlock(arch_spinlock_t* lock)
{
	__atomic_store_n(&lock->owner, static_cast<u16>(lock->owner + 1), __ATOMIC_RELEASE);
}

inline bool arch_spin_is_locked(const arch_spinlock_t* lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != __atomic_load_n(&lock->next, __ATOMIC_RELAXED);
}

inline void spin_lock(spinlock_t* lock) __acquires(lock) __no_thread_safety_analysis
{
	preempt_disable();
	arch_spin_lock(&lock->raw);
}

[[nodiscard]] inline bool spin_trylock(spinlock_t* lock) __try_acquires(true, lock) __no_thread_safety_analysis
{
	preempt_disable();
	if (arch_spin_trylock(&lock->raw))
		return true;
	preempt_enable();
	return false;
}

inline void spin_unlock(spinlock_t* lock) __releases(lock) __no_thread_safety_analysis
{
	arch_spin_unlock(&lock->raw);
	preempt_enable();
}

inline void spin_lock_irq(spinlock_t* lock) __acquires(lock) __no_thread_safety_analysis
{
	local_irq_disable();
	spin_lock(lock);
}

inline void spin_unlock_irq(spinlock_t* lock) __releases(lock) __no_thread_safety_analysis
{
	spin_unlock(lock);
	local_irq_enable();
}

inline unsigned long _spin_lock_irqsave(spinlock_t* lock) __acquires(lock) __no_thread_safety_analysis
{
	unsigned long flags = arch_local_irq_save();
	spin_lock(lock);
	return flags;
}

#define spin_lock_irqsave(lock, flags) ((flags) = ::tarvo::_spin_lock_irqsave(lock))

inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) __releases(lock)
	__no_thread_safety_analysis
{
	spin_unlock(lock);
	arch_local_irq_restore(flags);
}

inline bool spin_is_locked(const spinlock_t* lock) { return arch_spin_is_locked(&lock->raw); }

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
