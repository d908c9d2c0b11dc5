// What the log asks of the running context: whether it is a task (else
// an interrupt, whose caller is its CPU), whether it is an NMI, and whether
// console output may sleep. The pid of the running task comes from the
// scheduler (log_current_pid). Time stamps come from the scheduler's clock.
#include <tarvo/hardirq.h>

#include "internal.h"

namespace tarvo {

bool log_in_task_context() { return in_task(); }
bool log_in_nmi() { return in_nmi(); }
// Console output never sleeps yet: the console lock is only tried, and the
// consoles are written with interrupts off.
bool log_may_schedule() { return false; }

} // namespace tarvo
