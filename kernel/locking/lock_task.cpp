// The scheduler's answers to the sleeping locks' questions about tasks.
#include <tarvo/sched.h>

#include "lock_task.h"

namespace tarvo {

bool current_is_rt() { return get_current()->effective_prio < MAX_RT_PRIO; }

} // namespace tarvo
