// What the formatter's %pd, %pD and path forms and the sequence-file
// output read of the virtual file system. d_path is defined by
// fs/d_path.cpp (declared in <tarvo/d_path.h>), dentry_parent and
// dentry_name by the dentry cache; they stay weak here only so that the
// host build of lib/, which has no file layer, links. The others do not
// exist yet: absent, those forms print as a plain pointer and the output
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

// The path name built at the end of buf (or an error pointer).
__attribute__((weak)) char* d_path(const path* p, char* buf, int buflen);

struct mount_view;
// Time stamps of a written or read file (modification and change times;
// access time). Absent, pipes leave their times alone.
__attribute__((weak)) int file_update_time(file* f);
__attribute__((weak)) void touch_atime(const path* p);

} // namespace tarvo
