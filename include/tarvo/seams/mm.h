// What of process address spaces is not built yet: a task's argument area
// and the description of the area holding an address in fault reports.
// Weak references: absent, no task has arguments to copy and reports name
// no area.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct task_struct;

// Bytes copied from the task's argument area, 0 without an address space.
__attribute__((weak)) int task_cmdline_copy(task_struct* task, char* buffer, size_t buflen);

struct vm_area_struct;

// " in <file>[start+size]" for the area holding ip, as a continuation.
__attribute__((weak)) void print_area_of_address(const char* prefix, unsigned long ip);

} // namespace tarvo
