// ramfs's extended attributes: the security, trusted and user namespaces,
// kept per inode in the in-memory store. Nothing limits their space, as
// nothing limits the files' data.
#include <tarvo/err.h>
#include <tarvo/fs/libfs.h>

#include "ramfs_internal.h"

namespace tarvo {

namespace {

int ramfs_xattr_get(const xattr_handler* h, dentry*, inode* ino, const char* name, void* buffer, size_t size)
{
	return mem_xattr_get(&RAMFS_I(ino)->xattrs, xattr_full_name(h, name), buffer, size);
}

int ramfs_xattr_set(const xattr_handler* h, mount_idmap*, dentry*, inode* ino, const char* name, const void* value,
		    size_t size, int flags)
{
	mem_xattr* old = mem_xattr_set(&RAMFS_I(ino)->xattrs, xattr_full_name(h, name), value, size, flags);
	if (IS_ERR(old))
		return static_cast<int>(PTR_ERR(old));
	mem_xattr_free(old);
	inode_set_ctime_current(ino);
	return 0;
}

const xattr_handler ramfs_security_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = ramfs_xattr_get,
	.set = ramfs_xattr_set,
};

const xattr_handler ramfs_trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = ramfs_xattr_get,
	.set = ramfs_xattr_set,
};

const xattr_handler ramfs_user_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = ramfs_xattr_get,
	.set = ramfs_xattr_set,
};

} // namespace

const xattr_handler* const ramfs_xattr_handlers[] = {
	&ramfs_security_handler,
	&ramfs_trusted_handler,
	&ramfs_user_handler,
	nullptr,
};

ssize_t ramfs_listxattr(dentry* d, char* buffer, size_t size)
{
	inode* ino = d_inode(d);
	return mem_xattr_list(ino, &RAMFS_I(ino)->xattrs, buffer, size);
}

} // namespace tarvo
