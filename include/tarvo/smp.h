// Which CPU is running, and cross-CPU function calls: asking one CPU, a set
// of CPUs or every other CPU to run a short function in interrupt context.
#pragma once

#include <asm/smp.h>
#include <tarvo/llist.h>

namespace tarvo {

inline unsigned int smp_processor_id() { return raw_smp_processor_id(); }

struct cpumask;

using smp_call_func_t = void (*)(void* info);
using smp_cond_func_t = bool (*)(int cpu, void* info);

// Flag bits of a call record: bit 0 the lock, bits 4-7 the type.
constexpr u32 CSD_FLAG_LOCK = 0x01;
constexpr u32 CSD_TYPE_MASK = 0xf0;
constexpr u32 CSD_TYPE_ASYNC = 0x00;
constexpr u32 CSD_TYPE_SYNC = 0x10;
constexpr u32 CSD_TYPE_IRQ_WORK_RECORD = 0x20;
constexpr u32 CSD_TYPE_TTWU = 0x30;

// One queued call. Interrupt-work items and task wake-up nodes start with
// the same two fields, so one queue carries all three kinds. The lock bit
// is set by the caller that fills the record and cleared by the target
// (release) once it no longer reads it; a synchronous caller spins on it.
struct alignas(32) cpu_call_record {
	llist_link link;
	u32 flags; // atomic
	smp_call_func_t func;
	void* info;
};

// 0, or -ENXIO when the CPU is not online (or does not exist).
int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
// 0, -EBUSY while the caller-owned record is still locked, or -ENXIO.
int smp_call_function_single_async(int cpu, cpu_call_record* record);
int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait);
// Every online CPU of the mask but the caller (preemption off).
void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
// Every online CPU but the caller.
void smp_call_function(smp_call_func_t func, void* info, int wait);
// Every CPU of the mask for which cond (when given) holds, the caller included.
void on_each_cpu_cond_mask(smp_cond_func_t cond, smp_call_func_t func, void* info, bool wait, const cpumask* mask);
// Every online CPU, the caller included.
void on_each_cpu(smp_call_func_t func, void* info, int wait);
void kick_all_cpus_sync();
// Stops every other online CPU for good (panic, restart, halt, power-off):
// the first caller wins, later callers return at once. `wait`: wait for
// CPUs that ignore the stop interrupt as long as it takes.
void smp_stop_others(bool wait);
void wake_up_all_idle_cpus();
// Runs a sleeping function on a CPU through its system workqueue worker.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void*), void* info, bool phys);

// The queue's consumers: the call-function interrupts, the idle loop.
void smp_call_single_ipi_handler();
void smp_call_function_ipi_handler();
void cpu_call_flush_pending();
// Pushes a record that belongs to another layer (a task wake-up) onto a
// CPU's queue and interrupts the CPU when the queue was empty.
void cpu_call_queue_single(int cpu, llist_link* node);

// CPU hot-plug steps ("smpcfd:prepare" and its tear-down, "smpcfd:dying").
int cpu_call_prepare_cpu(unsigned int cpu);
int cpu_call_dead_cpu(unsigned int cpu);
int cpu_call_dying_cpu(unsigned int cpu);

} // namespace tarvo
