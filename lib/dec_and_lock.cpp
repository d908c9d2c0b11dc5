// Dropping a reference to a lock-protected object, taking the lock only
// for the last one: the count reaches zero only under the lock, so a thread
// that finds the object under the same lock can still take a reference.
#include <tarvo/refcount.h>

namespace tarvo {

namespace {

// Decrements unless the counter is 1; true when it did.
bool atomic_add_unless_one(atomic_t* atomic)
{
	int val = atomic_read(atomic);
	while (val != 1) {
		if (atomic_try_cmpxchg(atomic, &val, val - 1))
			return true;
	}
	return false;
}

} // namespace

bool _atomic_dec_and_lock(atomic_t* atomic, spinlock_t* lock)
{
	if (atomic_add_unless_one(atomic))
		return false;
	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return true;
	spin_unlock(lock);
	return false;
}

bool _atomic_dec_and_lock_irqsave(atomic_t* atomic, spinlock_t* lock, unsigned long* flags)
{
	if (atomic_add_unless_one(atomic))
		return false;
	spin_lock_irqsave(lock, *flags);
	if (atomic_dec_and_test(atomic))
		return true;
	spin_unlock_irqrestore(lock, *flags);
	return false;
}

} // namespace tarvo
