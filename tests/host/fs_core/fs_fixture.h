// A small in-memory file system for the host tests of the file layer's
// object core, and the services the core calls that the host platform does
// not give (credentials, the coarse clock, the page cache's truncation).
#pragma once

#include <tarvo/fs.h>

namespace fs_test {

// Counts of the test file system's operations.
struct counters {
	int fill_super;
	int evict;
	int kill;
};
extern counters calls;

extern tarvo::file_system_type memfs_type;
extern tarvo::file_system_type memfs_single_type;
// Instances keyed by memfs_key (pointer identity).
extern tarvo::file_system_type memfs_keyed_type;
extern void* memfs_key;

// A new memfs instance (get_tree_nodev); the root dentry comes back counted
// with the super block active and unlocked.
tarvo::dentry* mount_memfs(tarvo::file_system_type* type = &memfs_type);
// Drops the root reference and the active reference.
void unmount_memfs(tarvo::dentry* root);

// A hashed child of parent: positive with a new inode of `mode`, or
// negative when mode is 0. Returned counted (the caller's reference).
tarvo::dentry* add_child(tarvo::dentry* parent, const char* name, tarvo::umode_t mode);
tarvo::hashed_name name_of(const tarvo::dentry* parent, const char* name);

} // namespace fs_test
