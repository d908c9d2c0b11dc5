// The scheduler's answers to the sleeping locks' questions about tasks.
#include <tarvo/rtmutex.h>
#include <tarvo/sched.h>

#include "lock_task.h"

namespace tarvo {

bool current_is_rt() { return get_current()->effective_prio < MAX_RT_PRIO; }

task_pi_state* task_pi(task_struct* task) { return &task->pi; }
spinlock_t* task_wake_lock(task_struct* task) { return &task->wake_lock; }
int task_effective_prio(const task_struct* task) { return task->effective_prio; }
u64 task_pi_deadline(const task_struct*) { return 0; }
void task_ref_get(task_struct* task) { get_task_struct(task); }
void task_ref_put(task_struct* task) { put_task_struct(task); }
const char* task_pi_name(const task_struct* task) { return task->command_name; }
int task_pi_pid(const task_struct* task) { return task->pid; }

} // namespace tarvo
