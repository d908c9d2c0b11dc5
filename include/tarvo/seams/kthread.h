// What the interrupt and time cores and the address spaces use of
// process-subsystem services that do not exist yet: per-CPU threads (the softirq threads), work items run by
// a worker (affinity notifiers, clock re-checks), the CPU hot-plug read lock,
// the wait for asynchronous start-up work, and the resource limits and
// personality that address spaces read.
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

// The current task's resource limits and personality, read by the address
// spaces. Absent, every limit is unlimited and the personality is the plain
// 64-bit one.
constexpr unsigned long RLIM_INFINITY = ~0UL;

enum rlimit_resource : int {
	RLIMIT_DATA = 2,
	RLIMIT_STACK = 3,
	RLIMIT_MEMLOCK = 8,
	RLIMIT_AS = 9,
};

struct rlimit_pair {
	unsigned long cur;
	unsigned long max;
};

__attribute__((weak)) rlimit_pair current_rlimit(int resource);
__attribute__((weak)) unsigned long current_personality();

inline rlimit_pair task_rlimit(int resource)
{
	return current_rlimit ? current_rlimit(resource) : rlimit_pair{RLIM_INFINITY, RLIM_INFINITY};
}
inline unsigned long task_personality() { return current_personality ? current_personality() : 0; }

// Personality bits read here.
constexpr unsigned long READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned long ADDR_LIMIT_3GB = 0x8000000;


} // namespace tarvo
