// ramfs's own inode record and its extended attributes, shared by the
// inode code and the attribute handlers.
#pragma once

#include <tarvo/fs.h>
#include <tarvo/xattr.h>

namespace tarvo {

// Each inode carries its attributes in the in-memory store.
struct ramfs_inode {
	mem_xattr_store xattrs;
	inode vfs_inode;
};

[[nodiscard]] inline ramfs_inode* RAMFS_I(inode* i) { return entry_of(i, ramfs_inode, vfs_inode); }

// The "security.", "trusted." and "user." handlers, null-terminated.
extern const xattr_handler* const ramfs_xattr_handlers[];
[[nodiscard]] ssize_t ramfs_listxattr(dentry* d, char* buffer, size_t size);

} // namespace tarvo
