// The preemption count of the boot CPU (see <asm/preempt.h>).
#include <asm/preempt.h>

namespace tarvo {

int boot_cpu_preempt_count;

} // namespace tarvo
