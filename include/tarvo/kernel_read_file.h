// Whole files (or a window of one) read into kernel memory for in-kernel
// consumers such as the firmware and module loaders. Writers are kept away
// from the file while it is read.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct file;

// What is being read; passed through, it does not change the reading.
enum class kernel_read_file_id { UNKNOWN, FIRMWARE, MODULE, KEXEC_IMAGE, KEXEC_INITRAMFS, POLICY, X509_CERTIFICATE };

// Each returns the bytes read or a negative error. With *buf null, a buffer
// of the file's size is allocated (vmalloc; the caller frees it with
// vfree) and returned through buf.
[[nodiscard]] ssize_t kernel_read_file(file* f, s64 offset, void** buf, size_t buf_size, size_t* file_size,
				       kernel_read_file_id id);
[[nodiscard]] ssize_t kernel_read_file_from_path(const char* kpath, s64 offset, void** buf, size_t buf_size,
						 size_t* file_size, kernel_read_file_id id);
[[nodiscard]] ssize_t kernel_read_file_from_path_initns(const char* kpath, s64 offset, void** buf, size_t buf_size,
							size_t* file_size, kernel_read_file_id id);
[[nodiscard]] ssize_t kernel_read_file_from_fd(int fd, s64 offset, void** buf, size_t buf_size, size_t* file_size,
					       kernel_read_file_id id);

} // namespace tarvo
