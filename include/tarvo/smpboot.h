// Per-CPU hotplug threads: a registered set gets one thread bound to every
// online CPU, parked when its CPU goes and unparked when it comes back.
// The thread body is a fixed loop calling the set's operations, always on
// the thread's own CPU.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

struct smp_hotplug_thread {
	task_struct** (*thread_slot)(unsigned int cpu); // where the CPU's thread is kept
	list_links list;				// on the registered sets; smpboot_threads_lock
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu); // after the thread exists, parked
	void (*setup)(unsigned int cpu);  // first run
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;	 // the service unparks the threads itself
	const char* thread_comm; // "%u" takes the CPU number
};

// 0, or the error of a thread creation (the set's threads are gone then).
[[nodiscard]] int smpboot_register_percpu_thread(smp_hotplug_thread* set);
void smpboot_unregister_percpu_thread(smp_hotplug_thread* set);

// CPU hotplug steps: threads of every set for a CPU coming up, unparked
// once it is up, parked when it goes down.
[[nodiscard]] int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

} // namespace tarvo
