// Slow paths of the saturating reference counts and the RCU-aware
// references: saturation reports, conditional decrements, and the
// decrement-and-lock family.
#include <tarvo/bug.h>
#include <tarvo/refcount.h>

namespace tarvo {

namespace {

// Once-only flags, one per report kind. Taken with an exchange so that two
// CPUs saturating at once still print one report.
bool warned_kind[5];
bool warned_unknown;
bool warned_dec_not_one;
bool warned_rcuref_saturated;
bool warned_rcuref_put;

bool first_time(bool* flag) { return !__atomic_exchange_n(flag, true, __ATOMIC_RELAXED); }

void report(const char* text)
{
	__warn_printk("%s", text);
	__WARN_FLAGS(BUGFLAG_WARNING);
}

} // namespace

void refcount_warn_saturate(refcount_t* r, refcount_saturation_type t)
{
	refcount_set(r, REFCOUNT_SATURATED);
	int kind = static_cast<int>(t);
	if (kind < 0 || kind >= static_cast<int>(ARRAY_SIZE(warned_kind))) {
		if (first_time(&warned_unknown))
			report("refcount_t: unknown saturation event!?.\n");
		return;
	}
	if (!first_time(&warned_kind[kind]))
		return;
	static constexpr const char* texts[] = {
		"refcount_t: saturated; leaking memory.\n",
		"refcount_t: saturated; leaking memory.\n",
		"refcount_t: addition on 0; use-after-free.\n",
		"refcount_t: underflow; use-after-free.\n",
		"refcount_t: decrement hit 0; leaking memory.\n",
	};
	report(texts[kind]);
}

bool refcount_dec_if_one(refcount_t* r)
{
	int val = 1;
	return __atomic_compare_exchange_n(&r->refs.counter, &val, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

bool refcount_dec_not_one(refcount_t* r)
{
	int val = atomic_read(&r->refs);
	do {
		if (unlikely(val == REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		if (unlikely(!val)) {
			// The decrement would wrap: report, change nothing.
			if (first_time(&warned_dec_not_one))
				report("refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!__atomic_compare_exchange_n(&r->refs.counter, &val, val - 1, false, __ATOMIC_RELEASE,
					      __ATOMIC_RELAXED));
	return true;
}

bool refcount_dec_and_lock(refcount_t* r, spinlock_t* lock)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t* r, spinlock_t* lock, unsigned long* flags)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}

bool rcuref_get_slowpath(rcuref* ref)
{
	unsigned int cnt = static_cast<unsigned int>(atomic_read(&ref->refcnt));
	if (cnt >= RCUREF_RELEASED) {
		// Dead: put back the dead value the increment disturbed.
		atomic_set(&ref->refcnt, RCUREF_DEAD);
		return false;
	}
	if (cnt > RCUREF_MAXREF) {
		if (first_time(&warned_rcuref_saturated))
			report("rcuref saturated - leaking memory");
		atomic_set(&ref->refcnt, RCUREF_SATURATED);
	}
	return true;
}

bool rcuref_put_slowpath(rcuref* ref, unsigned int cnt)
{
	if (cnt == RCUREF_NOREF) {
		// The last reference went; a concurrent get may revive it
		// before it is marked dead, and then this put lost.
		int expected = static_cast<int>(RCUREF_NOREF);
		return __atomic_compare_exchange_n(&ref->refcnt.counter, &expected, static_cast<int>(RCUREF_DEAD),
						   false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
	}
	if (cnt >= RCUREF_RELEASED) {
		if (first_time(&warned_rcuref_put))
			report("rcuref - imbalanced put()");
		atomic_set(&ref->refcnt, RCUREF_DEAD);
		return false;
	}
	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, RCUREF_SATURATED);
	return false;
}

} // namespace tarvo
