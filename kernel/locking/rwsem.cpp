// Reader-writer semaphores (<tarvo/rwsem.h>).
//
// `count` is the only word the fast paths touch; wait_lock (interrupts off)
// serialises the wait list and the flag changes that depend on it. A
// reader's grant is published by clearing its entry's task pointer (release
// order) and waking it, both with wait_lock held; a granted reader takes
// wait_lock once before it returns, so its entry on its stack outlives the
// granting pass.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/rwsem.h>

#include "lock_task.h"

namespace tarvo {

namespace {

enum class wake_type { any, readers, read_owned };

long load_count(const rw_semaphore* sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED); }
long count_add_return(rw_semaphore* sem, long delta, int order = __ATOMIC_SEQ_CST)
{
	return __atomic_add_fetch(&sem->count, delta, order);
}
unsigned long reader_count(long count) { return (static_cast<unsigned long>(count) & ~(1UL << 63)) >> 8; }

unsigned long task_word(const task_struct* task) { return reinterpret_cast<unsigned long>(task); }

void set_writer_owned(rw_semaphore* sem) { __atomic_store_n(&sem->owner, task_word(get_current()), __ATOMIC_RELAXED); }

void set_reader_owned(rw_semaphore* sem, task_struct* task)
{
	unsigned long keep = __atomic_load_n(&sem->owner, __ATOMIC_RELAXED) & RWSEM_NONSPINNABLE;
	__atomic_store_n(&sem->owner, task_word(task) | RWSEM_READER_OWNED | keep, __ATOMIC_RELAXED);
}

void mark_nonspinnable(rw_semaphore* sem)
{
	unsigned long owner = __atomic_load_n(&sem->owner, __ATOMIC_RELAXED);
	while ((owner & (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)) == RWSEM_READER_OWNED &&
	       !__atomic_compare_exchange_n(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED)) {
	}
}

void unmark_nonspinnable(rw_semaphore* sem)
{
	if (__atomic_load_n(&sem->owner, __ATOMIC_RELAXED) & RWSEM_NONSPINNABLE)
		__atomic_fetch_and(&sem->owner, ~RWSEM_NONSPINNABLE, __ATOMIC_RELAXED);
}

rwsem_wait_entry* first_waiter(rw_semaphore* sem)
{
	return list_first_entry(&sem->wait_list, rwsem_wait_entry, link);
}

// The grant pass, wait_lock held and the list not empty: wakes a first
// writer (which takes the lock itself), or grants the queued readers.
void mark_wake(rw_semaphore* sem, wake_type type)
{
	rwsem_wait_entry* first = first_waiter(sem);
	if (first->type == rwsem_waiter_type::writer) {
		if (type == wake_type::any)
			wake_up_process(first->task);
		return;
	}
	if (load_count(sem) < 0)
		return; // reader count overflowed: no reader grants

	long adjustment = 0;
	if (type != wake_type::read_owned) {
		adjustment = RWSEM_READER_BIAS;
		long old = __atomic_fetch_add(&sem->count, RWSEM_READER_BIAS, __ATOMIC_SEQ_CST);
		if (old & RWSEM_WRITER_LOCKED) {
			// A writer stole the lock; the first waiter may now demand it.
			if (time_after(jiffies, first->timeout)) {
				if (!(old & RWSEM_FLAG_HANDOFF))
					adjustment -= RWSEM_FLAG_HANDOFF;
				first->handoff_set = 1;
			}
			count_add_return(sem, -adjustment);
			return;
		}
		set_reader_owned(sem, first->task);
	}

	LIST_HEAD(granted);
	unsigned long readers = 0;
	rwsem_wait_entry *entry, *next;
	list_for_each_entry_safe(entry, next, &sem->wait_list, link) {
		if (entry->type == rwsem_waiter_type::writer)
			continue;
		list_move_tail(&entry->link, &granted);
		if (++readers == RWSEM_MAX_READERS_WOKEN)
			break;
	}

	adjustment = static_cast<long>(readers) * RWSEM_READER_BIAS - adjustment;
	long count = load_count(sem);
	if (list_empty(&sem->wait_list)) {
		adjustment -= RWSEM_FLAG_WAITERS;
		if (count & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (readers && (count & RWSEM_FLAG_HANDOFF)) {
		adjustment -= RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		count_add_return(sem, adjustment);

	list_for_each_entry_safe(entry, next, &granted, link) {
		task_struct* task = entry->task;
		__atomic_store_n(&entry->task, static_cast<task_struct*>(nullptr), __ATOMIC_RELEASE);
		wake_up_process(task);
	}
}

void wake_waiters(rw_semaphore* sem)
{
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		mark_wake(sem, wake_type::any);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

// The conditional wake of a new waiter: with no writer holding, readers
// that can go should go.
void wake_if_no_writer(rw_semaphore* sem, long count)
{
	if (count & RWSEM_WRITER_LOCKED)
		return;
	if (reader_count(count)) {
		mark_wake(sem, wake_type::readers);
	} else {
		unmark_nonspinnable(sem);
		mark_wake(sem, wake_type::any);
	}
}

// A waiter gives up: wait_lock held with interrupts off; released here.
void remove_waiter(rw_semaphore* sem, rwsem_wait_entry* entry)
{
	bool was_first = first_waiter(sem) == entry;
	list_del(&entry->link);
	if (list_empty(&sem->wait_list))
		__atomic_fetch_and(&sem->count, ~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), __ATOMIC_SEQ_CST);
	else if (was_first)
		mark_wake(sem, wake_type::any);
	spin_unlock_irq(&sem->wait_lock);
}

void init_entry(rwsem_wait_entry* entry, rwsem_waiter_type type)
{
	entry->task = get_current();
	entry->type = type;
	entry->handoff_set = 0;
	entry->timeout = jiffies + 1;
}

int down_read_slow(rw_semaphore* sem, long count, unsigned int state)
{
	// Take the lock at once unless it is plainly reader-owned: no writer
	// holds it and none is owed it.
	unsigned long owner = __atomic_load_n(&sem->owner, __ATOMIC_RELAXED);
	bool reader_owned = (owner & RWSEM_READER_OWNED) && reader_count(count) > 1 &&
			    !(count & RWSEM_WRITER_LOCKED);
	if (!reader_owned && !(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		set_reader_owned(sem, get_current());
		if (reader_count(count) == 1 && (count & RWSEM_FLAG_WAITERS)) {
			spin_lock_irq(&sem->wait_lock);
			if (!list_empty(&sem->wait_list))
				mark_wake(sem, wake_type::read_owned);
			spin_unlock_irq(&sem->wait_lock);
		}
		return 0;
	}

	rwsem_wait_entry entry;
	init_entry(&entry, rwsem_waiter_type::reader);
	spin_lock_irq(&sem->wait_lock);
	long adjustment = -RWSEM_READER_BIAS;
	if (list_empty(&sem->wait_list)) {
		if (!(load_count(sem) & RWSEM_WRITER_LOCKED)) {
			// Nobody queued and no writer: the bias already counts.
			spin_unlock_irq(&sem->wait_lock);
			set_reader_owned(sem, get_current());
			return 0;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	list_add_tail(&entry.link, &sem->wait_list);
	count = count_add_return(sem, adjustment);
	wake_if_no_writer(sem, count);
	spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		set_current_state(state);
		if (!__atomic_load_n(&entry.task, __ATOMIC_ACQUIRE))
			break;
		if (signal_pending_state(state, get_current())) {
			spin_lock_irq(&sem->wait_lock);
			if (entry.task) {
				remove_waiter(sem, &entry);
				__set_current_state(TASK_RUNNING);
				return -EINTR;
			}
			spin_unlock_irq(&sem->wait_lock);
			break; // the grant won the race
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	// The granting pass holds wait_lock until it is done with our entry.
	spin_lock_irq(&sem->wait_lock);
	spin_unlock_irq(&sem->wait_lock);
	return 0;
}

// A queued writer's attempt, wait_lock held.
bool try_write_lock(rw_semaphore* sem, rwsem_wait_entry* entry)
{
	rwsem_wait_entry* first = first_waiter(sem);
	long count = load_count(sem);
	long next;
	do {
		bool has_handoff = count & RWSEM_FLAG_HANDOFF;
		if (has_handoff && first->handoff_set && entry != first)
			return false;
		next = count;
		if (count & (RWSEM_WRITER_LOCKED | RWSEM_READER_MASK)) {
			if (has_handoff || (!current_is_rt() && !time_after(jiffies, entry->timeout)))
				return false;
			next |= RWSEM_FLAG_HANDOFF;
		} else {
			next |= RWSEM_WRITER_LOCKED;
			next &= ~RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				next &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!__atomic_compare_exchange_n(&sem->count, &count, next, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));

	if (next & RWSEM_FLAG_HANDOFF) {
		first->handoff_set = 1;
		return false;
	}
	list_del(&entry->link);
	set_writer_owned(sem);
	return true;
}

int down_write_slow(rw_semaphore* sem, unsigned int state)
{
	rwsem_wait_entry entry;
	init_entry(&entry, rwsem_waiter_type::writer);
	spin_lock_irq(&sem->wait_lock);
	bool first = list_empty(&sem->wait_list);
	list_add_tail(&entry.link, &sem->wait_list);
	if (first)
		__atomic_fetch_or(&sem->count, RWSEM_FLAG_WAITERS, __ATOMIC_SEQ_CST);
	else
		wake_if_no_writer(sem, load_count(sem));

	set_current_state(state);
	while (!try_write_lock(sem, &entry)) {
		spin_unlock_irq(&sem->wait_lock);
		if (signal_pending_state(state, get_current())) {
			__set_current_state(TASK_RUNNING);
			spin_lock_irq(&sem->wait_lock);
			remove_waiter(sem, &entry);
			return -EINTR;
		}
		schedule();
		set_current_state(state);
		spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&sem->wait_lock);
	return 0;
}

// The read fast path: one add; on failure the slow path with the count it saw.
int down_read_common(rw_semaphore* sem, unsigned int state)
{
	long count = count_add_return(sem, RWSEM_READER_BIAS, __ATOMIC_ACQUIRE);
	if (unlikely(count < 0)) {
		WARN_ON_ONCE(1); // the reader count overflowed
		mark_nonspinnable(sem);
	}
	if (!(count & RWSEM_READ_FAILED_MASK)) {
		set_reader_owned(sem, get_current());
		return 0;
	}
	return down_read_slow(sem, count, state);
}

int down_write_common(rw_semaphore* sem, unsigned int state)
{
	long expected = 0;
	if (__atomic_compare_exchange_n(&sem->count, &expected, RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED)) {
		set_writer_owned(sem);
		return 0;
	}
	return down_write_slow(sem, state);
}

} // namespace

void __init_rwsem(rw_semaphore* sem, const char*, void*)
{
	sem->count = 0;
	sem->owner = 0;
	sem->spin_queue = 0;
	spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(rw_semaphore* sem) { (void)down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int down_read_interruptible(rw_semaphore* sem) { return down_read_common(sem, TASK_INTERRUPTIBLE); }
int down_read_killable(rw_semaphore* sem) { return down_read_common(sem, TASK_KILLABLE); }
void down_write(rw_semaphore* sem) { (void)down_write_common(sem, TASK_UNINTERRUPTIBLE); }
int down_write_killable(rw_semaphore* sem) { return down_write_common(sem, TASK_KILLABLE); }

int down_read_trylock(rw_semaphore* sem)
{
	long count = load_count(sem);
	while (!(count & RWSEM_READ_FAILED_MASK)) {
		if (__atomic_compare_exchange_n(&sem->count, &count, count + RWSEM_READER_BIAS, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			set_reader_owned(sem, get_current());
			return 1;
		}
	}
	return 0;
}

int down_write_trylock(rw_semaphore* sem)
{
	long expected = 0;
	if (!__atomic_compare_exchange_n(&sem->count, &expected, RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED))
		return 0;
	set_writer_owned(sem);
	return 1;
}

void up_read(rw_semaphore* sem)
{
	long count = count_add_return(sem, -RWSEM_READER_BIAS, __ATOMIC_RELEASE);
	if ((count & (RWSEM_READER_MASK | RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS) {
		unmark_nonspinnable(sem);
		wake_waiters(sem);
	}
}

void up_write(rw_semaphore* sem)
{
	__atomic_store_n(&sem->owner, 0UL, __ATOMIC_RELAXED);
	long old = __atomic_fetch_sub(&sem->count, RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
	if (old & RWSEM_FLAG_WAITERS)
		wake_waiters(sem);
}

void downgrade_write(rw_semaphore* sem)
{
	long old = __atomic_fetch_add(&sem->count, RWSEM_READER_BIAS - RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
	set_reader_owned(sem, get_current());
	if (!(old & RWSEM_FLAG_WAITERS))
		return;
	unsigned long flags;
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		mark_wake(sem, wake_type::read_owned);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

} // namespace tarvo
