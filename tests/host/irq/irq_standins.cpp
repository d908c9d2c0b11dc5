// What the interrupt core calls beyond the core itself, for the core's own
// tests: the spurious poller's timer (the timer wheel is not built here;
// the tests run the poll by hand), the architecture's completion of a
// vector move (there are no vectors here), and the scheduler's binding of
// a handler thread to CPUs (the host threads run anywhere).
#include <tarvo/irqdesc.h>
#include <tarvo/sched.h>

#include "../../../kernel/irq/internal.h"

namespace tarvo {

void irq_spurious_poll_arm(unsigned long) {}
void vector_force_complete_move(irq_desc*) {}
int set_cpus_allowed_ptr(task_struct*, const cpumask*) { return 0; }

} // namespace tarvo
