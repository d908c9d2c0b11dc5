// What the sleeping locks ask about tasks beyond the sleeping seam of
// <tarvo/sched_sleep.h>. The scheduler answers in the image
// (lock_task.cpp); the host platform answers for its test threads and its
// model tasks.
#pragma once

#include <tarvo/spinlock.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;
struct task_pi_state;

// The calling task runs at a real-time or deadline priority.
[[nodiscard]] bool current_is_rt();

// A reference that keeps a task's record while a lock wakes or walks it.
void task_ref_get(task_struct* task);
void task_ref_put(task_struct* task);

// For priority inheritance: the task's boost data and the lock guarding it
// (its wake_lock), the priority it runs at and its deadline (0 until the
// deadline class exists), and its name and id for reports.
[[nodiscard]] task_pi_state* task_pi(task_struct* task);
[[nodiscard]] spinlock_t* task_wake_lock(task_struct* task);
[[nodiscard]] int task_effective_prio(const task_struct* task);
[[nodiscard]] u64 task_pi_deadline(const task_struct* task);
[[nodiscard]] const char* task_pi_name(const task_struct* task);
[[nodiscard]] int task_pi_pid(const task_struct* task);

} // namespace tarvo
