// Completions: a count of events not yet consumed, and a simple wait queue
// of the tasks that wait for one.
#include <tarvo/completion.h>
#include <tarvo/errno.h>

#include "wait_links.h"

namespace tarvo {

static void complete_with(completion* x, int wake_flags)
{
	SpinIrqSaveGuard guard(x->wait.lock);
	if (x->done != COMPLETION_ALL)
		x->done++;
	swake_up_locked(&x->wait, wake_flags);
}

void complete(completion* x) { complete_with(x, 0); }

void complete_on_current_cpu(completion* x) { complete_with(x, WF_CURRENT_CPU); }

// Completions have few waiters: all are woken under the lock.
void complete_all(completion* x)
{
	SpinIrqSaveGuard guard(x->wait.lock);
	x->done = COMPLETION_ALL;
	while (!list_empty(&x->wait.task_list))
		swake_up_locked(&x->wait, 0);
}

bool try_wait_for_completion(completion* x)
{
	if (!READ_ONCE(x->done))
		return false;
	SpinIrqSaveGuard guard(x->wait.lock);
	if (!x->done)
		return false;
	if (x->done != COMPLETION_ALL)
		x->done--;
	return true;
}

// Taking the lock lets a concurrent complete() finish with the record before
// the caller may free it.
bool completion_done(completion* x)
{
	if (!READ_ONCE(x->done))
		return false;
	SpinIrqSaveGuard guard(x->wait.lock);
	return true;
}

// Lock held with interrupts disabled on entry and on return.
static long wait_until_done(completion* x, long (*sleep)(long), long timeout, unsigned int state)
{
	swait_entry wait;
	INIT_LIST_HEAD(&wait.link);
	do {
		if (signal_pending_state(state, get_current())) {
			timeout = -ERESTARTSYS;
			break;
		}
		wait.task = get_current();
		if (list_empty(&wait.link))
			list_add_tail(&wait.link, &x->wait.task_list);
		__set_current_state(state);
		spin_unlock_irq(&x->wait.lock);
		timeout = sleep(timeout);
		spin_lock_irq(&x->wait.lock);
	} while (!x->done && timeout);
	// A waker unlinks under the lock, which is held: no careful test needed.
	if (!list_empty(&wait.link))
		list_del_init(&wait.link);
	__set_current_state(TASK_RUNNING);
	return timeout;
}

static long wait_for_common(completion* x, long (*sleep)(long), long timeout, unsigned int state)
{
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		timeout = wait_until_done(x, sleep, timeout, state);
		if (!x->done) {
			spin_unlock_irq(&x->wait.lock);
			return timeout;
		}
	}
	if (x->done != COMPLETION_ALL)
		x->done--;
	spin_unlock_irq(&x->wait.lock);
	// Completed in the last tick of the wait: still a success.
	return timeout ? timeout : 1;
}

void wait_for_completion(completion* x)
{
	(void)wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(completion* x)
{
	(void)wait_for_common(x, io_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout)
{
	return wait_for_common(x, schedule_timeout, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout)
{
	return wait_for_common(x, io_schedule_timeout, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(completion* x)
{
	long t = wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout)
{
	return wait_for_common(x, schedule_timeout, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion* x)
{
	long t = wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

long wait_for_completion_killable_timeout(completion* x, unsigned long timeout)
{
	return wait_for_common(x, schedule_timeout, static_cast<long>(timeout), TASK_KILLABLE);
}

int wait_for_completion_state(completion* x, unsigned int state)
{
	long t = wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, state);
	return t == -ERESTARTSYS ? static_cast<int>(t) : 0;
}

} // namespace tarvo
