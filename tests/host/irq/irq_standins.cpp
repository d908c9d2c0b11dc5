// What the interrupt core calls beyond the core itself, for the core's own
// tests: the spurious poller's timer (the timer wheel is not built here;
// the tests run the poll by hand) and the architecture's completion of a
// vector move (there are no vectors here).
#include <tarvo/irqdesc.h>

#include "../../../kernel/irq/internal.h"

namespace tarvo {

void irq_spurious_poll_arm(unsigned long) {}
void vector_force_complete_move(irq_desc*) {}

} // namespace tarvo
