// Timer entries: allocated once, queued at each expiry; a second expiry
// while the entry is still queued only counts an overrun; freeing a queued
// entry waits for its dequeue; an ignored signal reports 1. The pending
// count of the user goes back to where it was.
#include <tarvo/cred.h>
#include <tarvo/pid.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/string.h>

#include "ktest.h"

namespace tarvo {
namespace {

int overrun_of(const ksiginfo* info)
{
	int v;
	memcpy(&v, info->bytes + 4, sizeof(v));
	return v;
}

int take(task_struct* t, int sig, ksiginfo* info)
{
	int scope;
	spin_lock_irq(&t->sig.sighand->lock);
	int got = dequeue_signal(~sig_bit(sig), info, &scope);
	spin_unlock_irq(&t->sig.sighand->lock);
	return got;
}

} // namespace

KTEST(signal_timer_entries)
{
	task_struct* t = get_current();
	unsigned long before = signal_pending_count(t);
	u64 old_mask = t->sig.blocked;
	current_blocked_set(old_mask | sig_bit(SIGUSR1));
	pid* me = get_task_pid(t, PIDTYPE_PID);

	sigqueue* q = sigqueue_prealloc();
	KEXPECT(q != nullptr);
	if (q) {
		q->info.si_signo = SIGUSR1;
		q->info.si_code = SI_TIMER;
		KEXPECT(signal_pending_count(t) == before + 1);
		KEXPECT(sigqueue_send(q, me, SCOPE_THREAD) == 0);
		KEXPECT(sigqueue_send(q, me, SCOPE_THREAD) == 0); // still queued: an overrun
		ksiginfo info;
		KEXPECT(take(t, SIGUSR1, &info) == SIGUSR1);
		KEXPECT(info.si_code == SI_TIMER && overrun_of(&info) == 1);
		KEXPECT(take(t, SIGUSR1, &info) == 0);

		// Freed while queued: released by its dequeue.
		KEXPECT(sigqueue_send(q, me, SCOPE_THREAD) == 0);
		sigqueue_free_prealloc(q);
		KEXPECT(signal_pending_count(t) == before + 1);
		KEXPECT(take(t, SIGUSR1, &info) == SIGUSR1 && overrun_of(&info) == 0);
		KEXPECT(signal_pending_count(t) == before);
	}

	// A default-ignored signal is reported as ignored.
	sigqueue* urg = sigqueue_prealloc();
	KEXPECT(urg != nullptr);
	if (urg) {
		urg->info.si_signo = SIGURG;
		urg->info.si_code = SI_TIMER;
		KEXPECT(sigqueue_send(urg, me, SCOPE_THREAD) == 1);
		sigqueue_free_prealloc(urg);
	}
	KEXPECT(signal_pending_count(t) == before);
	put_pid(me);
	current_blocked_set(old_mask);
}

} // namespace tarvo
