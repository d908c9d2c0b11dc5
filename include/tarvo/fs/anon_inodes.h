// Files with no name in any directory, on the one shared inode of the
// internal "anon_inodefs" file system.
#pragma once

#include <tarvo/fs.h>

namespace tarvo {

// A file named "anon_inode:<name>" on the shared inode; flags keep only the
// access mode and O_NONBLOCK. ENODEV before start-up made the inode.
[[nodiscard]] file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags);
// The same file installed at the lowest free descriptor (O_CLOEXEC honoured).
[[nodiscard]] int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags);

} // namespace tarvo
