// Services of other subsystems that the core library's containers call:
// the random generator (<tarvo/seams/random.h>: callers test the address
// and fall back to a local generator) and the scheduler's reschedule point.
#pragma once

#include <tarvo/sched.h>
#include <tarvo/seams/random.h>
#include <tarvo/types.h>

namespace tarvo {

// A random value below bound, or a local fallback when no generator exists.
u32 lib_random_below(u32 bound);

} // namespace tarvo
