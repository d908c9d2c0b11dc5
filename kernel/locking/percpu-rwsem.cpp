// Per-CPU reader-writer semaphores (<tarvo/percpu-rwsem.h>): the slow
// paths, taken while a writer has closed the RCU sync gate.
//
// Waiters queue in arrival order on `waiters`; the wake-up of a released
// writer takes the semaphore on the waiter's behalf, so a woken waiter owns
// it already: consecutive readers up to the first writer are let in
// together, a writer alone.
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/percpu-rwsem.h>

#include "lock_task.h"

namespace tarvo {

// A waiting reader's entry carries this beside the exclusive flag.
constexpr unsigned int PERCPU_RWSEM_READER = 0x04;

int __percpu_init_rwsem(percpu_rwsem* sem, const char*, void*)
{
	sem->read_count = alloc_percpu(u32);
	if (!sem->read_count)
		return -ENOMEM;
	rcu_sync_gate_init(&sem->gate);
	rcuwait_init(&sem->writer);
	init_waitqueue_head(&sem->waiters);
	__atomic_store_n(&sem->block, 0, __ATOMIC_RELAXED);
	return 0;
}

void percpu_free_rwsem(percpu_rwsem* sem)
{
	if (!sem->read_count)
		return;
	rcu_sync_gate_teardown(&sem->gate);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

static u32 readers_sum(percpu_rwsem* sem)
{
	u32 sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(per_cpu_ptr(sem->read_count, cpu), __ATOMIC_RELAXED);
	return sum;
}

bool percpu_is_read_locked(percpu_rwsem* sem)
{
	return readers_sum(sem) != 0 && !__atomic_load_n(&sem->block, __ATOMIC_ACQUIRE);
}

// One attempt for a reader (count ourselves in, then look for a writer) or
// a writer (claim `block`). A reader that finds a writer counts itself out
// again and wakes it, since the writer may be waiting for that very count.
static bool percpu_rwsem_try(percpu_rwsem* sem, bool reader)
{
	if (reader) {
		this_cpu_add(sem->read_count, 1);
		smp_mb();
		if (!__atomic_load_n(&sem->block, __ATOMIC_ACQUIRE))
			return true;
		this_cpu_sub(sem->read_count, 1);
		(void)rcuwait_wake_up(&sem->writer);
		return false;
	}
	if (__atomic_load_n(&sem->block, __ATOMIC_RELAXED))
		return false;
	return __atomic_exchange_n(&sem->block, 1, __ATOMIC_ACQUIRE) == 0;
}

// Run by percpu_up_write's wake-up with the semaphore as key: takes it for
// the waiter and wakes it. Stops the walk when the attempt fails (-1), or
// after a writer (counted as the one exclusive wake-up); goes on past a
// reader (0).
static int percpu_rwsem_waker(wait_entry* entry, unsigned int, int, void* key)
{
	auto* sem = static_cast<percpu_rwsem*>(key);
	bool reader = entry->flags & PERCPU_RWSEM_READER;
	// The reader's attempt runs on the waker's CPU: the count it adds is
	// the woken reader's, wherever that reader later releases it (only
	// the sum matters).
	if (!percpu_rwsem_try(sem, reader))
		return -1;
	auto* task = static_cast<task_struct*>(entry->private_);
	task_ref_get(task);
	list_del_init(&entry->link);
	__atomic_store_n(&entry->private_, nullptr, __ATOMIC_RELEASE);
	(void)wake_up_process(task);
	task_ref_put(task);
	return reader ? 0 : 1;
}

static void percpu_rwsem_block(percpu_rwsem* sem, bool reader)
{
	wait_entry entry;
	init_waitqueue_func_entry(&entry, percpu_rwsem_waker, get_current());
	entry.flags = WQ_FLAG_EXCLUSIVE | (reader ? PERCPU_RWSEM_READER : 0);
	spin_lock_irq(&sem->waiters.lock);
	bool taken = percpu_rwsem_try(sem, reader);
	if (!taken)
		list_add_tail(&entry.link, &sem->waiters.head);
	spin_unlock_irq(&sem->waiters.lock);
	if (taken)
		return;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&entry.private_, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

bool __percpu_down_read(percpu_rwsem* sem, bool try_only)
{
	if (percpu_rwsem_try(sem, true))
		return true;
	if (try_only)
		return false;
	preempt_enable();
	percpu_rwsem_block(sem, true);
	preempt_disable();
	return true;
}

void percpu_down_write(percpu_rwsem* sem)
{
	// From here on readers take the slow path (after a grace period when
	// the gate was open), so they see `block`.
	rcu_sync_gate_enter(&sem->gate);
	if (!percpu_rwsem_try(sem, false))
		percpu_rwsem_block(sem, false);
	// `block` is ours: no new reader gets in; wait for those inside.
	rcuwait_wait(&sem->writer, TASK_UNINTERRUPTIBLE, [sem] { return readers_sum(sem) == 0; });
	smp_mb(); // the readers' sections before our writes
}

void percpu_up_write(percpu_rwsem* sem)
{
	__atomic_store_n(&sem->block, 0, __ATOMIC_RELEASE);
	(void)__wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
	rcu_sync_gate_exit(&sem->gate);
}

} // namespace tarvo
