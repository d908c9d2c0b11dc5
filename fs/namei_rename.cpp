// Rename: the directory locking that makes cross-directory renames safe,
// the generic rename, and the rename, renameat and renameat2 calls.
//
// Lock order: the super block's rename mutex (cross-directory renames
// only; while it is held no directory changes its parent, so the ancestry
// tests are stable), then the two directory inodes ancestor first, then
// the children, then (inside the dentry move) rename_lock and the dentry
// locks.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/mutex.h>
#include <tarvo/namei.h>
#include <tarvo/startup_fs.h>
#include <tarvo/syscalls.h>

#include "namei_internal.h"

namespace tarvo {

namespace {

// The child of ancestor on the way up from d, or null when d does not lie
// below ancestor (the walk ends at a root).
[[nodiscard]] dentry* child_towards(dentry* d, dentry* ancestor)
{
	while (!IS_ROOT(d)) {
		if (d->d_parent_entry == ancestor)
			return d;
		d = d->d_parent_entry;
	}
	return nullptr;
}

[[nodiscard]] dentry* root_of(dentry* d)
{
	while (!IS_ROOT(d))
		d = d->d_parent_entry;
	return d;
}

// The rename mutex is held; locks both directories ancestor first and
// returns the trap (the child of one on the way to the other), none, or
// EXDEV for unconnected directories (the mutex is then released).
[[nodiscard]] dentry* rename_lock_two_dirs(dentry* p1, dentry* p2)
{
	dentry* p = child_towards(p1, p2);
	if (p) {
		inode_lock(d_inode(p2));
		inode_lock(d_inode(p1));
		return p;
	}
	dentry* q = child_towards(p2, p1);
	if (q) {
		inode_lock(d_inode(p1));
		inode_lock(d_inode(p2));
		return q;
	}
	if (root_of(p1) != root_of(p2)) {
		mutex_unlock(&p1->d_super->s_vfs_rename_mutex);
		return ERR_PTR<dentry>(-EXDEV);
	}
	inode_lock(d_inode(p1));
	inode_lock(d_inode(p2));
	return nullptr;
}

} // namespace

dentry* lock_rename(dentry* p1, dentry* p2)
{
	if (p1 == p2) {
		inode_lock(d_inode(p1));
		return nullptr;
	}
	mutex_lock(&p1->d_super->s_vfs_rename_mutex);
	return rename_lock_two_dirs(p1, p2);
}

dentry* lock_rename_child(dentry* c1, dentry* p2)
{
	if (READ_ONCE(c1->d_parent_entry) == p2) {
		inode_lock(d_inode(p2));
		if (c1->d_parent_entry == p2)
			return nullptr;
		inode_unlock(d_inode(p2));
	}
	mutex_lock(&c1->d_super->s_vfs_rename_mutex);
	// With the mutex held no directory changes its parent.
	if (c1->d_parent_entry != p2)
		return rename_lock_two_dirs(c1->d_parent_entry, p2);
	inode_lock(d_inode(p2));
	mutex_unlock(&c1->d_super->s_vfs_rename_mutex);
	return nullptr;
}

void unlock_rename(dentry* p1, dentry* p2)
{
	inode_unlock(d_inode(p1));
	if (p1 != p2) {
		inode_unlock(d_inode(p2));
		mutex_unlock(&p1->d_super->s_vfs_rename_mutex);
	}
}

int vfs_rename(rename_request* rr)
{
	dentry* source = rr->rr_old_dentry;
	dentry* target = rr->rr_new_dentry;
	inode* old_dir = rr->rr_old_dir;
	inode* new_dir = rr->rr_new_dir;
	inode* src = d_inode(source);
	inode* tgt = d_inode(target);
	u32 flags = rr->rr_flags;
	bool exchange = flags & RN_EXCHANGE;
	if (src == tgt)
		return 0;

	bool is_dir = d_is_dir(source);
	bool new_is_dir = false;
	int err = may_delete_entry(rr->rr_old_idmap, old_dir, source, is_dir);
	if (err)
		return err;
	if (!tgt) {
		err = may_create_entry(rr->rr_new_idmap, new_dir, target);
	} else {
		new_is_dir = d_is_dir(target);
		err = may_delete_entry(rr->rr_new_idmap, new_dir, target, exchange ? new_is_dir : is_dir);
	}
	if (err)
		return err;
	if (!old_dir->ops->rename)
		return -EPERM;
	bool cross = old_dir != new_dir;
	if (cross && is_dir) {
		err = inode_permission(rr->rr_old_idmap, src, MAY_WRITE);
		if (err)
			return err;
	}
	if (cross && exchange && new_is_dir) {
		err = inode_permission(rr->rr_new_idmap, tgt, MAY_WRITE);
		if (err)
			return err;
	}

	dentry_name_snapshot old_name;
	take_dentry_name_snapshot(&old_name, source);
	dentry_get(target);
	bool lock_old = cross;
	bool lock_new = cross || !exchange;
	bool src_locked = false, tgt_locked = false;
	if (is_dir) {
		if (lock_old) {
			inode_lock(src);
			src_locked = true;
		}
		if (tgt && (!new_is_dir || lock_new)) {
			inode_lock(tgt);
			tgt_locked = true;
		}
	} else if (new_is_dir) {
		if (lock_new) {
			inode_lock(tgt);
			tgt_locked = true;
		}
		inode_lock(src);
		src_locked = true;
	} else {
		lock_two_nondirectories(src, tgt);
		src_locked = true;
		tgt_locked = tgt != nullptr;
	}

	u32 limit = new_dir->sb->link_limit;
	if ((src->flags & S_SWAPFILE) || (tgt && (tgt->flags & S_SWAPFILE)))
		err = -EPERM;
	else if (dentry_is_local_mountpoint(source) || dentry_is_local_mountpoint(target))
		err = -EBUSY;
	else if (cross && limit && is_dir && !new_is_dir && new_dir->nlink >= limit)
		err = -EMLINK;
	else if (cross && limit && exchange && !is_dir && new_is_dir && old_dir->nlink >= limit)
		err = -EMLINK;
	else
		err = old_dir->ops->rename(rr->rr_new_idmap, old_dir, source, new_dir, target, flags);

	if (!err && !exchange && tgt) {
		if (new_is_dir) {
			shrink_dcache_parent(target);
			tgt->flags |= S_DEAD;
		}
		dentry_forbid_mount(target);
		detach_mounts_of_dentry(target);
	}
	if (!err && !(old_dir->sb->fs_type->type_flags & FS_RENAME_DOES_D_MOVE)) {
		if (exchange)
			dentry_exchange(source, target);
		else
			d_move(source, target);
	}

	if (src_locked && tgt_locked && !is_dir && !new_is_dir) {
		unlock_two_nondirectories(src, tgt);
	} else {
		if (src_locked)
			inode_unlock(src);
		if (tgt_locked)
			inode_unlock(tgt);
	}
	dput(target);
	release_dentry_name_snapshot(&old_name);
	return err;
}

namespace {

[[nodiscard]] int renameat_once(int olddfd, path_name* old_name, int newdfd, path_name* new_name, u32 flags,
				u32 reval)
{
	u32 target_intent = (flags & RN_EXCHANGE) ? 0 : LK_RENAME_TARGET;
	path old_parent, new_parent;
	hashed_name old_last, new_last;
	int old_type, new_type;
	int err = walk_lookup_parent(olddfd, old_name, reval, &old_parent, &old_last, &old_type, nullptr);
	if (err)
		return err;
	err = walk_lookup_parent(newdfd, new_name, reval, &new_parent, &new_last, &new_type, nullptr);
	if (err) {
		path_put(&old_parent);
		return err;
	}
	if (old_parent.p_mount != new_parent.p_mount)
		err = -EXDEV;
	else if (old_type != LAST_NORM)
		err = -EBUSY;
	else if (new_type != LAST_NORM)
		err = (flags & RN_NOREPLACE) ? -EEXIST : -EBUSY;
	else
		err = mnt_want_write(old_parent.p_mount);
	if (err)
		goto out_paths;
	{
		bool old_slash = old_last.chars[old_last.length] != '\0';
		bool new_slash = new_last.chars[new_last.length] != '\0';
		dentry* trap = lock_rename(new_parent.p_dentry, old_parent.p_dentry);
		if (IS_ERR(trap)) {
			err = static_cast<int>(PTR_ERR(trap));
			goto out_write;
		}
		dentry* source = lookup_one_qstr_excl(&old_last, old_parent.p_dentry, reval);
		dentry* target = nullptr;
		if (IS_ERR(source)) {
			err = static_cast<int>(PTR_ERR(source));
			source = nullptr;
		} else if (d_is_negative(source)) {
			err = -ENOENT;
		} else {
			target = lookup_one_qstr_excl(&new_last, new_parent.p_dentry, reval | target_intent);
			if (IS_ERR(target)) {
				err = static_cast<int>(PTR_ERR(target));
				target = nullptr;
			}
		}
		if (!err && (flags & RN_NOREPLACE) && d_is_positive(target))
			err = -EEXIST;
		if (!err && (flags & RN_EXCHANGE)) {
			if (d_is_negative(target))
				err = -ENOENT;
			else if (!d_is_dir(target) && new_slash)
				err = -ENOTDIR;
		}
		if (!err && !d_is_dir(source)) {
			if (old_slash)
				err = -ENOTDIR;
			else if (!(flags & RN_EXCHANGE) && new_slash)
				err = -ENOTDIR;
		}
		if (!err && source == trap)
			err = -EINVAL;
		if (!err && target == trap)
			err = (flags & RN_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
		if (!err) {
			rename_request rr = {
				.rr_old_idmap = mount_idmap_of(old_parent.p_mount),
				.rr_old_dir = d_inode(old_parent.p_dentry),
				.rr_old_dentry = source,
				.rr_new_idmap = mount_idmap_of(new_parent.p_mount),
				.rr_new_dir = d_inode(new_parent.p_dentry),
				.rr_new_dentry = target,
				.rr_deleg = nullptr,
				.rr_flags = flags,
			};
			err = vfs_rename(&rr);
		}
		if (target)
			dput(target);
		if (source)
			dput(source);
		unlock_rename(new_parent.p_dentry, old_parent.p_dentry);
	}
out_write:
	mnt_drop_write(old_parent.p_mount);
out_paths:
	path_put(&new_parent);
	path_put(&old_parent);
	return err;
}

} // namespace

static long renameat_common(int olddfd, const char* uold, int newdfd, const char* unew, u32 flags)
{
	if (flags & ~(RN_NOREPLACE | RN_EXCHANGE | RN_WHITEOUT))
		return -EINVAL;
	if ((flags & (RN_NOREPLACE | RN_WHITEOUT)) && (flags & RN_EXCHANGE))
		return -EINVAL;
	path_name* old_name = name_from_user(uold);
	if (IS_ERR(old_name))
		return PTR_ERR(old_name);
	path_name* new_name = name_from_user(unew);
	long err;
	if (IS_ERR(new_name)) {
		err = PTR_ERR(new_name);
	} else {
		err = renameat_once(olddfd, old_name, newdfd, new_name, flags, 0);
		if (err == -ESTALE)
			err = renameat_once(olddfd, old_name, newdfd, new_name, flags, LK_REVAL);
		putname(new_name);
	}
	putname(old_name);
	return err;
}

int startup_rename(const char* kold, const char* knew, u32 flags)
{
	path_name* old_name = getname_kernel(kold);
	if (IS_ERR(old_name))
		return static_cast<int>(PTR_ERR(old_name));
	path_name* new_name = getname_kernel(knew);
	int err;
	if (IS_ERR(new_name)) {
		err = static_cast<int>(PTR_ERR(new_name));
	} else {
		err = renameat_once(AT_FDCWD, old_name, AT_FDCWD, new_name, flags, 0);
		if (err == -ESTALE)
			err = renameat_once(AT_FDCWD, old_name, AT_FDCWD, new_name, flags, LK_REVAL);
		putname(new_name);
	}
	putname(old_name);
	return err;
}

long sys_rename(pt_regs* regs)
{
	return renameat_common(AT_FDCWD, reinterpret_cast<const char*>(regs->di), AT_FDCWD,
			       reinterpret_cast<const char*>(regs->si), 0);
}

long sys_renameat(pt_regs* regs)
{
	return renameat_common(static_cast<int>(regs->di), reinterpret_cast<const char*>(regs->si),
			       static_cast<int>(regs->dx), reinterpret_cast<const char*>(regs->r10), 0);
}

long sys_renameat2(pt_regs* regs)
{
	return renameat_common(static_cast<int>(regs->di), reinterpret_cast<const char*>(regs->si),
			       static_cast<int>(regs->dx), reinterpret_cast<const char*>(regs->r10),
			       static_cast<u32>(regs->r8));
}

} // namespace tarvo
