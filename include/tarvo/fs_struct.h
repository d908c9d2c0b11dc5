// The root directory, working directory and file-creation mask of a
// process, shared by the tasks that were created sharing them.
//
// Readers take fs_lock, or sample fs_seq around a lock-free copy; writers
// hold fs_lock and bump fs_seq around changes of fs_root and fs_pwd. Both
// paths hold references. fs_users counts the tasks using the record (under
// fs_lock); the last one frees it.
#pragma once

#include <tarvo/fs.h>
#include <tarvo/seqcount.h>
#include <tarvo/spinlock.h>

namespace tarvo {

struct task_struct;

struct fs_struct {
	int fs_users;	  // under fs_lock
	spinlock_t fs_lock;
	seqcount_t fs_seq; // writers hold fs_lock
	int fs_umask;
	int fs_in_exec;
	path fs_root;
	path fs_pwd;
};

// The first process's record (umask 022); its root and working directory
// are set when the root file system is mounted.
extern fs_struct init_fs;

// The calling task's record: its own, or init_fs for tasks made before the
// process code gave them one.
[[nodiscard]] fs_struct* current_fs();
[[nodiscard]] int current_umask();

void fs_set_root(fs_struct* fs, const path* p);
void fs_set_pwd(fs_struct* fs, const path* p);
// Counted copies of the root and working directory.
void fs_get_root(fs_struct* fs, path* root);
void fs_get_pwd(fs_struct* fs, path* pwd);
void fs_get_root_and_pwd(fs_struct* fs, path* root, path* pwd);
// Every task whose root or working directory is old gets new instead.
void fs_replace_everywhere(const path* old_root, const path* new_root);

[[nodiscard]] fs_struct* fs_struct_copy(fs_struct* old);
void fs_struct_free(fs_struct* fs);
void fs_struct_exit(task_struct* task);
[[nodiscard]] int unshare_fs_struct();
// For task creation: share the caller's record with p (clone flag
// CL_SHARE_FS) or give p a copy; 0 or -ENOMEM.
[[nodiscard]] int fs_struct_fork(task_struct* p, u64 clone_flags);

void fsstack_copy_inode_size(inode* dst, const inode* src);
void fsstack_copy_attr_all(inode* dst, const inode* src);

} // namespace tarvo
