// Reading and writing another task's memory through its address space,
// page by page, faulting pages in as needed: what a debugger's peek and
// poke and the process files use.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct task_struct;

constexpr unsigned int REMOTE_WRITE = 0x1;
constexpr unsigned int REMOTE_FORCE = 0x2; // past the area's protection, as a debugger does

// Bytes moved (short at the first address that cannot be reached); 0 when
// none could be.
[[nodiscard]] int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned int flags);
// The same through a task, with a hold on its address space meanwhile; 0
// when it has none.
[[nodiscard]] int access_task_vm(task_struct* task, unsigned long addr, void* buf, int len, unsigned int flags);

} // namespace tarvo
