// The virtual file system, which does not exist yet: what the formatter's
// %pd, %pD and path forms and the sequence-file output read. Weak
// references: absent, those forms print as a plain pointer and the output
// goes nowhere.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct file;
struct path;
struct seq_file;

// Directory entries and open files: parent (the root is its own parent),
// own name, an open file's directory entry and its path.
__attribute__((weak)) const dentry* dentry_parent(const dentry* d);
__attribute__((weak)) const char* dentry_name(const dentry* d);
__attribute__((weak)) const dentry* file_dentry(const file* f);
__attribute__((weak)) const path* file_path(const file* f);

// The path name built at the end of buf (or an error pointer); mangle_path
// moves it to s, escaping the listed characters as octal.
__attribute__((weak)) char* d_path(const path* p, char* buf, int buflen);
__attribute__((weak)) char* mangle_path(char* s, const char* p, const char* esc);
__attribute__((weak)) int seq_write(seq_file* m, const void* data, size_t len);

} // namespace tarvo

namespace tarvo {

// What exec asks of the open, read and descriptor services.
__attribute__((weak)) file* exec_file_open_by_name(int dfd, const char* name, u32 at_flags);
__attribute__((weak)) ssize_t kernel_read(file* f, void* buf, size_t count, s64* pos);
__attribute__((weak)) void fput(file* f);
__attribute__((weak)) bool fd_get_cloexec(int fd);
__attribute__((weak)) void files_close_on_exec();

} // namespace tarvo

namespace tarvo {

// The start-up path helpers the initial RAM file system is unpacked with.
__attribute__((weak)) int startup_lstat_mode(const char* name, u32* mode);
__attribute__((weak)) int startup_mkdir(const char* name, u16 mode);
__attribute__((weak)) int startup_mknod(const char* name, u16 mode, u32 dev);
__attribute__((weak)) int startup_symlink(const char* target, const char* name);
__attribute__((weak)) int startup_link(const char* old_name, const char* new_name);
__attribute__((weak)) int startup_unlink(const char* name);
__attribute__((weak)) int startup_rmdir(const char* name);
__attribute__((weak)) int startup_chown(const char* name, u32 uid, u32 gid, int flags);
__attribute__((weak)) int startup_chmod(const char* name, u16 mode);
__attribute__((weak)) int startup_access(const char* name);
__attribute__((weak)) int startup_dup(file* f);
__attribute__((weak)) file* filp_open(const char* name, int flags, u16 mode);
__attribute__((weak)) int file_truncate(file* f, s64 size);
__attribute__((weak)) ssize_t kernel_write(file* f, const void* buf, size_t count, s64* pos);

} // namespace tarvo
