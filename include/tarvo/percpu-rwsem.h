// Per-CPU reader-writer semaphores: readers touch only their CPU's counter
// while no writer is around; a writer closes the RCU sync gate (so readers
// take the slow path after a grace period), sets `block` and waits for the
// per-CPU reader counts to sum to zero. Built for read-mostly locks whose
// writers are rare and may be slow.
#pragma once

#include <tarvo/percpu.h>
#include <tarvo/preempt.h>
#include <tarvo/rcu_sync.h>
#include <tarvo/rcuwait.h>
#include <tarvo/wait.h>

namespace tarvo {

struct percpu_rwsem {
	rcu_sync_gate gate; // first: idle means readers use the fast path
	u32 __percpu* read_count;
	rcuwait writer;		// the writer waiting for readers to drain
	waitqueue_head waiters; // blocked readers and writers, in arrival order
	int block;		// 1 while a writer holds or is taking the semaphore
};

// 0, or -ENOMEM when the counters cannot be allocated.
[[nodiscard]] int __percpu_init_rwsem(percpu_rwsem* sem, const char* name, void* key);
inline int percpu_init_rwsem(percpu_rwsem* sem) { return __percpu_init_rwsem(sem, nullptr, nullptr); }
void percpu_free_rwsem(percpu_rwsem* sem);

// Reader and writer slow paths. __percpu_down_read is entered with
// preemption disabled and returns with it disabled; with `try` it fails
// instead of waiting.
bool __percpu_down_read(percpu_rwsem* sem, bool try_only);
void percpu_down_write(percpu_rwsem* sem);
void percpu_up_write(percpu_rwsem* sem);

[[nodiscard]] bool percpu_is_read_locked(percpu_rwsem* sem);
[[nodiscard]] inline bool percpu_is_write_locked(percpu_rwsem* sem)
{
	return __atomic_load_n(&sem->block, __ATOMIC_RELAXED) != 0;
}

inline void percpu_down_read(percpu_rwsem* sem)
{
	preempt_disable();
	if (rcu_sync_gate_is_idle(&sem->gate))
		this_cpu_add(sem->read_count, 1);
	else
		(void)__percpu_down_read(sem, false);
	preempt_enable();
}

[[nodiscard]] inline bool percpu_down_read_trylock(percpu_rwsem* sem)
{
	preempt_disable();
	bool taken = true;
	if (rcu_sync_gate_is_idle(&sem->gate))
		this_cpu_add(sem->read_count, 1);
	else
		taken = __percpu_down_read(sem, true);
	preempt_enable();
	return taken;
}

inline void percpu_up_read(percpu_rwsem* sem)
{
	preempt_disable();
	if (rcu_sync_gate_is_idle(&sem->gate)) {
		this_cpu_sub(sem->read_count, 1);
	} else {
		// The writer sums the counters after a full barrier: ours must
		// not reach it before the section's accesses are done.
		smp_mb();
		this_cpu_sub(sem->read_count, 1);
		(void)rcuwait_wake_up(&sem->writer);
	}
	preempt_enable();
}

} // namespace tarvo
