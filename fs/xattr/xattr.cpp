// Extended attributes in the VFS: a name is routed to the handler of its
// namespace on the inode's super block, after the namespace's permission
// rules and the capability layer's say on "security." names.
//
// No leases exist, so no delegation is ever handed back: the delegation
// pointers of the locked forms stay untouched and nothing is waited for.
#include <tarvo/attr.h>
#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/super.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/xattr.h>

namespace tarvo {

namespace {

// An inode the file system gave no attribute support.
[[nodiscard]] int unsupported(const inode* ino) { return is_bad_inode(ino) ? -EIO : -EOPNOTSUPP; }

[[nodiscard]] const char* handler_match_string(const xattr_handler* h) { return h->prefix ? h->prefix : h->name; }

// The handler of *name, with *name advanced past its prefix.
[[nodiscard]] const xattr_handler* find_handler(const inode* ino, const char** name)
{
	if (!(ino->op_flags & IOP_XATTR))
		return ERR_PTR<const xattr_handler>(unsupported(ino));
	const xattr_handler* const* handlers = ino->sb->xattr_handlers;
	for (; handlers && *handlers; handlers++) {
		const xattr_handler* h = *handlers;
		const char* match = handler_match_string(h);
		size_t len = strlen(match);
		if (strncmp(*name, match, len) != 0)
			continue;
		const char* rest = *name + len;
		if (h->prefix && !*rest)
			return ERR_PTR<const xattr_handler>(-EINVAL);
		if (!h->prefix && *rest)
			continue;
		*name = rest;
		return h;
	}
	return ERR_PTR<const xattr_handler>(-EOPNOTSUPP);
}

// The namespace's rules for reading (MAY_READ) or writing (MAY_WRITE).
[[nodiscard]] int access_check(mount_idmap* idmap, inode* ino, const char* name, int mask)
{
	const bool writing = mask & MAY_WRITE;
	if (writing && ((ino->flags & (S_IMMUTABLE | S_APPEND)) || inode_ids_unmapped(idmap, ino)))
		return -EPERM;
	if (xattr_has_prefix(name, XATTR_SECURITY_PREFIX) || xattr_has_prefix(name, XATTR_SYSTEM_PREFIX))
		return 0;
	if (xattr_has_prefix(name, XATTR_TRUSTED_PREFIX)) {
		if (!capable(CAP_SYS_ADMIN))
			return writing ? -EPERM : -ENODATA;
		return 0;
	}
	if (xattr_has_prefix(name, XATTR_USER_PREFIX)) {
		if (!S_ISREG(ino->mode) && !S_ISDIR(ino->mode))
			return writing ? -EPERM : -ENODATA;
		if (writing && S_ISDIR(ino->mode) && (ino->mode & S_ISVTX) && !inode_owner_or_capable(idmap, ino))
			return -EPERM;
	}
	return inode_permission(idmap, ino, mask);
}

// The capability layer's exported form of a "security." name: its length
// (copied when a buffer was given), or -EOPNOTSUPP when it is not the
// layer's name.
[[nodiscard]] ssize_t get_security(mount_idmap* idmap, inode* ino, const char* name, void* buffer, size_t size)
{
	const char* suffix = name + sizeof(XATTR_SECURITY_PREFIX) - 1;
	const bool want_value = buffer && size;
	void* value = nullptr;
	int len = cap_attr_getsecurity(idmap, ino, suffix, &value, want_value);
	if (len < 0 || !want_value)
		return len;
	if (static_cast<size_t>(len) > size)
		len = -ERANGE;
	else
		memcpy(buffer, value, static_cast<size_t>(len));
	kfree(value);
	return len;
}

} // namespace

bool xattr_is_acl_name(const char* name)
{
	return strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) == 0 || strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT) == 0;
}

// ---- Dispatch ----

ssize_t __vfs_getxattr(dentry* d, inode* ino, const char* name, void* buffer, size_t size)
{
	if (xattr_is_acl_name(name))
		return -EOPNOTSUPP;
	const xattr_handler* h = find_handler(ino, &name);
	if (IS_ERR(h))
		return PTR_ERR(h);
	if (!h->get)
		return -EOPNOTSUPP;
	return h->get(h, d, ino, name, buffer, size);
}

int __vfs_setxattr(mount_idmap* idmap, dentry* d, inode* ino, const char* name, const void* value, size_t size,
		   int flags)
{
	if (xattr_is_acl_name(name))
		return -EOPNOTSUPP;
	const xattr_handler* h = find_handler(ino, &name);
	if (IS_ERR(h))
		return static_cast<int>(PTR_ERR(h));
	if (!h->set)
		return -EOPNOTSUPP;
	if (size == 0)
		value = ""; // an empty attribute, not a removal
	return h->set(h, idmap, d, ino, name, value, size, flags);
}

int __vfs_removexattr(mount_idmap* idmap, dentry* d, const char* name)
{
	if (xattr_is_acl_name(name))
		return -EOPNOTSUPP;
	inode* ino = d_inode(d);
	const xattr_handler* h = find_handler(ino, &name);
	if (IS_ERR(h))
		return static_cast<int>(PTR_ERR(h));
	if (!h->set)
		return -EOPNOTSUPP;
	return h->set(h, idmap, d, ino, name, nullptr, 0, XATTR_REPLACE);
}

// ---- Under the inode lock ----

int xattr_set_unchecked(mount_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags)
{
	inode* ino = d_inode(d);
	if (xattr_has_prefix(name, XATTR_SECURITY_PREFIX))
		ino->flags &= ~S_NOSEC;
	if (!(ino->op_flags & IOP_XATTR))
		return unsupported(ino);
	int err = __vfs_setxattr(idmap, d, ino, name, value, size, flags);
	return err == -EAGAIN ? -EOPNOTSUPP : err;
}

int __vfs_setxattr_locked(mount_idmap* idmap, dentry* d, const char* name, const void* value, size_t size,
			  int flags, inode** delegated)
{
	(void)delegated;
	inode* ino = d_inode(d);
	int err = access_check(idmap, ino, name, MAY_WRITE);
	if (!err)
		err = cap_rule_setxattr(d, name);
	if (!err)
		err = xattr_set_unchecked(idmap, d, name, value, size, flags);
	return err;
}

int __vfs_removexattr_locked(mount_idmap* idmap, dentry* d, const char* name, inode** delegated)
{
	(void)delegated;
	inode* ino = d_inode(d);
	int err = access_check(idmap, ino, name, MAY_WRITE);
	if (!err)
		err = cap_rule_removexattr(idmap, d, name);
	if (!err)
		err = __vfs_removexattr(idmap, d, name);
	return err;
}

// ---- Checked operations ----

ssize_t vfs_getxattr(mount_idmap* idmap, dentry* d, const char* name, void* buffer, size_t size)
{
	inode* ino = d_inode(d);
	int err = access_check(idmap, ino, name, MAY_READ);
	if (err)
		return err;
	if (xattr_has_prefix(name, XATTR_SECURITY_PREFIX)) {
		ssize_t len = get_security(idmap, ino, name, buffer, size);
		if (len != -EOPNOTSUPP)
			return len;
	}
	return __vfs_getxattr(d, ino, name, buffer, size);
}

int vfs_setxattr(mount_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags)
{
	const void* stored = value;
	if (size && strcmp(name, XATTR_NAME_CAPS) == 0) {
		int converted = cap_attr_convert(idmap, d, &stored, size);
		if (converted < 0)
			return converted;
		size = static_cast<size_t>(converted);
	}
	inode* ino = d_inode(d);
	inode_lock(ino);
	int err = __vfs_setxattr_locked(idmap, d, name, stored, size, flags, nullptr);
	inode_unlock(ino);
	if (stored != value)
		kfree(stored);
	return err;
}

int vfs_removexattr(mount_idmap* idmap, dentry* d, const char* name)
{
	inode* ino = d_inode(d);
	inode_lock(ino);
	int err = __vfs_removexattr_locked(idmap, d, name, nullptr);
	inode_unlock(ino);
	return err;
}

ssize_t vfs_listxattr(dentry* d, char* buffer, size_t size)
{
	inode* ino = d_inode(d);
	if (!ino->ops->listxattr)
		return 0;
	return ino->ops->listxattr(d, buffer, size);
}

ssize_t xattr_get_allocating(mount_idmap* idmap, dentry* d, const char* name, char** buffer, size_t known_size,
			     gfp_t gfp)
{
	inode* ino = d_inode(d);
	int err = access_check(idmap, ino, name, MAY_READ);
	if (err)
		return err;
	const char* suffix = name;
	const xattr_handler* h = find_handler(ino, &suffix);
	if (IS_ERR(h))
		return PTR_ERR(h);
	if (!h->get)
		return -EOPNOTSUPP;
	int len = h->get(h, d, ino, suffix, nullptr, 0);
	if (len < 0)
		return len;
	if (!*buffer || static_cast<size_t>(len) > known_size) {
		auto* grown = static_cast<char*>(krealloc(*buffer, static_cast<size_t>(len) + 1, gfp | __GFP_ZERO));
		if (!grown)
			return -ENOMEM;
		*buffer = grown;
	}
	return h->get(h, d, ino, suffix, *buffer, static_cast<size_t>(len));
}

// ---- Helpers for file systems ----

ssize_t generic_listxattr(dentry* d, char* buffer, size_t size)
{
	const xattr_handler* const* handlers = d->d_super->xattr_handlers;
	size_t used = 0;
	for (; handlers && *handlers; handlers++) {
		const xattr_handler* h = *handlers;
		if (!h->name || (h->list && !h->list(d)))
			continue;
		size_t len = strlen(h->name) + 1;
		if (buffer) {
			if (size - used < len)
				return -ERANGE;
			memcpy(buffer + used, h->name, len);
		}
		used += len;
	}
	return static_cast<ssize_t>(used);
}

const char* xattr_full_name(const xattr_handler* h, const char* suffix)
{
	return suffix - strlen(handler_match_string(h));
}

int xattr_supports_user_prefix(inode* ino)
{
	if (!(ino->op_flags & IOP_XATTR))
		return unsupported(ino);
	for (const xattr_handler* const* handlers = ino->sb->xattr_handlers; handlers && *handlers; handlers++)
		if (xattr_has_prefix(handler_match_string(*handlers), XATTR_USER_PREFIX))
			return 0;
	return -EOPNOTSUPP;
}

} // namespace tarvo
