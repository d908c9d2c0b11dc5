// The out-of-memory badness of a process: how much memory killing it would
// give back, shifted by its adjustment.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// The score against total pages (RAM plus swap), or OOM_SCORE_EXEMPT for a
// process that is never chosen (the init process, kernel threads, an
// adjustment of -1000, a space marked to skip, a vfork child).
constexpr long OOM_SCORE_EXEMPT = -0x7fffffffffffffffl - 1;
[[nodiscard]] long oom_task_score(task_struct* task, unsigned long total_pages);

// RAM pages plus swap pages.
[[nodiscard]] unsigned long oom_total_pages();

} // namespace tarvo
