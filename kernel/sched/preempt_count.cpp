// The preemption word of the boot CPU (see <asm/preempt.h>): no nesting and
// no reschedule pending until the scheduler says otherwise.
#include <asm/preempt.h>

namespace tarvo {

unsigned int boot_cpu_preempt_count = PREEMPT_NEED_RESCHED_BIT;

} // namespace tarvo
