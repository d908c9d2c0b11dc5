// What the interrupt core uses of the process subsystem, parts of which do
// not exist yet: kernel threads (handler threads, the per-CPU softirq
// threads), task work (the exit hook of a handler thread), work items run
// by a worker (affinity notifiers), the CPU hot-plug read lock and the wait
// for asynchronous start-up work, and the resource limits and personality
// that address spaces read.
//
// The functions are weak references. While threads cannot be created,
// kthread_create_on_node is null and a threaded request fails with -ENOSYS
// (nothing is installed); the softirq thread is then never registered and
// softirqs run only inline; without a worker, affinity notifications are
// not delivered.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct cpumask;

// Kernel threads: created stopped (woken by the caller), an error pointer
// on failure; the thread asks whether it is to stop; kthread_stop_put stops
// it, waits for its end, drops the creation reference and returns its result.
__attribute__((weak, format(printf, 4, 5))) task_struct* kthread_create_on_node(int (*threadfn)(void* data),
										  void* data, int node,
										  const char* namefmt, ...);
__attribute__((weak)) bool kthread_should_stop();
__attribute__((weak)) int kthread_stop_put(task_struct* task);

// Task work: a callback the task runs when it exits (or returns to user
// mode); cancel removes it again. 0 or -ESRCH once the task has exited.
struct task_work_item {
	task_work_item* next;
	void (*func)(task_work_item* work);
};
constexpr int TWA_NONE = 0;
__attribute__((weak)) int task_work_queue(task_struct* task, task_work_item* work, int notify);
__attribute__((weak)) task_work_item* task_work_cancel_item(task_struct* task, task_work_item* work);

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
