// What of process address spaces needs a running process, which does not
// exist yet: a task's argument area. A weak reference: absent, no task has
// arguments to copy.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// Bytes copied from the task's argument area, 0 without an address space.
__attribute__((weak)) int task_cmdline_copy(task_struct* task, char* buffer, size_t buflen);

} // namespace tarvo
