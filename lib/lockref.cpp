// Lock-protected reference counts: a bounded compare-and-exchange loop on
// the whole word while it is unlocked, then the lock.
#include <tarvo/bug.h>
#include <tarvo/lockref.h>

namespace tarvo {

namespace {

constexpr int LOCKREF_RETRIES = 100;

enum class Step { done, refused, locked };

bool lock_half_free(const lockref& v) { return arch_spin_value_unlocked(v.lock.raw); }

// Under the lock the count is accessed with READ_ONCE/WRITE_ONCE: lock-free
// updaters may be reading the whole word at the same time (and will fail).

// Applies change (which returns false when the operation's precondition
// fails) to the unlocked word. Gives up with `locked` when the lock is
// held or after too many lost races.
template <typename Change>
Step lockref_cmpxchg(lockref* lr, Change change)
{
	lockref old;
	old.lock_count = READ_ONCE(lr->lock_count);
	for (int retry = 0; retry < LOCKREF_RETRIES; retry++) {
		if (!lock_half_free(old))
			return Step::locked;
		lockref next = old;
		if (!change(next))
			return Step::refused;
		if (__atomic_compare_exchange_n(&lr->lock_count, &old.lock_count, next.lock_count, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return Step::done;
	}
	return Step::locked;
}

} // namespace

void lockref_get(lockref* lr)
{
	if (lockref_cmpxchg(lr, [](lockref& n) { n.count++; return true; }) == Step::done)
		return;
	SpinGuard guard(lr->lock);
	WRITE_ONCE(lr->count, READ_ONCE(lr->count) + 1);
}

int lockref_get_not_zero(lockref* lr)
{
	Step s = lockref_cmpxchg(lr, [](lockref& n) { return n.count > 0 && (++n.count, true); });
	if (s != Step::locked)
		return s == Step::done;
	SpinGuard guard(lr->lock);
	if (READ_ONCE(lr->count) <= 0)
		return 0;
	WRITE_ONCE(lr->count, READ_ONCE(lr->count) + 1);
	return 1;
}

int lockref_put_not_zero(lockref* lr)
{
	Step s = lockref_cmpxchg(lr, [](lockref& n) { return n.count > 1 && (--n.count, true); });
	if (s != Step::locked)
		return s == Step::done;
	SpinGuard guard(lr->lock);
	if (READ_ONCE(lr->count) <= 1)
		return 0;
	WRITE_ONCE(lr->count, READ_ONCE(lr->count) - 1);
	return 1;
}

int lockref_put_return(lockref* lr)
{
	int result = -1;
	Step s = lockref_cmpxchg(lr, [&](lockref& n) {
		if (n.count <= 0)
			return false;
		result = --n.count;
		return true;
	});
	return s == Step::done ? result : -1;
}

int lockref_put_or_lock(lockref* lr)
{
	// The fallback handles count <= 1, with the lock left held.
	if (lockref_cmpxchg(lr, [](lockref& n) { return n.count > 1 && (--n.count, true); }) == Step::done)
		return 1;
	spin_lock(&lr->lock);
	if (READ_ONCE(lr->count) <= 1)
		return 0;
	WRITE_ONCE(lr->count, READ_ONCE(lr->count) - 1);
	spin_unlock(&lr->lock);
	return 1;
}

int lockref_get_not_dead(lockref* lr)
{
	Step s = lockref_cmpxchg(lr, [](lockref& n) { return n.count >= 0 && (++n.count, true); });
	if (s != Step::locked)
		return s == Step::done;
	SpinGuard guard(lr->lock);
	if (READ_ONCE(lr->count) < 0)
		return 0;
	WRITE_ONCE(lr->count, READ_ONCE(lr->count) + 1);
	return 1;
}

void lockref_mark_dead(lockref* lr)
{
	BUG_ON(!spin_is_locked(&lr->lock));
	WRITE_ONCE(lr->count, -128);
}

} // namespace tarvo
