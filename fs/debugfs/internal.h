// Records shared by the debug file system's core and its files.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/completion.h>
#include <tarvo/debugfs.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>

namespace tarvo {

// A file dentry's private word holds its real operations with this bit set
// until the first guarded use installs a guard.
constexpr unsigned long DEBUGFS_FOPS_MARKER = 0x1;

struct debugfs_file_guard {
	const file_operations* real_fops;
	atomic_t users; // operations in flight, plus one for the file itself
	completion drained;
	mutex cancellations_mtx; // over cancellations
	list_links cancellations;
};

// Removal: runs the listed cancellations until no operation is inside.
void debugfs_drain_guard(dentry* d, debugfs_file_guard* g);

extern const file_operations debugfs_guarded_ops;
extern const file_operations debugfs_open_guard_ops;
extern const file_operations debugfs_noop_ops;

// The guard of a used file, or null while its private word is the marker.
[[nodiscard]] debugfs_file_guard* debugfs_guard_of(const dentry* d);

} // namespace tarvo
