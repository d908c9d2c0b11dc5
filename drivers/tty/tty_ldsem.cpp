// The line-discipline semaphore: many holders share a tty's discipline
// while a changer waits for it with a time limit. Writers get precedence:
// a waiting writer makes new readers queue.
//
// count: the low 32 bits count active holders; every waiter (and a writer
// holding the lock) adds the waiting bias, which makes the count negative.
#include <tarvo/list.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/tty.h>

#include "../../kernel/locking/lock_task.h"

namespace tarvo {

namespace {

constexpr long LDSEM_ACTIVE_BIAS = 1;
constexpr long LDSEM_ACTIVE_MASK = 0xffffffffL;
constexpr long LDSEM_WAIT_BIAS = -0x100000000L;
constexpr long LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS;
constexpr long LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;

struct ldsem_waiter {
	list_links list;
	task_struct* task; // cleared by the waker when a reader is granted
};

long count_add(ld_semaphore* sem, long delta) { return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST); }
long count_read(ld_semaphore* sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED); }
bool count_cmpxchg(ld_semaphore* sem, long* old, long next)
{
	return __atomic_compare_exchange_n(&sem->count, old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

void wake_readers(ld_semaphore* sem)
{
	long adjust = static_cast<long>(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	long count = count_add(sem, adjust);
	// A writer got in first: take the grant back.
	while (count <= 0) {
		if (count_cmpxchg(sem, &count, count - adjust))
			return;
	}

	ldsem_waiter* waiter;
	ldsem_waiter* next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list)
	{
		task_struct* task = waiter->task;
		__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
		wake_up_process(task);
		task_ref_put(task);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

void wake_writer(ld_semaphore* sem)
{
	ldsem_waiter* waiter = list_entry(sem->write_wait.next, ldsem_waiter, list);
	wake_up_process(waiter->task);
}

// Spin lock held.
void ldsem_wake(ld_semaphore* sem)
{
	if (!list_empty(&sem->write_wait))
		wake_writer(sem);
	else if (!list_empty(&sem->read_wait))
		wake_readers(sem);
}

bool down_read_failed(ld_semaphore* sem, long count, long timeout)
{
	long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
	ldsem_waiter waiter;
	unsigned long flags;

	spin_lock_irqsave(&sem->wait_lock, flags);
	// Turn the attempt into a waiting reader, unless the lock was granted.
	do {
		if (count_cmpxchg(sem, &count, count + adjust)) {
			count += adjust;
			break;
		}
		if (count > 0) {
			spin_unlock_irqrestore(&sem->wait_lock, flags);
			return true;
		}
	} while (true);

	list_add_tail(&waiter.list, &sem->read_wait);
	sem->wait_readers++;
	waiter.task = get_current();
	task_ref_get(waiter.task);
	if ((count & LDSEM_ACTIVE_MASK) == 0)
		ldsem_wake(sem);
	spin_unlock_irqrestore(&sem->wait_lock, flags);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) {
		spin_lock_irqsave(&sem->wait_lock, flags);
		if (waiter.task) {
			count_add(sem, -LDSEM_WAIT_BIAS);
			sem->wait_readers--;
			list_del(&waiter.list);
			spin_unlock_irqrestore(&sem->wait_lock, flags);
			task_ref_put(waiter.task);
			return false;
		}
		spin_unlock_irqrestore(&sem->wait_lock, flags);
	}
	return true;
}

bool writer_trylock(ld_semaphore* sem)
{
	long count = count_add(sem, LDSEM_ACTIVE_BIAS);
	do {
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
			return true;
		if (count_cmpxchg(sem, &count, count - LDSEM_ACTIVE_BIAS))
			return false;
	} while (true);
}

bool down_write_failed(ld_semaphore* sem, long count, long timeout)
{
	long adjust = -LDSEM_ACTIVE_BIAS;
	ldsem_waiter waiter;
	unsigned long flags;

	spin_lock_irqsave(&sem->wait_lock, flags);
	do {
		if (count_cmpxchg(sem, &count, count + adjust))
			break;
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
			spin_unlock_irqrestore(&sem->wait_lock, flags);
			return true;
		}
	} while (true);

	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = get_current();
	set_current_state(TASK_UNINTERRUPTIBLE);
	bool locked = false;
	for (;;) {
		if (!timeout)
			break;
		spin_unlock_irqrestore(&sem->wait_lock, flags);
		timeout = schedule_timeout(timeout);
		spin_lock_irqsave(&sem->wait_lock, flags);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}
	if (!locked)
		count_add(sem, -LDSEM_WAIT_BIAS);
	list_del(&waiter.list);
	// A writer that gave up may have held readers back.
	if (!locked && list_empty(&sem->write_wait) && !list_empty(&sem->read_wait))
		wake_readers(sem);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	__set_current_state(TASK_RUNNING);
	return locked;
}

} // namespace

void ldsem_init(ld_semaphore* sem)
{
	sem->count = 0;
	spin_lock_init(&sem->wait_lock);
	sem->wait_readers = 0;
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

bool ldsem_down_read(ld_semaphore* sem, long timeout)
{
	long count = count_add(sem, LDSEM_READ_BIAS);
	if (count > 0)
		return true;
	return down_read_failed(sem, count, timeout);
}

bool ldsem_down_read_trylock(ld_semaphore* sem)
{
	long count = count_read(sem);
	while (count >= 0) {
		if (count_cmpxchg(sem, &count, count + LDSEM_READ_BIAS))
			return true;
	}
	return false;
}

bool ldsem_down_write(ld_semaphore* sem, long timeout)
{
	long count = count_add(sem, LDSEM_WRITE_BIAS);
	if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
		return true;
	return down_write_failed(sem, count, timeout);
}

void ldsem_up_read(ld_semaphore* sem)
{
	long count = count_add(sem, -LDSEM_READ_BIAS);
	if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0) {
		unsigned long flags;
		spin_lock_irqsave(&sem->wait_lock, flags);
		ldsem_wake(sem);
		spin_unlock_irqrestore(&sem->wait_lock, flags);
	}
}

void ldsem_up_write(ld_semaphore* sem)
{
	long count = count_add(sem, -LDSEM_WRITE_BIAS);
	if (count < 0) {
		unsigned long flags;
		spin_lock_irqsave(&sem->wait_lock, flags);
		ldsem_wake(sem);
		spin_unlock_irqrestore(&sem->wait_lock, flags);
	}
}

} // namespace tarvo
