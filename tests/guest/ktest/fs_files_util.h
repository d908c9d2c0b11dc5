// What the file-layer in-kernel tests share: entries made in a ramfs
// directory through the directory's own operations.
#pragma once

#include <tarvo/fs.h>

namespace tarvo::fs_files_ktest {

// A directory or regular file named `name` under `parent`, hashed; null
// when it cannot be made.
inline dentry* make_entry(dentry* parent, const char* name, umode_t mode)
{
	dentry* d = d_alloc_name(parent, name);
	if (!d)
		return nullptr;
	inode* dir = parent->d_node;
	inode_lock(dir);
	int err = S_ISDIR(mode) ? dir->ops->mkdir(nullptr, dir, d, mode)
				: dir->ops->create(nullptr, dir, d, mode, true);
	if (!err)
		d_rehash(d);
	inode_unlock(dir);
	if (err) {
		dput(d);
		return nullptr;
	}
	return d;
}

} // namespace tarvo::fs_files_ktest
