// The read side of RCU. With a non-preemptible kernel a reader only has to
// stay on its CPU without scheduling: a grace period ends once every CPU
// has passed through a point where it holds no read-side section.
#include <tarvo/irqflags.h>
#include <tarvo/preempt.h>
#include <tarvo/rcupdate.h>

namespace tarvo {

void rcu_read_lock() { preempt_disable(); }

void rcu_read_unlock() { preempt_enable(); }

bool rcu_read_lock_held() { return !preemptible() || irqs_disabled(); }

} // namespace tarvo
