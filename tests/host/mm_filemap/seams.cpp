// What the page-cache code reaches outside the parts under test: no
// workqueues here (drains of all CPUs warn and do nothing, as before the
// per-CPU queue exists), and no address spaces (the fault paths are tested
// in the image).
#include <tarvo/attr.h>
#include <tarvo/fs/inode.h>
#include <tarvo/mm_fault.h>
#include <tarvo/rlimit.h>
#include <tarvo/rmap.h>
#include <tarvo/sync.h>
#include <tarvo/workqueue.h>

namespace tarvo {

workqueue* system_wq = nullptr;
bool queue_work_on(int, workqueue*, work_item*) { return false; }
bool flush_work(work_item*) { return false; }

void fault_release_lock(fault_request*) {}

// No address space maps these files: there is nothing to unmap.
void unmap_mapping_range(address_space*, s64, s64, int) {}
// No signals to deliver on the host: a write past the size limit only
// fails.
void send_sig_current(int) {}
// The files here have no path or mount: nothing to strip, no times to
// keep, nothing to flush (the image tests these with ramfs files).
int file_remove_privs(file*) { return 0; }
int file_update_time(file*) { return 0; }
int vfs_fsync_range(file*, s64, s64, int) { return 0; }
// Nor limits: everything is unlimited.
rlimit_pair task_rlimit(int) { return {RLIM_INFINITY, RLIM_INFINITY}; }

} // namespace tarvo
