// The task list and process tree, shared by creation and exit.
#pragma once

#include <tarvo/spinlock.h>

namespace tarvo {

// Guards the task list, the parent and child links, the id links and the
// counts below; taken with interrupts saved.
extern spinlock_t task_list_lock;
extern int thread_count;

} // namespace tarvo
