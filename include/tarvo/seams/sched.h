// What the interrupt core uses of the scheduler beyond sleeping and waking
// (<tarvo/sched_sleep.h>), which does not exist yet: the real-time class of
// handler threads, binding a thread to CPUs, the housekeeping CPUs of
// managed interrupts, the reschedule request, the idle task, the task flags
// word and the per-CPU interrupt sum.
//
// Weak references; while the scheduler is absent each caller takes the
// plain fall-back: no class change, no binding, no housekeeping restriction,
// no reschedule request, never idle, no flags to save, no interrupt sum.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct cpumask;

__attribute__((weak)) void sched_set_fifo(task_struct* task);
__attribute__((weak)) int set_cpus_allowed_ptr(task_struct* task, const cpumask* mask);

// Housekeeping type whose CPUs managed interrupts prefer.
constexpr int HK_TYPE_MANAGED_IRQ = 1;
__attribute__((weak)) bool housekeeping_enabled(int type);
__attribute__((weak)) const cpumask* housekeeping_cpumask(int type);

// The current task must reschedule.
__attribute__((weak)) bool need_resched();
// The current task is its CPU's idle task.
__attribute__((weak)) bool current_is_idle_task();
// The current task's flags word (PF_* bits), or null.
__attribute__((weak)) unsigned int* current_task_flags();
constexpr unsigned int PF_MEMALLOC = 0x800;

// Counts one handled interrupt in the CPU's interrupt sum (/proc/stat).
__attribute__((weak)) void kstat_irq_sum_inc(unsigned int cpu);

// The tick's calls: charge the elapsed tick to a task (user or system
// time), the per-CPU scheduler tick, and the global load average (after
// jiffies moved). Absent, nothing is accounted.
__attribute__((weak)) void sched_account_tick(task_struct* task, int user_tick);
__attribute__((weak)) void sched_periodic_tick();
__attribute__((weak)) void load_average_update();
// The scheduler clock's stability verdict; and the bracket around a
// change of its scale.
__attribute__((weak)) void clear_sched_clock_stable();
__attribute__((weak)) void sched_clock_tick_stable();
__attribute__((weak)) void sched_clock_idle_sleep_event();
__attribute__((weak)) void sched_clock_idle_wakeup_event();

} // namespace tarvo
