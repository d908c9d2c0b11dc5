// Error sequence counters.
#include <tarvo/atomic.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errseq.h>

namespace tarvo {

errseq_t errseq_set(errseq_t* eseq, int err)
{
	errseq_t old = READ_ONCE(*eseq);
	if (WARN(unlikely(err == 0 || static_cast<unsigned int>(-err) > MAX_ERRNO), "err = %d\n", err))
		return old;
	for (;;) {
		errseq_t next = (old & ~(ERRSEQ_ERR_MASK | ERRSEQ_SEEN)) | static_cast<errseq_t>(-err);
		// Bump the counter only when the previous error was seen, so
		// that an unseen error is not reported twice.
		if (old & ERRSEQ_SEEN)
			next += ERRSEQ_CTR_INC;
		if (next == old)
			break;
		errseq_t cur = cmpxchg(eseq, old, next);
		// Success, or someone else stored the same value.
		if (cur == old || cur == next)
			break;
		old = cur;
	}
	return old;
}

errseq_t errseq_sample(errseq_t* eseq)
{
	errseq_t old = READ_ONCE(*eseq);
	// An error nobody has seen yet is reported to this sampler too.
	return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t* eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);
	if (likely(cur == since))
		return 0;
	return -static_cast<int>(cur & ERRSEQ_ERR_MASK);
}

int errseq_check_and_advance(errseq_t* eseq, errseq_t* since)
{
	errseq_t old = READ_ONCE(*eseq);
	if (old == *since)
		return 0;
	errseq_t next = old | ERRSEQ_SEEN;
	if (old != next)
		(void)cmpxchg(eseq, old, next); // losing the race is harmless
	*since = next;
	return -static_cast<int>(next & ERRSEQ_ERR_MASK);
}

} // namespace tarvo
