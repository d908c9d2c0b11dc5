// The "rcu_gp" worker: one kernel thread that runs RCU's deferred steps
// (SRCU grace-period processing and callback invocation, kvfree batches)
// in process context, each when its due time has come. Steps queued before
// the thread exists wait for it.
#pragma once

#include <tarvo/srcu.h>

namespace tarvo {

void rcu_work_init(srcu_work* work, void (*fn)(srcu_work* work));
// Runs `work` `delay` jiffies from now (sooner if already queued for
// sooner); returns false if it was already queued.
bool rcu_work_queue(srcu_work* work, unsigned long delay);
// Waits until `work` is neither queued nor running.
void rcu_work_flush(srcu_work* work);
bool rcu_worker_started();

} // namespace tarvo
