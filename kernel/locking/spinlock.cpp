// The out-of-line spinlock and rwlock entry points. The bottom-half forms
// are in lock_bh.cpp, which needs the softirq code.
#include <tarvo/rwlock.h>
#include <tarvo/spinlock.h>

#include "lock_section.h"

namespace tarvo {

LOCK_FUNCTION void _raw_spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags)
{
	spin_unlock_irqrestore(lock, flags);
}

LOCK_FUNCTION void _raw_spin_lock(spinlock_t* lock) { spin_lock(lock); }
LOCK_FUNCTION void _raw_spin_lock_irq(spinlock_t* lock) { spin_lock_irq(lock); }
LOCK_FUNCTION unsigned long _raw_spin_lock_irqsave(spinlock_t* lock) { return _spin_lock_irqsave(lock); }
LOCK_FUNCTION int _raw_spin_trylock(spinlock_t* lock) { return spin_trylock(lock); }

LOCK_FUNCTION void _raw_read_lock(rwlock_t* lock) { read_lock(lock); }
LOCK_FUNCTION void _raw_read_lock_irq(rwlock_t* lock) { read_lock_irq(lock); }
LOCK_FUNCTION unsigned long _raw_read_lock_irqsave(rwlock_t* lock)
{
	unsigned long flags = arch_local_irq_save();
	read_lock(lock);
	return flags;
}
LOCK_FUNCTION int _raw_read_trylock(rwlock_t* lock) { return read_trylock(lock); }
LOCK_FUNCTION void _raw_read_unlock_irqrestore(rwlock_t* lock, unsigned long flags)
{
	read_unlock(lock);
	arch_local_irq_restore(flags);
}

LOCK_FUNCTION void _raw_write_lock(rwlock_t* lock) { write_lock(lock); }
LOCK_FUNCTION void _raw_write_lock_nested(rwlock_t* lock, int) { write_lock(lock); }
LOCK_FUNCTION void _raw_write_lock_irq(rwlock_t* lock) { write_lock_irq(lock); }
LOCK_FUNCTION unsigned long _raw_write_lock_irqsave(rwlock_t* lock)
{
	unsigned long flags = arch_local_irq_save();
	write_lock(lock);
	return flags;
}
LOCK_FUNCTION int _raw_write_trylock(rwlock_t* lock) { return write_trylock(lock); }
LOCK_FUNCTION void _raw_write_unlock_irqrestore(rwlock_t* lock, unsigned long flags)
{
	write_unlock(lock);
	arch_local_irq_restore(flags);
}

int in_lock_functions(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__start_lock_text) &&
	       addr < reinterpret_cast<unsigned long>(__stop_lock_text);
}

} // namespace tarvo
