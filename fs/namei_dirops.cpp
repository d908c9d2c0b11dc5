// Creating and removing directory entries: the generic operations that
// check permissions and call the parent directory's inode operations, the
// preparation of a new name, and the mknod, mkdir, rmdir, unlink, symlink
// and link system calls.
//
// Locks: the parent directory's inode lock (exclusive) is held across the
// lookup of the last component and the operation; the victim's or link
// source's inode lock nests inside it.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs_struct.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/startup_fs.h>
#include <tarvo/syscalls.h>

#include "namei_internal.h"

namespace tarvo {

umode_t mode_strip_sgid(mount_idmap* idmap, const inode* dir, umode_t mode)
{
	if ((mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP))
		return mode;
	if (S_ISDIR(mode) || !dir || !(dir->mode & S_ISGID))
		return mode;
	vfsgid_t group = make_vfsgid(idmap, nullptr, dir->gid);
	if (vfsgid_in_group_p(group) || capable_wrt_inode_uidgid(idmap, dir, CAP_FSETID))
		return mode;
	return mode & ~S_ISGID;
}

umode_t mode_prepare(mount_idmap* idmap, const inode* dir, umode_t mode, umode_t mask, umode_t type)
{
	mode = mode_strip_sgid(idmap, dir, mode);
	if (!(dir->sb->internal_flags & SB_I_NOUMASK))
		mode &= static_cast<umode_t>(~current_umask());
	return static_cast<umode_t>((mode & mask & S_IALLUGO) | (type & S_IFMT));
}

void dentry_forbid_mount(dentry* d)
{
	spin_lock(&d->d_ref.lock);
	d->d_state_flags |= DN_CANT_MOUNT;
	spin_unlock(&d->d_ref.lock);
}

int may_create_entry(mount_idmap* idmap, inode* dir, dentry* child)
{
	if (d_is_positive(child))
		return -EEXIST;
	if (dir->flags & S_DEAD)
		return -ENOENT;
	if (!fs_ids_mapped(nullptr, idmap))
		return -EOVERFLOW;
	return inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
}

int may_delete_entry(mount_idmap* idmap, inode* dir, dentry* victim, bool want_dir)
{
	if (d_is_negative(victim))
		return -ENOENT;
	inode* ino = d_inode(victim);
	if (WARN_ON_ONCE(!ino || victim->d_parent_entry->d_node != dir))
		return -ENOENT;
	if (inode_ids_unmapped(idmap, ino))
		return -EOVERFLOW;
	int err = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
	if (err)
		return err;
	if (dir->flags & S_APPEND)
		return -EPERM;
	if (check_sticky(idmap, dir, ino))
		return -EPERM;
	if (ino->flags & (S_APPEND | S_IMMUTABLE | S_SWAPFILE))
		return -EPERM;
	if (inode_ids_unmapped(idmap, ino))
		return -EPERM;
	if (want_dir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (dir->flags & S_DEAD)
		return -ENOENT;
	if (victim->d_state_flags & DN_SILLY_RENAMED)
		return -EBUSY;
	return 0;
}

int vfs_create(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool exclusive)
{
	int err = may_create_entry(idmap, dir, d);
	if (err)
		return err;
	if (!dir->ops->create)
		return -EACCES;
	mode = mode_prepare(idmap, dir, mode, S_IALLUGO, S_IFREG);
	return dir->ops->create(idmap, dir, d, mode, exclusive);
}

int vfs_mkdir(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode)
{
	int err = may_create_entry(idmap, dir, d);
	if (err)
		return err;
	if (!dir->ops->mkdir)
		return -EPERM;
	u32 limit = dir->sb->link_limit;
	if (limit && dir->nlink >= limit)
		return -EMLINK;
	mode = mode_prepare(idmap, dir, mode, S_IRWXUGO | S_ISVTX, 0);
	return dir->ops->mkdir(idmap, dir, d, mode);
}

int vfs_mknod(mount_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t dev)
{
	int err = may_create_entry(idmap, dir, d);
	if (err)
		return err;
	bool device = S_ISCHR(mode) || S_ISBLK(mode);
	bool whiteout = S_ISCHR(mode) && dev == 0;
	if (device && !whiteout && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->ops->mknod)
		return -EPERM;
	mode = mode_prepare(idmap, dir, mode, mode, mode);
	return dir->ops->mknod(idmap, dir, d, mode, dev);
}

int vfs_symlink(mount_idmap* idmap, inode* dir, dentry* d, const char* target)
{
	int err = may_create_entry(idmap, dir, d);
	if (err)
		return err;
	if (!dir->ops->symlink)
		return -EPERM;
	return dir->ops->symlink(idmap, dir, d, target);
}

int vfs_link(dentry* old, mount_idmap* idmap, inode* dir, dentry* new_dentry)
{
	if (d_is_negative(old))
		return -ENOENT;
	inode* ino = d_inode(old);
	int err = may_create_entry(idmap, dir, new_dentry);
	if (err)
		return err;
	if (dir->sb != ino->sb)
		return -EXDEV;
	if (ino->flags & (S_APPEND | S_IMMUTABLE))
		return -EPERM;
	if (inode_ids_unmapped(idmap, ino))
		return -EPERM;
	if (!dir->ops->link)
		return -EPERM;
	if (S_ISDIR(ino->mode))
		return -EPERM;
	inode_lock(ino);
	u32 limit = ino->sb->link_limit;
	if (ino->nlink == 0 && !(ino->state & I_LINKABLE))
		err = -ENOENT;
	else if (limit && ino->nlink >= limit)
		err = -EMLINK;
	else
		err = dir->ops->link(old, dir, new_dentry);
	if (!err && (ino->state & I_LINKABLE)) {
		spin_lock(&ino->lock);
		ino->state &= ~I_LINKABLE;
		spin_unlock(&ino->lock);
	}
	inode_unlock(ino);
	return err;
}

int vfs_unlink(mount_idmap* idmap, inode* dir, dentry* d)
{
	int err = may_delete_entry(idmap, dir, d, false);
	if (err)
		return err;
	if (!dir->ops->unlink)
		return -EPERM;
	inode* victim = d_inode(d);
	inode_lock(victim);
	if (victim->flags & S_SWAPFILE) {
		err = -EPERM;
	} else if (dentry_is_local_mountpoint(d)) {
		err = -EBUSY;
	} else {
		err = dir->ops->unlink(dir, d);
		if (!err) {
			dentry_forbid_mount(d);
			detach_mounts_of_dentry(d);
		}
	}
	inode_unlock(victim);
	if (!err && !(d->d_state_flags & DN_SILLY_RENAMED)) {
		ihold(victim);
		d_delete(d);
		iput(victim);
	}
	return err;
}

int vfs_rmdir(mount_idmap* idmap, inode* dir, dentry* d)
{
	int err = may_delete_entry(idmap, dir, d, true);
	if (err)
		return err;
	if (!dir->ops->rmdir)
		return -EPERM;
	dentry_get(d);
	inode* victim = d_inode(d);
	inode_lock(victim);
	if (dentry_is_local_mountpoint(d) || (victim->flags & S_KERNEL_FILE)) {
		err = -EBUSY;
	} else {
		err = dir->ops->rmdir(dir, d);
		if (!err) {
			shrink_dcache_parent(d);
			victim->flags |= S_DEAD;
			dentry_forbid_mount(d);
			detach_mounts_of_dentry(d);
		}
	}
	inode_unlock(victim);
	dput(d);
	if (!err)
		d_delete(d);
	return err;
}

// ---- Preparing a new name ---------------------------------------------------

dentry* create_lookup_last(int dfd, path_name* name, path* parent, u32 flags)
{
	hashed_name last;
	int type;
	u32 reval = flags & LK_REVAL;
	int err = walk_lookup_parent(dfd, name, reval, parent, &last, &type, nullptr);
	if (err)
		return ERR_PTR<dentry>(err);
	if (type != LAST_NORM) {
		path_put(parent);
		return ERR_PTR<dentry>(-EEXIST);
	}
	int write_err = mnt_want_write(parent->p_mount);
	// A trailing '/' is a directory's; anything else named so fails.
	bool trailing = last.chars[last.length] != '\0';
	u32 intent = (trailing && !(flags & LK_DIRECTORY)) ? 0 : (LK_CREATE | LK_EXCL);
	inode* dir = d_inode(parent->p_dentry);
	inode_lock(dir);
	dentry* d = lookup_one_qstr_excl(&last, parent->p_dentry, reval | intent);
	if (!IS_ERR(d)) {
		err = 0;
		if (d_is_positive(d))
			err = -EEXIST;
		else if (!intent)
			err = -ENOENT;
		else if (write_err)
			err = write_err;
		if (!err)
			return d;
		dput(d);
		d = ERR_PTR<dentry>(err);
	}
	inode_unlock(dir);
	if (!write_err)
		mnt_drop_write(parent->p_mount);
	path_put(parent);
	return d;
}

void done_path_create(path* parent, dentry* d)
{
	dput(d);
	inode_unlock(d_inode(parent->p_dentry));
	mnt_drop_write(parent->p_mount);
	path_put(parent);
}

dentry* kern_path_create(int dfd, const char* kname, path* parent, u32 flags)
{
	path_name* name = getname_kernel(kname);
	if (IS_ERR(name))
		return ERR_CAST<dentry>(name);
	dentry* d = create_lookup_last(dfd, name, parent, flags);
	putname(name);
	return d;
}

dentry* user_path_create(int dfd, const char* uname, path* parent, u32 flags)
{
	path_name* name = name_from_user(uname);
	if (IS_ERR(name))
		return ERR_CAST<dentry>(name);
	dentry* d = create_lookup_last(dfd, name, parent, flags);
	putname(name);
	return d;
}

dentry* kern_path_locked_at(int dfd, path_name* name, path* parent)
{
	hashed_name last;
	int type;
	int err = walk_lookup_parent(dfd, name, 0, parent, &last, &type, nullptr);
	if (err)
		return ERR_PTR<dentry>(err);
	if (type != LAST_NORM) {
		path_put(parent);
		return ERR_PTR<dentry>(-EINVAL);
	}
	inode* dir = d_inode(parent->p_dentry);
	inode_lock(dir);
	dentry* d = lookup_one_qstr_excl(&last, parent->p_dentry, 0);
	if (IS_ERR(d)) {
		inode_unlock(dir);
		path_put(parent);
	}
	return d;
}

dentry* user_path_locked_at(int dfd, const char* uname, path* parent)
{
	path_name* name = name_from_user(uname);
	if (IS_ERR(name))
		return ERR_CAST<dentry>(name);
	dentry* d = kern_path_locked_at(dfd, name, parent);
	putname(name);
	return d;
}

// ---- System calls -----------------------------------------------------------

namespace {

[[nodiscard]] dev_t decode_user_dev(unsigned int dev)
{
	u32 major = (dev >> 8) & 0xfff;
	u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}

[[nodiscard]] int mknodat_once(int dfd, path_name* name, umode_t mode, unsigned int dev, u32 reval)
{
	path parent;
	dentry* d = create_lookup_last(dfd, name, &parent, reval);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	mount_idmap* idmap = mount_idmap_of(parent.p_mount);
	inode* dir = d_inode(parent.p_dentry);
	int err;
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		err = vfs_create(idmap, dir, d, mode, true);
		break;
	case S_IFCHR:
	case S_IFBLK:
		err = vfs_mknod(idmap, dir, d, mode, decode_user_dev(dev));
		break;
	default:
		err = vfs_mknod(idmap, dir, d, mode, 0);
		break;
	}
	done_path_create(&parent, d);
	return err;
}

[[nodiscard]] int mkdirat_once(int dfd, path_name* name, umode_t mode, u32 reval)
{
	path parent;
	dentry* d = create_lookup_last(dfd, name, &parent, reval | LK_DIRECTORY);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	int err = vfs_mkdir(mount_idmap_of(parent.p_mount), d_inode(parent.p_dentry), d, mode);
	done_path_create(&parent, d);
	return err;
}

[[nodiscard]] int rmdir_once(int dfd, path_name* name, u32 reval)
{
	path parent;
	hashed_name last;
	int type;
	int err = walk_lookup_parent(dfd, name, reval, &parent, &last, &type, nullptr);
	if (err)
		return err;
	switch (type) {
	case LAST_ROOT:
		err = -EBUSY;
		break;
	case LAST_DOT:
		err = -EINVAL;
		break;
	case LAST_DOTDOT:
		err = -ENOTEMPTY;
		break;
	default:
		err = mnt_want_write(parent.p_mount);
		break;
	}
	if (err) {
		path_put(&parent);
		return err;
	}
	inode* dir = d_inode(parent.p_dentry);
	inode_lock(dir);
	dentry* d = lookup_one_qstr_excl(&last, parent.p_dentry, reval);
	if (IS_ERR(d)) {
		err = static_cast<int>(PTR_ERR(d));
	} else {
		err = d_is_negative(d) ? -ENOENT : vfs_rmdir(mount_idmap_of(parent.p_mount), dir, d);
		dput(d);
	}
	inode_unlock(dir);
	mnt_drop_write(parent.p_mount);
	path_put(&parent);
	return err;
}

[[nodiscard]] int unlinkat_once(int dfd, path_name* name, u32 reval)
{
	path parent;
	hashed_name last;
	int type;
	int err = walk_lookup_parent(dfd, name, reval, &parent, &last, &type, nullptr);
	if (err)
		return err;
	err = type != LAST_NORM ? -EISDIR : mnt_want_write(parent.p_mount);
	if (err) {
		path_put(&parent);
		return err;
	}
	inode* dir = d_inode(parent.p_dentry);
	inode* victim = nullptr;
	inode_lock(dir);
	dentry* d = lookup_one_qstr_excl(&last, parent.p_dentry, reval);
	if (IS_ERR(d)) {
		err = static_cast<int>(PTR_ERR(d));
	} else {
		if (last.chars[last.length] || d_is_negative(d)) {
			// A name with a trailing '/' names a directory.
			err = d_is_negative(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
		} else {
			// The victim's last reference goes after the
			// directory is unlocked.
			victim = d_inode(d);
			ihold(victim);
			err = vfs_unlink(mount_idmap_of(parent.p_mount), dir, d);
		}
		dput(d);
	}
	inode_unlock(dir);
	if (victim)
		iput(victim);
	mnt_drop_write(parent.p_mount);
	path_put(&parent);
	return err;
}

[[nodiscard]] int symlinkat_once(const char* target, int dfd, path_name* name, u32 reval)
{
	path parent;
	dentry* d = create_lookup_last(dfd, name, &parent, reval);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	int err = vfs_symlink(mount_idmap_of(parent.p_mount), d_inode(parent.p_dentry), d, target);
	done_path_create(&parent, d);
	return err;
}

[[nodiscard]] int linkat_once(int olddfd, path_name* old, int newdfd, path_name* new_name, u32 flags, u32 reval)
{
	path old_path;
	u32 lookup = reval;
	if (flags & AT_EMPTY_NAME)
		lookup |= LK_LINKAT_EMPTY | LK_EMPTY;
	if (flags & AT_SYMLINK_FOLLOW)
		lookup |= LK_FOLLOW;
	int err = walk_lookup_name(olddfd, old, lookup, &old_path, nullptr);
	if (err)
		return err;
	path parent;
	dentry* d = create_lookup_last(newdfd, new_name, &parent, reval);
	if (IS_ERR(d)) {
		path_put(&old_path);
		return static_cast<int>(PTR_ERR(d));
	}
	mount_idmap* idmap = mount_idmap_of(parent.p_mount);
	if (old_path.p_mount != parent.p_mount)
		err = -EXDEV;
	else
		err = may_link_source(idmap, &old_path);
	if (!err)
		err = vfs_link(old_path.p_dentry, idmap, d_inode(parent.p_dentry), d);
	done_path_create(&parent, d);
	path_put(&old_path);
	return err;
}

// Runs a body once, and once more with revalidation after a stale answer.
template <typename Body>
[[nodiscard]] long retry_estale(Body body)
{
	int err = body(0u);
	if (err == -ESTALE)
		err = body(LK_REVAL);
	return err;
}

// The types mknod makes: none (a regular file), regular, devices, FIFOs
// and sockets.
[[nodiscard]] int mknod_type_check(umode_t mode)
{
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

// Runs body on a copied name (taking it over), once more with revalidation
// after a stale answer.
template <typename Body>
[[nodiscard]] int on_name(path_name* name, Body body)
{
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	int err = static_cast<int>(retry_estale([&](u32 reval) { return body(name, reval); }));
	putname(name);
	return err;
}

template <typename Body>
[[nodiscard]] int on_kernel_name(const char* kname, Body body)
{
	return on_name(getname_kernel(kname), body);
}

[[nodiscard]] long mknodat_common(int dfd, const char* uname, umode_t mode, unsigned int dev)
{
	int err = mknod_type_check(mode);
	if (err)
		return err;
	return on_name(name_from_user(uname),
		       [&](path_name* name, u32 reval) { return mknodat_once(dfd, name, mode, dev, reval); });
}

[[nodiscard]] long mkdirat_common(int dfd, const char* uname, umode_t mode)
{
	return on_name(name_from_user(uname),
		       [&](path_name* name, u32 reval) { return mkdirat_once(dfd, name, mode, reval); });
}

[[nodiscard]] long rmdir_common(int dfd, const char* uname)
{
	return on_name(name_from_user(uname), [&](path_name* name, u32 reval) { return rmdir_once(dfd, name, reval); });
}

[[nodiscard]] long unlinkat_common(int dfd, const char* uname)
{
	return on_name(name_from_user(uname),
		       [&](path_name* name, u32 reval) { return unlinkat_once(dfd, name, reval); });
}

[[nodiscard]] long symlinkat_common(const char* utarget, int dfd, const char* uname)
{
	path_name* target = name_from_user(utarget);
	if (IS_ERR(target))
		return PTR_ERR(target);
	path_name* name = name_from_user(uname);
	long err;
	if (IS_ERR(name)) {
		err = PTR_ERR(name);
	} else {
		err = retry_estale([&](u32 reval) { return symlinkat_once(target->pn_chars, dfd, name, reval); });
		putname(name);
	}
	putname(target);
	return err;
}

[[nodiscard]] long linkat_common(int olddfd, const char* uold, int newdfd, const char* unew, u32 flags)
{
	if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_NAME))
		return -EINVAL;
	path_name* old = name_from_user_at(uold, flags);
	if (IS_ERR(old))
		return PTR_ERR(old);
	path_name* new_name = name_from_user(unew);
	long err;
	if (IS_ERR(new_name)) {
		err = PTR_ERR(new_name);
	} else {
		err = retry_estale([&](u32 reval) { return linkat_once(olddfd, old, newdfd, new_name, flags, reval); });
		putname(new_name);
	}
	putname(old);
	return err;
}

[[nodiscard]] int arg_fd(unsigned long v) { return static_cast<int>(v); }
[[nodiscard]] const char* arg_name(unsigned long v) { return reinterpret_cast<const char*>(v); }
[[nodiscard]] umode_t arg_mode(unsigned long v) { return static_cast<umode_t>(v); }

} // namespace

int startup_mkdir(const char* kname, u16 mode)
{
	return on_kernel_name(kname, [&](path_name* name, u32 reval) { return mkdirat_once(AT_FDCWD, name, mode, reval); });
}

int startup_mknod(const char* kname, u16 mode, u32 dev)
{
	int err = mknod_type_check(mode);
	if (err)
		return err;
	// The system call's user encoding of the device number.
	unsigned int user_dev = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
	return on_kernel_name(kname, [&](path_name* name, u32 reval) {
		return mknodat_once(AT_FDCWD, name, mode, user_dev, reval);
	});
}

int startup_symlink(const char* target, const char* kname)
{
	return on_kernel_name(kname, [&](path_name* name, u32 reval) {
		return symlinkat_once(target, AT_FDCWD, name, reval);
	});
}

int startup_link(const char* kold, const char* knew)
{
	path_name* old = getname_kernel(kold);
	if (IS_ERR(old))
		return static_cast<int>(PTR_ERR(old));
	int err = on_kernel_name(knew, [&](path_name* name, u32 reval) {
		return linkat_once(AT_FDCWD, old, AT_FDCWD, name, 0, reval);
	});
	putname(old);
	return err;
}

int startup_unlink(const char* kname)
{
	return on_kernel_name(kname, [&](path_name* name, u32 reval) { return unlinkat_once(AT_FDCWD, name, reval); });
}

int startup_rmdir(const char* kname)
{
	return on_kernel_name(kname, [&](path_name* name, u32 reval) { return rmdir_once(AT_FDCWD, name, reval); });
}

long sys_mknod(pt_regs* regs)
{
	return mknodat_common(AT_FDCWD, arg_name(regs->di), arg_mode(regs->si), static_cast<unsigned int>(regs->dx));
}

long sys_mknodat(pt_regs* regs)
{
	return mknodat_common(arg_fd(regs->di), arg_name(regs->si), arg_mode(regs->dx),
			      static_cast<unsigned int>(regs->r10));
}

long sys_mkdir(pt_regs* regs) { return mkdirat_common(AT_FDCWD, arg_name(regs->di), arg_mode(regs->si)); }

long sys_mkdirat(pt_regs* regs) { return mkdirat_common(arg_fd(regs->di), arg_name(regs->si), arg_mode(regs->dx)); }

long sys_rmdir(pt_regs* regs) { return rmdir_common(AT_FDCWD, arg_name(regs->di)); }

long sys_unlink(pt_regs* regs) { return unlinkat_common(AT_FDCWD, arg_name(regs->di)); }

long sys_unlinkat(pt_regs* regs)
{
	u32 flags = static_cast<u32>(regs->dx);
	if (flags & ~AT_REMOVEDIR)
		return -EINVAL;
	if (flags & AT_REMOVEDIR)
		return rmdir_common(arg_fd(regs->di), arg_name(regs->si));
	return unlinkat_common(arg_fd(regs->di), arg_name(regs->si));
}

long sys_symlink(pt_regs* regs) { return symlinkat_common(arg_name(regs->di), AT_FDCWD, arg_name(regs->si)); }

long sys_symlinkat(pt_regs* regs)
{
	return symlinkat_common(arg_name(regs->di), arg_fd(regs->si), arg_name(regs->dx));
}

long sys_link(pt_regs* regs) { return linkat_common(AT_FDCWD, arg_name(regs->di), AT_FDCWD, arg_name(regs->si), 0); }

long sys_linkat(pt_regs* regs)
{
	return linkat_common(arg_fd(regs->di), arg_name(regs->si), arg_fd(regs->dx), arg_name(regs->r10),
			     static_cast<u32>(regs->r8));
}

} // namespace tarvo
