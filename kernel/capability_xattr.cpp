// The capability layer's part in extended attributes: who may set or
// remove "security." names, and the file-capability attribute
// "security.capability" in its stored and exported forms.
//
// Only the initial user namespace exists: a root id is shown as it is
// stored, and only the mount's id map can change or refuse it.
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/xattr.h>

namespace tarvo {

namespace {

constexpr char CAPS_SUFFIX[] = "capability";

// The value's layout: the magic word, then permitted and inheritable low
// words, their high words, and (revision 3) the owning root id.
struct caps_value {
	u32 magic;
	u32 words[4];
	u32 rootid;
};
static_assert(sizeof(caps_value) == XATTR_CAPS_SZ_3);

[[nodiscard]] u32 revision_of(u32 magic) { return magic & VFS_CAP_REVISION_MASK; }

// A header user space may write: revision 2 in 20 bytes or revision 3 in
// 24, with no flag but "effective".
[[nodiscard]] bool writable_header(const caps_value* v, size_t size)
{
	if (v->magic & ~(VFS_CAP_REVISION_MASK | VFS_CAP_FLAGS_EFFECTIVE))
		return false;
	const u32 rev = revision_of(v->magic);
	return (rev == VFS_CAP_REVISION_2 && size == XATTR_CAPS_SZ_2) ||
	       (rev == VFS_CAP_REVISION_3 && size == XATTR_CAPS_SZ_3);
}

// A stored value this layer exports: the same two revisions.
[[nodiscard]] bool exportable(const caps_value* v, int size)
{
	return writable_header(v, static_cast<size_t>(size));
}

[[nodiscard]] int read_raw_caps(dentry* d, inode* ino, caps_value* v)
{
	memset(v, 0, sizeof(*v));
	return static_cast<int>(__vfs_getxattr(d, ino, XATTR_NAME_CAPS, v, sizeof(*v)));
}

} // namespace

int cap_rule_setxattr(dentry*, const char* name)
{
	if (!xattr_has_prefix(name, XATTR_SECURITY_PREFIX) || strcmp(name, XATTR_NAME_CAPS) == 0)
		return 0;
	return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_rule_removexattr(mount_idmap* idmap, dentry* d, const char* name)
{
	if (!xattr_has_prefix(name, XATTR_SECURITY_PREFIX))
		return 0;
	if (strcmp(name, XATTR_NAME_CAPS) == 0) {
		inode* ino = d_inode(d);
		if (!ino)
			return -EINVAL;
		return capable_wrt_inode_uidgid(idmap, ino, CAP_SETFCAP) ? 0 : -EPERM;
	}
	return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

bool cap_attr_present(dentry* d)
{
	inode* ino = d_inode(d);
	return ino && __vfs_getxattr(d, ino, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_attr_remove(mount_idmap* idmap, dentry* d)
{
	int err = __vfs_removexattr(idmap, d, XATTR_NAME_CAPS);
	return err == -EOPNOTSUPP ? 0 : err;
}

int cap_attr_getsecurity(mount_idmap* idmap, inode* ino, const char* name, void** buffer, bool alloc)
{
	if (strcmp(name, CAPS_SUFFIX) != 0)
		return -EOPNOTSUPP;
	dentry* d = d_find_any_alias(ino);
	if (!d)
		return -EINVAL;
	caps_value v;
	int size = read_raw_caps(d, ino, &v);
	dput(d);
	if (size < 0)
		return size;
	if (!exportable(&v, size))
		return -EINVAL;
	const u32 stored_root = revision_of(v.magic) == VFS_CAP_REVISION_3 ? v.rootid : 0;
	const u32 root = make_vfsuid(idmap, nullptr, stored_root);
	if (!vfsid_valid(root))
		return -EOVERFLOW;
	// Root's capabilities are shown in the plain revision-2 form, anyone
	// else's with the owning id.
	caps_value out = v;
	if (root == 0) {
		out.magic = VFS_CAP_REVISION_2 | (v.magic & VFS_CAP_FLAGS_EFFECTIVE);
		size = XATTR_CAPS_SZ_2;
	} else {
		out.magic = VFS_CAP_REVISION_3 | (v.magic & VFS_CAP_FLAGS_EFFECTIVE);
		out.rootid = root;
		size = XATTR_CAPS_SZ_3;
	}
	if (alloc) {
		void* copy = kzalloc(sizeof(out), GFP_ATOMIC);
		if (!copy)
			return -ENOMEM;
		memcpy(copy, &out, static_cast<size_t>(size));
		*buffer = copy;
	}
	return size;
}

int cap_attr_convert(mount_idmap* idmap, dentry* d, const void** value, size_t size)
{
	if (!*value)
		return -EINVAL;
	caps_value v{};
	if (size > sizeof(v))
		return -EINVAL;
	memcpy(&v, *value, size);
	if (!writable_header(&v, size))
		return -EINVAL;
	if (!capable_wrt_inode_uidgid(idmap, d_inode(d), CAP_SETFCAP))
		return -EPERM;
	if (size == XATTR_CAPS_SZ_2 && idmap == &nop_mnt_idmap)
		return static_cast<int>(size);
	const u32 given_root = revision_of(v.magic) == VFS_CAP_REVISION_3 ? v.rootid : 0;
	const u32 root = from_vfsuid(idmap, nullptr, given_root);
	if (!vfsid_valid(root))
		return -EINVAL;
	auto* stored = static_cast<caps_value*>(kmalloc(sizeof(caps_value), GFP_ATOMIC));
	if (!stored)
		return -ENOMEM;
	*stored = v;
	stored->magic = VFS_CAP_REVISION_3 | (v.magic & VFS_CAP_FLAGS_EFFECTIVE);
	stored->rootid = root;
	*value = stored;
	return XATTR_CAPS_SZ_3;
}

} // namespace tarvo
