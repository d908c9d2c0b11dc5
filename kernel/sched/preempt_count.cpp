// Each CPU's preemption word (see <asm/preempt.h>): no nesting and no
// reschedule pending until the scheduler says otherwise.
#include <asm/percpu.h>
#include <asm/preempt.h>

namespace tarvo {

DEFINE_PER_CPU(unsigned int, cpu_preempt_word) = PREEMPT_NEED_RESCHED_BIT;

} // namespace tarvo
