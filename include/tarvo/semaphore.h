// Counting semaphores: `count` free units; down takes one (sleeping while
// none is free), up gives one back. A unit released while tasks wait is
// handed straight to the first waiter and never shows in `count`, so a
// concurrent down_trylock cannot take it. up may be called from interrupt
// context.
#pragma once

#include <tarvo/list.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct semaphore {
	spinlock_t lock;      // taken with interrupts saved; guards both below
	u32 count;	      // free units
	list_links wait_list; // sem_wait_entry, first in first out
};

struct sem_wait_entry {
	list_links link;
	task_struct* task;
	u8 granted; // set by up when it handed a unit to this waiter
};

#define __SEMAPHORE_INITIALIZER(name, n) { __SPIN_LOCK_UNLOCKED(name.lock), (n), LIST_HEAD_INIT(name.wait_list) }
#define DEFINE_SEMAPHORE(name, n) ::tarvo::semaphore name = __SEMAPHORE_INITIALIZER(name, n)

inline void sema_init(semaphore* sem, u32 count)
{
	spin_lock_init(&sem->lock);
	sem->count = count;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(semaphore* sem);
// 0, or -EINTR (no unit taken) for a pending signal (killable: a fatal one).
[[nodiscard]] int down_interruptible(semaphore* sem);
[[nodiscard]] int down_killable(semaphore* sem);
// 0, or -ETIME when no unit was granted within `timeout` jiffies.
[[nodiscard]] int down_timeout(semaphore* sem, long timeout);
// 0 when a unit was taken, 1 when none was free (the inverse of the usual
// try-lock convention).
[[nodiscard]] int down_trylock(semaphore* sem);
void up(semaphore* sem);

} // namespace tarvo
