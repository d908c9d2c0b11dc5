// What the log asks of the running context, as it stands before the
// scheduler, the interrupt entry code and the clocks exist: one task (the
// boot task, pid 0) in task context, no non-maskable interrupts handled,
// time standing at 0 and no scheduling. The subsystems that own these
// facts replace the definitions below with their own.
#include "internal.h"

namespace tarvo {

__weak u64 local_clock() { return 0; }
__weak bool log_in_task_context() { return true; }
__weak u32 log_current_pid() { return 0; }
__weak bool log_in_nmi() { return false; }
__weak bool log_may_schedule() { return false; }

// The tick count; no tick advances it yet.
__weak unsigned long jiffies;

} // namespace tarvo
