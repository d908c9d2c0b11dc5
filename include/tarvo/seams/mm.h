// Process address spaces, which do not exist yet: the pages an address
// space maps (the overcommit refusal report) and a task's argument area.
// Weak references: absent, no address space maps anything and no task has
// arguments to copy.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct task_struct;

__attribute__((weak)) unsigned long mm_total_vm(const mm_struct* mm);
// Bytes copied from the task's argument area, 0 without an address space.
__attribute__((weak)) int task_cmdline_copy(task_struct* task, char* buffer, size_t buflen);

} // namespace tarvo
