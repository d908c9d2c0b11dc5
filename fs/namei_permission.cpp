// Access permission checks: the file-system-independent rules, the mode
// bits with their capability overrides, the sticky-directory rule and the
// protections the "protected_*" settings switch on.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>

#include "namei_internal.h"

namespace tarvo {

int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

namespace {

[[nodiscard]] vfsuid_t inode_owner(mount_idmap* idmap, const inode* ino)
{
	return make_vfsuid(idmap, nullptr, READ_ONCE(ino->uid));
}

[[nodiscard]] vfsgid_t inode_group(mount_idmap* idmap, const inode* ino)
{
	return make_vfsgid(idmap, nullptr, READ_ONCE(ino->gid));
}

[[nodiscard]] bool is_caller(vfsuid_t uid) { return vfsid_valid(uid) && uid == current_cred()->fsuid; }

// The mode bits that apply to the caller: the owner's for the owner; the
// group's when the caller is in the group and they differ from the
// others' in an asked bit; else the others'.
[[nodiscard]] unsigned int applicable_bits(mount_idmap* idmap, const inode* ino, unsigned int m)
{
	umode_t mode = READ_ONCE(ino->mode);
	if (is_caller(inode_owner(idmap, ino)))
		return (mode >> 6) & 7;
	unsigned int group = (mode >> 3) & 7, other = mode & 7;
	if (((group ^ other) & m) && vfsgid_in_group_p(inode_group(idmap, ino)))
		return group;
	return other;
}

} // namespace

bool capable_wrt_inode_uidgid(mount_idmap* idmap, const inode* ino, int cap)
{
	return vfsid_valid(inode_owner(idmap, ino)) && vfsid_valid(inode_group(idmap, ino)) && capable(cap);
}

bool inode_owner_or_capable(mount_idmap* idmap, const inode* ino)
{
	return is_caller(inode_owner(idmap, ino)) || capable_wrt_inode_uidgid(idmap, ino, CAP_FOWNER);
}

bool inode_ids_unmapped(mount_idmap* idmap, const inode* ino)
{
	return !vfsid_valid(inode_owner(idmap, ino)) || !vfsid_valid(inode_group(idmap, ino));
}

bool fs_ids_mapped(const user_namespace* ns, mount_idmap* idmap)
{
	const cred* c = current_cred();
	return vfsid_valid(from_vfsuid(idmap, ns, c->fsuid)) && vfsid_valid(from_vfsgid(idmap, ns, c->fsgid));
}

int generic_permission(mount_idmap* idmap, inode* ino, int mask)
{
	unsigned int m = static_cast<unsigned int>(mask) & 7;
	if ((applicable_bits(idmap, ino, m) & m) == m)
		return 0;
	umode_t mode = READ_ONCE(ino->mode);
	if (S_ISDIR(mode)) {
		if (!(mask & MAY_WRITE) && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_READ_SEARCH))
			return 0;
		if (capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	if (m == MAY_READ && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_READ_SEARCH))
		return 0;
	// Execution needs an execute bit somewhere, even for the override.
	if ((!(mask & MAY_EXEC) || (mode & 0111)) && capable_wrt_inode_uidgid(idmap, ino, CAP_DAC_OVERRIDE))
		return 0;
	return -EACCES;
}

int inode_permission(mount_idmap* idmap, inode* ino, int mask)
{
	if (mask & MAY_WRITE) {
		umode_t mode = READ_ONCE(ino->mode);
		bool data_object = S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode);
		if (data_object && (ino->sb->flags & SB_RDONLY))
			return -EROFS;
		if (READ_ONCE(ino->flags) & S_IMMUTABLE)
			return -EPERM;
		if (inode_ids_unmapped(idmap, ino))
			return -EACCES;
	}
	if (!(READ_ONCE(ino->op_flags) & IOP_FASTPERM)) {
		if (ino->ops->permission)
			return ino->ops->permission(idmap, ino, mask);
		spin_lock(&ino->lock);
		ino->op_flags |= IOP_FASTPERM;
		spin_unlock(&ino->lock);
	}
	return generic_permission(idmap, ino, mask);
}

bool __check_sticky(mount_idmap* idmap, inode* dir, inode* ino)
{
	if (is_caller(inode_owner(idmap, ino)))
		return false;
	if (is_caller(inode_owner(idmap, dir)))
		return false;
	return !capable_wrt_inode_uidgid(idmap, ino, CAP_FOWNER);
}

bool check_sticky(mount_idmap* idmap, inode* dir, inode* ino)
{
	if (!(READ_ONCE(dir->mode) & S_ISVTX))
		return false;
	return __check_sticky(idmap, dir, ino);
}

int walk_may_follow_link(walk_state* ws, inode* link)
{
	if (!READ_ONCE(sysctl_protected_symlinks))
		return 0;
	mount_idmap* idmap = mount_idmap_of(ws->ws_path.p_mount);
	vfsuid_t owner = inode_owner(idmap, link);
	if (is_caller(owner))
		return 0;
	// Only sticky, world-writable directories are protected.
	if ((ws->ws_dir_mode & 0x202) != 0x202)
		return 0;
	if (vfsid_valid(ws->ws_dir_owner) && ws->ws_dir_owner == owner)
		return 0;
	return (ws->ws_flags & LK_LOCKFREE) ? -ECHILD : -EACCES;
}

int may_link_source(mount_idmap* idmap, const path* source)
{
	inode* ino = d_inode(source->p_dentry);
	if (inode_ids_unmapped(idmap, ino))
		return -EOVERFLOW;
	if (!READ_ONCE(sysctl_protected_hardlinks))
		return 0;
	umode_t mode = READ_ONCE(ino->mode);
	bool safe = S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
		    inode_permission(idmap, ino, MAY_READ | MAY_WRITE) == 0;
	if (safe || inode_owner_or_capable(idmap, ino))
		return 0;
	return -EPERM;
}

int sticky_create_check(mount_idmap* idmap, walk_state* ws, inode* ino)
{
	umode_t dir_mode = ws->ws_dir_mode;
	if (!(dir_mode & S_ISVTX))
		return 0;
	umode_t mode = READ_ONCE(ino->mode);
	int fifos = READ_ONCE(sysctl_protected_fifos), regular = READ_ONCE(sysctl_protected_regular);
	if (S_ISREG(mode) && !regular)
		return 0;
	if (S_ISFIFO(mode) && !fifos)
		return 0;
	vfsuid_t owner = inode_owner(idmap, ino);
	if (vfsid_valid(owner) && vfsid_valid(ws->ws_dir_owner) && owner == ws->ws_dir_owner)
		return 0;
	if (is_caller(owner))
		return 0;
	if (dir_mode & 0002)
		return -EACCES;
	if (dir_mode & 0020) {
		if (S_ISFIFO(mode) && fifos >= 2)
			return -EACCES;
		if (S_ISREG(mode) && regular >= 2)
			return -EACCES;
	}
	return 0;
}

} // namespace tarvo
