// Kernel threads: tasks that run only kernel code. Every one is forked by
// kthreadd (pid 2) so that it starts from a clean context, not its
// requester's. A thread is created asleep; its creator wakes it (wake-up,
// kthread_unpark or kthread_stop). Others park, unpark and stop it through
// its control record; the thread cooperates by testing
// kthread_should_stop / kthread_should_park and calling kthread_parkme.
//
// Lifetime: the control record lives as long as the task record (it is
// freed with it). kthread_stop holds a task reference across the stop, so
// the record stays readable until the exit result has been taken.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/cpumask.h>
#include <tarvo/types.h>

#include <stdarg.h>

namespace tarvo {

struct task_struct;

constexpr unsigned int KTHREAD_BIT_PER_CPU = 0;
constexpr unsigned int KTHREAD_BIT_STOP = 1;
constexpr unsigned int KTHREAD_BIT_PARK = 2;

struct kthread_control {
	unsigned long flags; // KTHREAD_BIT_*, atomic bit operations
	unsigned int cpu;    // a per-CPU thread's CPU
	int result;	     // the thread function's value, read by kthread_stop
	int (*fn)(void* data);
	void* data;
	completion park_done; // each time the thread parks
	completion exit_done; // when the task exits
	char* long_name;      // the whole name when longer than the command name
};

// The task pointer of kthreadd, set at start-up.
extern task_struct* kthreadd_task;
// kthreadd's body: forks every requested kernel thread.
int kthreadd_loop(void* unused);

[[nodiscard]] task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node,
						  const char* namefmt, ...) __attribute__((format(printf, 4, 5)));
[[nodiscard]] task_struct* kthread_create_on_node_va(int (*threadfn)(void* data), void* data, int node,
						     const char* namefmt, va_list args)
	__attribute__((format(printf, 4, 0)));
#define kthread_create(threadfn, data, ...) ::tarvo::kthread_create_on_node(threadfn, data, -1, __VA_ARGS__)
// namefmt takes the CPU number as its only argument.
[[nodiscard]] task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu,
						 const char* namefmt);
// Creates and wakes; an error pointer on failure.
[[nodiscard]] task_struct* kthread_run(int (*threadfn)(void* data), void* data, const char* name);

void kthread_bind(task_struct* p, unsigned int cpu);
void kthread_bind_to_mask(task_struct* p, const cpumask* mask);
// 0, -ENOSYS (the task is exiting) or -EBUSY (already parking).
int kthread_park(task_struct* p);
void kthread_unpark(task_struct* p);
void kthread_parkme();
[[nodiscard]] bool kthread_should_stop();
[[nodiscard]] bool kthread_should_park();
[[nodiscard]] bool kthread_stop_or_park_pending();
[[nodiscard]] bool kthread_freezable_should_stop(bool* was_frozen);
// Stops the thread and returns its function's value (-EINTR when it never ran).
int kthread_stop(task_struct* p);
// As kthread_stop, then drops the caller's task reference.
int kthread_stop_put(task_struct* p);
[[noreturn]] void kthread_exit(long result);
[[noreturn]] void kthread_complete_and_exit(completion* comp, long code);

[[nodiscard]] void* kthread_data(task_struct* p);
[[nodiscard]] int (*kthread_func(task_struct* p))(void*);
[[nodiscard]] void* kthread_probe_data_nofault(task_struct* p);
void kthread_mark_per_cpu(task_struct* p, int cpu);
[[nodiscard]] bool kthread_test_per_cpu(task_struct* p);
void kthread_name_copy(char* buf, size_t size, task_struct* p);

// Fork and free of the control record.
// A task of its own (no kernel-thread record; copies of the caller's file
// system context, descriptors and signal handlers) that runs fn(arg) in the
// kernel: fn enters user mode itself once it has executed a program
// (exec_enter_user_mode); a return from fn ends the task with fn's value as
// its exit code. The user-mode helpers start this way. The low byte of `flags` is the exit signal, the rest are clone flags. Its
// pid number or a negative error.
[[nodiscard]] int user_thread_create(int (*fn)(void* arg), void* arg, unsigned long flags);

[[nodiscard]] bool kthread_attach_control(task_struct* p);
void kthread_free_control(task_struct* p);
// The memory node for a new task: no preference in this build.
[[nodiscard]] inline int task_fork_node(task_struct*) { return -1; }

} // namespace tarvo
