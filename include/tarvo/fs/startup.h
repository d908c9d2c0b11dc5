// Start-up of the file layer, called by the start-up driver in this order.
#pragma once

namespace tarvo {

// The dentry and inode hash tables, from boot memory.
void fs_caches_init_early();
// The object caches, the mount hashes and the initial namespace with its
// ramfs root (the current task's root and working directory).
void fs_caches_init();

} // namespace tarvo
