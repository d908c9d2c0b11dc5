// The task freezer: before a system transition every user task and every
// freezable kernel thread stops in a known place (the "refrigerator") until
// it is thawed. Kernel threads are not freezable unless they ask
// (set_freezable) and then call try_to_freeze at points where they may stop.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// A sleep state that may be frozen in place (with a normal sleep bit).
constexpr unsigned int TASK_FREEZABLE = 0x2000;
// The task that runs the transition: never frozen.
constexpr unsigned int TF_SUSPEND_TASK = 0x80000000;

// Written by the transition code, read without the lock.
extern bool freezer_active;
extern bool user_freeze_on;
extern bool kthread_freeze_on;

[[nodiscard]] bool freezing_slow_path(task_struct* p);
[[nodiscard]] inline bool freeze_wanted(task_struct* p) { return freezer_active && freezing_slow_path(p); }
[[nodiscard]] bool task_is_frozen(const task_struct* p);
// Parks the calling task while it ought to be frozen; true if it was frozen.
bool __refrigerator(bool check_stop);
bool set_freezable();
bool try_to_freeze();
// Asks a task to freeze: true when it was woken to freeze itself.
bool freeze_request(task_struct* p);
void thaw_request(task_struct* p);

// The transition's waiting loop: 0 when every task froze, else -EBUSY.
int freeze_tasks_loop(bool user_only);
// After a failed second pass: kernel threads run again.
void thaw_kthreads();
extern unsigned int freeze_timeout_msecs;

} // namespace tarvo
