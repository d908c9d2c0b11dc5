// The kernel's housekeeping record, shared by the queries and the boot
// parameters that fill it.
#pragma once

#include <tarvo/sched_isolation.h>

namespace tarvo {

extern housekeeping_masks housekeeping;
// Whether the queries answer from the record for this type.
[[nodiscard]] bool housekeeping_type_active(int type);

} // namespace tarvo
