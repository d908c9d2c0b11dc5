// What the formatter's %pd, %pD and path forms and the sequence-file
// output read of the virtual file system. d_path is defined by
// fs/d_path.cpp (declared in <tarvo/d_path.h>), dentry_parent and
// dentry_name by the dentry cache; they stay weak here only so that the
// host build of lib/, which has no file layer, links. The others do not exist yet: absent, those forms print as
// a plain pointer and the output goes nowhere.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct file;
struct path;
struct seq_file;
struct fs_struct;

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

struct mount_view;
// Time stamps of a written or read file (modification and change times;
// access time).
__attribute__((weak)) int file_update_time(file* f);
__attribute__((weak)) void touch_atime(const path* p);
// Declared in <tarvo/fs.h>; weak here until the dentry and mount code is
// linked. Absent, a released file keeps its dentry and mount references.
__attribute__((weak)) void dput(dentry* d);
__attribute__((weak)) void mntput(mount_view* v);
__attribute__((weak)) void mnt_put_write_access(mount_view* v);
// Dissolves the detached mount tree a released file was opened on.
__attribute__((weak)) void mount_dissolve_detached(mount_view* mnt);

// Seeking in a regular file (the open-files code): absent, files whose
// table names it are not seekable.
__attribute__((weak)) s64 generic_file_llseek(file* f, s64 offset, int whence);

// The default operations of character-device inodes (the device map):
// absent in host builds of the object core, whose device inodes then
// cannot be opened.
struct file_operations;
extern const file_operations def_chr_fops __attribute__((weak));

// The root and working directory of the calling task (the path-walk code):
// absent, start-up cannot give pid 1 its root.
__attribute__((weak)) fs_struct* current_fs();
__attribute__((weak)) void fs_set_root(fs_struct* fs, const path* p);
__attribute__((weak)) void fs_set_pwd(fs_struct* fs, const path* p);

} // namespace tarvo
