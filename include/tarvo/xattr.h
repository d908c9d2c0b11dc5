// Extended attributes: name/value pairs attached to inodes. A name's prefix
// picks its namespace ("user.", "trusted.", "security.", "system."); each
// file system lists its handlers on the super block, and the VFS routes a
// get, set, list or remove to the handler whose prefix matches, after the
// namespace's permission rules.
//
// Sets and removals hold the inode's i_rwsem exclusively (taken here);
// gets and lists run without it.
#pragma once

#include <tarvo/rbtree.h>
#include <tarvo/rwlock.h>
#include <tarvo/types.h>

namespace tarvo {

struct dentry;
struct inode;
struct mount_idmap;

constexpr size_t XATTR_NAME_MAX = 255;
constexpr size_t XATTR_SIZE_MAX = 65536;
constexpr size_t XATTR_LIST_MAX = 65536;

// Set flags.
constexpr int XATTR_CREATE = 0x1;
constexpr int XATTR_REPLACE = 0x2;

inline constexpr char XATTR_USER_PREFIX[] = "user.";
inline constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";
inline constexpr char XATTR_SECURITY_PREFIX[] = "security.";
inline constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
inline constexpr char XATTR_NAME_CAPS[] = "security.capability";
inline constexpr char XATTR_NAME_POSIX_ACL_ACCESS[] = "system.posix_acl_access";
inline constexpr char XATTR_NAME_POSIX_ACL_DEFAULT[] = "system.posix_acl_default";

// One namespace's operations, static in its file system. A handler with a
// `prefix` matches names longer than it; one without matches `name` exactly.
struct xattr_handler {
	const char* name;
	const char* prefix;
	int handler_flags;
	bool (*list)(dentry* d); // null: always listed
	int (*get)(const xattr_handler* h, dentry* d, inode* ino, const char* name, void* buffer, size_t size);
	int (*set)(const xattr_handler* h, mount_idmap* idmap, dentry* d, inode* ino, const char* name,
		   const void* value, size_t size, int flags);
};

// Whether name begins with the string literal prefix.
template <size_t N>
[[nodiscard]] bool xattr_has_prefix(const char* name, const char (&prefix)[N]);
// Access-control lists are not supported: their names are refused on every
// path.
[[nodiscard]] bool xattr_is_acl_name(const char* name);

// ---- Dispatch without permission checks (fs/xattr/xattr.cpp) ----
[[nodiscard]] ssize_t __vfs_getxattr(dentry* d, inode* ino, const char* name, void* buffer, size_t size);
[[nodiscard]] int __vfs_setxattr(mount_idmap* idmap, dentry* d, inode* ino, const char* name, const void* value,
				 size_t size, int flags);
[[nodiscard]] int __vfs_removexattr(mount_idmap* idmap, dentry* d, const char* name);

// ---- With the inode lock held (fs/xattr/xattr.cpp) ----
[[nodiscard]] int xattr_set_unchecked(mount_idmap* idmap, dentry* d, const char* name, const void* value,
				      size_t size, int flags);
[[nodiscard]] int __vfs_setxattr_locked(mount_idmap* idmap, dentry* d, const char* name, const void* value,
					size_t size, int flags, inode** delegated);
[[nodiscard]] int __vfs_removexattr_locked(mount_idmap* idmap, dentry* d, const char* name, inode** delegated);

// ---- Checked operations (fs/xattr/xattr.cpp) ----
[[nodiscard]] ssize_t vfs_getxattr(mount_idmap* idmap, dentry* d, const char* name, void* buffer, size_t size);
[[nodiscard]] int vfs_setxattr(mount_idmap* idmap, dentry* d, const char* name, const void* value, size_t size,
			       int flags);
[[nodiscard]] int vfs_removexattr(mount_idmap* idmap, dentry* d, const char* name);
[[nodiscard]] ssize_t vfs_listxattr(dentry* d, char* buffer, size_t size);
// Reads a value into *buffer (kmalloc'd, reallocated to fit when null or
// smaller than known_size says): the length or an error.
[[nodiscard]] ssize_t xattr_get_allocating(mount_idmap* idmap, dentry* d, const char* name, char** buffer,
					   size_t known_size, gfp_t gfp);

// ---- Helpers for file systems (fs/xattr/xattr.cpp) ----
[[nodiscard]] ssize_t generic_listxattr(dentry* d, char* buffer, size_t size);
[[nodiscard]] const char* xattr_full_name(const xattr_handler* h, const char* suffix);
[[nodiscard]] int xattr_supports_user_prefix(inode* ino);

// ---- The in-memory store of memory-backed file systems (fs/xattr/mem_xattr.cpp) ----
//
// Records live in a tree ordered so that an in-order walk gives names in
// descending byte order. Readers and writers of one store take its lock;
// a record replaced or removed is handed back to the caller, who frees it
// after accounting its space.
struct mem_xattr {
	rb_tree_node node;
	char* name; // owned
	u64 size;
	char value[];
};

struct mem_xattr_store {
	rb_tree_root tree;
	rwlock_t lock;
};

void mem_xattr_store_init(mem_xattr_store* store);
[[nodiscard]] mem_xattr* mem_xattr_alloc(const void* value, size_t size);
void mem_xattr_free(mem_xattr* x);
[[nodiscard]] int mem_xattr_get(mem_xattr_store* store, const char* name, void* buffer, size_t size);
// The replaced or removed record, null, or an error pointer.
[[nodiscard]] mem_xattr* mem_xattr_set(mem_xattr_store* store, const char* name, const void* value, size_t size,
				       int flags);
void mem_xattr_add(mem_xattr_store* store, mem_xattr* x);
[[nodiscard]] ssize_t mem_xattr_list(inode* ino, mem_xattr_store* store, char* buffer, size_t size);
void mem_xattr_store_free(mem_xattr_store* store, size_t* freed_space);
// Space charged for one record: a fixed overhead, the name and the value.
[[nodiscard]] size_t mem_xattr_space(const char* name, size_t size);

template <size_t N>
bool xattr_has_prefix(const char* name, const char (&prefix)[N])
{
	for (size_t i = 0; i + 1 < N; i++)
		if (name[i] != prefix[i])
			return false;
	return true;
}

} // namespace tarvo
