// Controls of the host platform layer's sleeping and waking, for tests only.
//
// Each test thread is a task: it sleeps on its own condition variable until
// another thread wakes it (or its time-out, in 10 ms ticks, passes).
#pragma once

#include <tarvo/sched_sleep.h>

namespace tarvo_host {

// Marks a signal as pending for the calling thread (`fatal`: SIGKILL), or
// clears it.
void set_signal_pending(bool pending, bool fatal = false);

// Ends every timed sleep after at most `ms` real milliseconds, as if its
// timer had fired (0: sleeps last their full time).
void cap_timed_sleeps(unsigned int ms);

// Timed sleeps entered so far through io_schedule_timeout and through
// schedule_timeout, and the last time-out an I/O sleep asked for.
long io_sleeps();
long sleeps();
long last_io_timeout();
// Timed sleeps that ended because their time passed, not by a wake-up.
long sleeps_timed_out();

// The calling thread's state word (what it would sleep in).
unsigned int current_state();

// Model tasks for priority inheritance: records with a policy priority
// that never run, queued on locks through the proxy operations.
tarvo::task_struct* model_task_create(int prio, int pid);
void model_task_destroy(tarvo::task_struct* task);
// Sets a task's policy priority (and, unboosted, its priority); the
// priority it runs at now, boost included.
void set_policy_prio(tarvo::task_struct* task, int prio);
int task_prio(const tarvo::task_struct* task);

} // namespace tarvo_host
