// Pid file descriptors: a file that names a process (or, opened with
// PIDFD_THREAD, one thread) by its identifier, polls readable once it has
// exited, and is what pidfd_send_signal and waitid's P_PIDFD take.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct pid;
struct file;

// The file names one thread, not a process (the same bit as exclusive open).
constexpr unsigned int PIDFD_THREAD = 0x80;

// Reserves a close-on-exec descriptor and makes (without installing) the
// file for p, holding a reference on it: the descriptor, or an error.
[[nodiscard]] int pidfd_file_prepare(pid* p, unsigned int flags, file** out);
// The identifier a descriptor names, with a reference, and the file's
// open flags; an error pointer (-EBADF) when it is not a pid file.
[[nodiscard]] pid* pidfd_to_pid(int fd, unsigned int* open_flags);

} // namespace tarvo
