// Sysfs internals shared by its directories, files, groups and links.
#pragma once

#include <tarvo/kernfs.h>
#include <tarvo/kobject.h>
#include <tarvo/spinlock.h>
#include <tarvo/sysfs.h>

namespace tarvo {

// Held while a kobject's directory pointer is read for a link and while it
// is cleared at directory removal.
extern spinlock_t sysfs_target_lock;

// The kernfs operations of an attribute file: chosen by which of show and
// store exist and whether the read buffer is preallocated.
[[nodiscard]] const kernfs_file_ops* sysfs_attr_file_ops(const sysfs_ops* ops, bool prealloc);
[[nodiscard]] const kernfs_file_ops* sysfs_bin_file_ops(const sysfs_bin_attr* attr);

} // namespace tarvo
