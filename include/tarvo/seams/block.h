// Block devices, which do not exist yet: what the formatter's %pg reads.
// Weak references: absent, the form prints as a plain pointer.
#pragma once

namespace tarvo {

struct block_device;

// The disk's name (at most 32 bytes) and the partition number (0 for the
// whole disk).
__attribute__((weak)) const char* bdev_disk_name(const block_device* bdev);
__attribute__((weak)) unsigned int bdev_partno(const block_device* bdev);

} // namespace tarvo
