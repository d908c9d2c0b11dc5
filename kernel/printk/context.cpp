// What the log asks of the running context, as it stands before the
// scheduler and the interrupt entry code exist: one task (the boot task,
// pid 0) in task context, no non-maskable interrupts handled and no
// scheduling. The subsystems that own these facts replace the definitions
// below with their own. Time stamps come from the scheduler's clock.
#include "internal.h"

namespace tarvo {

__weak bool log_in_task_context() { return true; }
__weak u32 log_current_pid() { return 0; }
__weak bool log_in_nmi() { return false; }
__weak bool log_may_schedule() { return false; }

} // namespace tarvo
