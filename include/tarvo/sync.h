// Forcing data and metadata to stable storage.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct file;
struct vfs_superblock;

[[nodiscard]] int vfs_fsync_range(file* f, s64 start, s64 end, int datasync);
[[nodiscard]] int vfs_fsync(file* f, int datasync);
// The caller holds sb's unmount lock.
[[nodiscard]] int sync_filesystem(vfs_superblock* sb);
[[nodiscard]] int file_sync_range(file* f, s64 offset, s64 count, unsigned int flags);
// Queues a sync of everything; usable from atomic context.
void emergency_sync_start();

} // namespace tarvo
