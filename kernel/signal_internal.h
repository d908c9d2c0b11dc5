// Shared between signal generation, delivery, the system calls and the
// records' life cycle.
#pragma once

#include <tarvo/signal.h>

namespace tarvo {

[[nodiscard]] sigqueue* sigqueue_alloc_charged(int sig, task_struct* t, bool may_sleep, bool override, u32 flags);
void sigqueue_release(sigqueue* q);
void signal_record_caches_init();
[[nodiscard]] bool sig_fatal_by_default(const task_struct* t, int sig);
// Removes mask from the shared set and every thread's private set.
void signal_flush_from_group(task_struct* t, u64 mask);

} // namespace tarvo
