// The file operations of /dev/kmsg, which the memory devices' open switches to.
#pragma once

namespace tarvo {

struct file_operations;
extern const file_operations kmsg_fops;

} // namespace tarvo
