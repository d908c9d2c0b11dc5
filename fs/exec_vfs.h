// What exec asks of the file layer, in one place: opening a program for
// execution, reading it, descriptors closed at exec, names and access.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct file;

// A file opened for execution (regular, on a mount that allows it, writes
// denied while held); an error pointer otherwise. at_flags may hold
// AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH.
[[nodiscard]] file* exec_vfs_open(int dfd, const char* name, u32 at_flags);
// Bytes read at pos, or a negative error.
[[nodiscard]] long exec_vfs_read(file* f, void* buf, size_t len, u64 pos);
void exec_vfs_put(file* f);
// Gives back the write denial of an executable.
void exec_vfs_allow_write(file* f);
[[nodiscard]] bool exec_vfs_fd_cloexec(int fd);
// Makes the descriptor table private and closes what is marked close-on-exec:
// 0 or -ENOMEM.
[[nodiscard]] int exec_vfs_close_on_exec();
// Whether the caller may read the file (else the image is not dumpable).
[[nodiscard]] bool exec_vfs_may_read(file* f);
// The file's directory-entry name.
[[nodiscard]] const char* exec_vfs_entry_name(file* f);
// The file's raw "security.capability" attribute read into buf: its
// length or a negative error (-ENODATA when it has none).
[[nodiscard]] long exec_vfs_file_caps(file* f, void* buf, size_t len);
// Set-id bits and owner of the file.
void exec_vfs_owner(file* f, u32* mode, u32* uid, u32* gid, bool* nosuid);

} // namespace tarvo
