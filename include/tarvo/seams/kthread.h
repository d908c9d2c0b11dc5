// What the interrupt and time cores use of process-subsystem services that
// do not exist yet: per-CPU threads (the softirq threads), work items run by
// a worker (affinity notifiers, clock re-checks), the CPU hot-plug read lock
// and the wait for asynchronous start-up work.
//
// The functions are weak references. Without per-CPU threads the softirq
// thread is never registered and softirqs run only inline; without a
// worker, affinity notifications are not delivered.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct cpumask;

// Per-CPU threads: one per CPU from a description; 0 or a negative error.
struct percpu_thread_spec {
	task_struct** (*task_slot)(unsigned int cpu); // where the CPU's task is recorded
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	const char* thread_comm; // "%u" takes the CPU number
};
__attribute__((weak)) int smpboot_register_percpu_thread(percpu_thread_spec* spec);

// CPU hot-plug: hold off CPUs coming and going.
__attribute__((weak)) void cpus_read_lock();
__attribute__((weak)) void cpus_read_unlock();

// Waits for all asynchronous start-up work.
__attribute__((weak)) void async_synchronize_full();

} // namespace tarvo
