// CPU stoppers and stop-machine. Every CPU has a stopper thread
// ("migration/%u") of the stop class that runs queued stop works one after
// the other with preemption off. Stop-machine runs a function while every
// other online CPU spins with interrupts off.
#pragma once

#include <tarvo/completion.h>
#include <tarvo/cpumask.h>
#include <tarvo/list.h>

namespace tarvo {

using cpu_stop_fn_t = int (*)(void* arg);

// Counts the works of one request down; the last one completes it.
struct stopper_done {
	int nr_todo; // atomic
	int ret;     // the last non-zero result of any work
	completion done;
};

struct stopper_work {
	list_links list;
	cpu_stop_fn_t fn;
	unsigned long caller;
	void* arg;
	stopper_done* done;
};

// The stop-machine state machine, which every participating stopper runs.
enum class machine_stop_state : int {
	none,
	prepare,
	irqs_off,
	run,
	exit,
};

struct machine_stop_data {
	cpu_stop_fn_t fn;
	void* data;
	int num_threads;
	const cpumask* active_cpus; // null: only the first online CPU runs fn
	machine_stop_state state;   // atomic
	int thread_ack;		    // atomic
};

// Runs fn(data) on the CPUs of the mask (null: the first online CPU) with
// every online CPU stopped, interrupts off; fn's result (the last non-zero
// one of several CPUs), or -ENOENT.
int stop_machine(cpu_stop_fn_t fn, void* data, const cpumask* cpus);
// The same, with the CPU hot-plug read lock already held.
int stop_machine_run(cpu_stop_fn_t fn, void* data, const cpumask* cpus);
// From a CPU coming up that is not active yet (cannot sleep).
int stop_machine_inactive(cpu_stop_fn_t fn, void* data, const cpumask* cpus);
// For the SMT siblings of cpu's core (hot-plug read lock held).
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void* arg);

// Runs fn(arg) on cpu's stopper and waits: its result, or -ENOENT when the
// stopper refused (CPU offline or going down).
int cpu_stop_one(unsigned int cpu, cpu_stop_fn_t fn, void* arg);
// Queues fn(arg) on cpu's stopper without waiting; the caller's record must
// live until it ran. True if queued.
bool stop_machine_cpu_queue(unsigned int cpu, cpu_stop_fn_t fn, void* arg, stopper_work* work);
int cpu_stop_many(const cpumask* cpus, cpu_stop_fn_t fn, void* arg);

// CPU hot-plug steps: a stopper accepts works only between these.
void cpu_stopper_park(unsigned int cpu);
void cpu_stopper_unpark(unsigned int cpu);

// The function every participant of a stop-machine runs (a stop work's
// function, with a machine_stop_data argument).
int machine_stop_cpu(void* data);
void machine_stop_set_state(machine_stop_data* msdata, machine_stop_state state);

// "%sStopper: %pS <- %pS\n" when task is its CPU's stopper thread.
struct task_struct;
void stopper_print_info(const char* log_lvl, task_struct* task);

} // namespace tarvo
