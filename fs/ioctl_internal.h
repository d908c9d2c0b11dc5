// The ioctl commands kept in files of their own.
#pragma once

namespace tarvo {

struct file;

// FIEMAP: the file system's extent map written to the caller's array.
[[nodiscard]] long ioctl_fiemap(file* f, unsigned long arg);

} // namespace tarvo
