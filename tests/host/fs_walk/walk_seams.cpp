// What the walk reaches beyond the file layer's core: descriptor lookups
// (no descriptors in these tests), the task list (one task), and the user
// memory of the names copied from user space (the fs_names model).
#include <tarvo/fs.h>
#include <tarvo/fdtable.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/sched_sleep.h>

namespace fs_names_host {
const char* fault_start;
const char* fault_end;
const char* highest_read;
} // namespace fs_names_host

namespace tarvo {

fd_ref fd_get_raw(unsigned int) { return {0}; }
void fd_put(fd_ref) {}
void task_list_walk(void (*visit)(task_struct* p, void* arg), void* arg) { visit(get_current(), arg); }

} // namespace tarvo
