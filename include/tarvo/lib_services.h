// Services of other subsystems that the core library's containers call:
// the random generator and the scheduler's reschedule point.
//
// Referred to weakly, so that an image without those subsystems still
// links; callers test the address before calling and fall back (a local
// generator, no yield).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

__attribute__((weak)) u32 get_random_u32();
__attribute__((weak)) void cond_resched();

// A random value below bound, or a local fallback when no generator exists.
u32 lib_random_below(u32 bound);

} // namespace tarvo
