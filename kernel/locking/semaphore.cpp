// Counting semaphores (<tarvo/semaphore.h>). Everything is done under the
// semaphore's lock with interrupts off; a waiter leaves the list either
// through up (granted, removed by up) or by itself on a signal or time-out.
#include <tarvo/errno.h>
#include <tarvo/semaphore.h>

namespace tarvo {

static int sem_wait(semaphore* sem, unsigned int state, long timeout, unsigned long* flags)
{
	sem_wait_entry waiter{};
	waiter.task = get_current();
	list_add_tail(&waiter.link, &sem->wait_list);
	for (;;) {
		int error = 0;
		if (signal_pending_state(state, get_current()))
			error = -EINTR;
		else if (timeout <= 0)
			error = -ETIME;
		if (error) {
			list_del(&waiter.link);
			return error;
		}
		set_current_state(state);
		spin_unlock_irqrestore(&sem->lock, *flags);
		timeout = schedule_timeout(timeout);
		spin_lock_irqsave(&sem->lock, *flags);
		if (waiter.granted) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
	}
}

static int sem_down(semaphore* sem, unsigned int state, long timeout)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->lock, flags);
	int ret = 0;
	if (sem->count > 0)
		sem->count--;
	else
		ret = sem_wait(sem, state, timeout, &flags);
	__set_current_state(TASK_RUNNING);
	spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

void down(semaphore* sem) { (void)sem_down(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(semaphore* sem) { return sem_down(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_killable(semaphore* sem) { return sem_down(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(semaphore* sem, long timeout) { return sem_down(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore* sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->lock, flags);
	bool taken = sem->count > 0;
	if (taken)
		sem->count--;
	spin_unlock_irqrestore(&sem->lock, flags);
	return !taken;
}

void up(semaphore* sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->lock, flags);
	if (list_empty(&sem->wait_list)) {
		sem->count++;
	} else {
		auto* first = list_first_entry(&sem->wait_list, sem_wait_entry, link);
		list_del(&first->link);
		first->granted = 1;
		// Woken under the lock: the waiter reads `granted` under it, so
		// it cannot return (and end its entry) before this is done.
		wake_up_process(first->task);
	}
	spin_unlock_irqrestore(&sem->lock, flags);
}

} // namespace tarvo
