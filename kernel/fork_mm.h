// The address-space steps of task creation.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct task_struct;

// A copy of old with copy-on-write page tables, or null.
[[nodiscard]] mm_struct* mm_duplicate(mm_struct* old);
// Releases a copy nobody runs in.
void mm_fork_copy_free(mm_struct* mm);
// Shares or duplicates the caller's address space for p: 0 or -ENOMEM.
[[nodiscard]] int task_mm_fork(task_struct* p, u64 clone_flags);
void task_mm_fork_undo(task_struct* p, u64 clone_flags);

} // namespace tarvo
