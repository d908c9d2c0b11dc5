// Services of other subsystems that the core library's containers call:
// the random generator and the scheduler's reschedule point.
#pragma once

#include <tarvo/sched.h>
#include <tarvo/random.h>
#include <tarvo/types.h>

namespace tarvo {

// A random value below bound (0: the whole 32-bit range).
u32 lib_random_below(u32 bound);

} // namespace tarvo
