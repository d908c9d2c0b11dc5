// Opening a file by name: walk to the last component, look it up or create
// it under the parent directory's lock, check, open and truncate.
//
// The parent's inode lock is exclusive when the open may create and shared
// otherwise; parallel lookups of one missing name meet in
// d_alloc_parallel. A truncation holds the inode's write access across the
// size change, so an exec cannot start meanwhile.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/attr.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/open.h>
#include <tarvo/wait.h>

#include "namei_internal.h"

namespace tarvo {

namespace {

constexpr u32 OPEN_WANTS_WRITE = O_CREAT | O_TRUNC | O_WRONLY | O_RDWR;

[[nodiscard]] bool path_is_noexec(const path* p)
{
	return (p->p_mount->mv_flags & MNT_NOEXEC) || (p->p_mount->mv_sb->internal_flags & SB_I_NOEXEC);
}

// The last component under the locked parent: an existing entry, a new
// one the file system created (FM_CREATED set), or a negative entry.
[[nodiscard]] dentry* open_lookup_create(walk_state* ws, file* f, const open_plan* plan, bool got_write)
{
	dentry* dir = ws->ws_path.p_dentry;
	inode* dir_inode = d_inode(dir);
	mount_idmap* idmap = mount_idmap_of(ws->ws_path.p_mount);
	if (dir_inode->flags & S_DEAD)
		return ERR_PTR<dentry>(-ENOENT);
	f->f_open_mode &= ~FM_CREATED;

	waitqueue_head wq;
	init_waitqueue_head(&wq);
	dentry* d = d_lookup(dir, &ws->ws_last);
	for (;;) {
		if (!d) {
			d = d_alloc_parallel(dir, &ws->ws_last, &wq);
			if (IS_ERR(d))
				return d;
		}
		if (d_in_lookup(d))
			break;
		int ret = 1;
		if (READ_ONCE(d->d_state_flags) & DN_REVALIDATE_OP)
			ret = d->d_op_table->revalidate(d, ws->ws_flags);
		if (ret > 0)
			break;
		if (ret == 0)
			d_invalidate(d);
		dput(d);
		if (ret < 0)
			return ERR_PTR<dentry>(ret);
		d = nullptr;
	}
	if (d_is_positive(d))
		return d;

	u32 open_flags = static_cast<u32>(plan->op_flags);
	umode_t mode = plan->op_mode;
	int create_error = 0;
	if (!got_write)
		open_flags &= ~O_TRUNC;
	if (open_flags & O_CREAT) {
		if (open_flags & O_EXCL)
			open_flags &= ~O_TRUNC;
		mode = mode_prepare(idmap, dir_inode, mode, mode, mode);
		if (!got_write)
			create_error = -EROFS;
		else if (!fs_ids_mapped(nullptr, idmap))
			create_error = -EOVERFLOW;
		else
			create_error = inode_permission(idmap, dir_inode, MAY_WRITE | MAY_EXEC);
		if (create_error)
			open_flags &= ~O_CREAT;
	}

	if (d_in_lookup(d)) {
		dentry* other = dir_inode->ops->lookup(dir_inode, d, ws->ws_flags);
		dentry_lookup_done(d);
		if (other) {
			dput(d);
			if (IS_ERR(other))
				return other;
			d = other;
		}
	}
	if (d_is_negative(d) && (open_flags & O_CREAT)) {
		f->f_open_mode |= FM_CREATED;
		int err = dir_inode->ops->create ? dir_inode->ops->create(idmap, dir_inode, d, mode, open_flags & O_EXCL)
						 : -EACCES;
		if (err) {
			dput(d);
			return ERR_PTR<dentry>(err);
		}
	}
	if (create_error && d_is_negative(d)) {
		dput(d);
		return ERR_PTR<dentry>(create_error);
	}
	return d;
}

// The last component of the name: none when the walk now stands on the
// result, a link body to continue with, or an error.
[[nodiscard]] const char* open_last_component(walk_state* ws, file* f, const open_plan* plan)
{
	u32 open_flags = static_cast<u32>(plan->op_flags);
	ws->ws_flags |= static_cast<u32>(plan->op_intent);
	if (ws->ws_last_type != LAST_NORM)
		return walk_one_component(ws, STEP_TRAILING);

	dentry* d = nullptr;
	if (!(open_flags & O_CREAT)) {
		if (walk_trailing_slash(ws))
			ws->ws_flags |= LK_FOLLOW | LK_DIRECTORY;
		d = lookup_cached_child(ws);
		if (IS_ERR(d))
			return ERR_CAST<const char>(d);
	} else {
		if (walk_trailing_slash(ws))
			return ERR_PTR<const char>(-EISDIR);
		if (!(open_flags & O_EXCL)) {
			d = lookup_cached_child(ws);
			if (IS_ERR(d))
				return ERR_CAST<const char>(d);
			if (d && d_is_negative(d)) {
				dput(d);
				d = nullptr;
			}
		}
	}

	if (!d) {
		bool got_write = false;
		if (open_flags & OPEN_WANTS_WRITE)
			got_write = mnt_want_write(ws->ws_path.p_mount) == 0;
		inode* dir = ws->ws_inode;
		if (open_flags & O_CREAT)
			inode_lock(dir);
		else
			inode_lock_shared(dir);
		d = open_lookup_create(ws, f, plan, got_write);
		if (open_flags & O_CREAT)
			inode_unlock(dir);
		else
			inode_unlock_shared(dir);
		if (got_write)
			mnt_drop_write(ws->ws_path.p_mount);
		if (IS_ERR(d))
			return ERR_CAST<const char>(d);
		if (f->f_open_mode & (FM_OPENED | FM_CREATED)) {
			dput(ws->ws_path.p_dentry);
			ws->ws_path.p_dentry = d;
			ws->ws_inode = d_inode(d);
			return nullptr;
		}
	}

	if (ws->ws_depth)
		walk_pop_link(ws);
	const char* res = walk_step_into(ws, STEP_TRAILING, d);
	if (res && !IS_ERR(res))
		ws->ws_flags &= ~(LK_OPEN | LK_CREATE | LK_EXCL);
	return res;
}

// The checks, open and truncation of an existing or just created result
// at p (walk_flags: the walk's lookup flags; ws, when the walk has one, for
// the sticky-directory rule of creating opens).
[[nodiscard]] int open_result(const path* p, u32 walk_flags, walk_state* ws, file* f, const open_plan* plan)
{
	u32 open_flags = static_cast<u32>(plan->op_flags);
	mount_idmap* idmap = mount_idmap_of(p->p_mount);
	dentry* d = p->p_dentry;
	if (open_flags & O_CREAT) {
		if ((open_flags & O_EXCL) && !(f->f_open_mode & FM_CREATED))
			return -EEXIST;
		if (d_is_dir(d))
			return -EISDIR;
		int err = sticky_create_check(idmap, ws, d_inode(d));
		if (err)
			return err;
	}
	if ((walk_flags & LK_DIRECTORY) && !d_can_lookup(d))
		return -ENOTDIR;

	int access = plan->op_access;
	bool truncate = false;
	if (f->f_open_mode & FM_CREATED) {
		open_flags &= ~O_TRUNC;
		access = 0;
	} else if (d_is_reg(d) && (open_flags & O_TRUNC)) {
		int err = mnt_want_write(p->p_mount);
		if (err)
			return err;
		truncate = true;
	}
	int err = may_open_inode(idmap, p, access, open_flags);
	if (!err && !(f->f_open_mode & FM_OPENED))
		err = file_open_on_path(p, f);
	if (!err && truncate) {
		inode* ino = d_inode(d);
		err = inode_get_write_access(ino);
		if (!err) {
			err = dentry_truncate(idmap, d, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, f);
			inode_put_write_access(ino);
		}
	}
	if (WARN_ON_ONCE(err > 0))
		err = -EINVAL;
	if (truncate)
		mnt_drop_write(p->p_mount);
	return err;
}

[[nodiscard]] int open_finish(walk_state* ws, file* f, const open_plan* plan)
{
	if (!(f->f_open_mode & (FM_OPENED | FM_CREATED))) {
		int err = walk_complete(ws);
		if (err)
			return err;
	}
	return open_result(&ws->ws_path, ws->ws_flags, ws, f, plan);
}

// An open that creates nothing, of a name the lock-free pass resolves
// whole: ECHILD when it does not, and the open goes the long way.
[[nodiscard]] int open_lockfree(int dfd, path_name* name, const open_plan* plan, const path* root, file* f)
{
	if (plan->op_flags & (O_CREAT | OPEN_TMPFILE_BIT | OPEN_PATH))
		return -ECHILD;
	u32 flags = static_cast<u32>(plan->op_lookup);
	path p;
	int err = walk_lookup_lockfree(dfd, name, flags, &p, root);
	if (err)
		return err;
	err = open_result(&p, flags, nullptr, f, plan);
	path_put(&p);
	return err;
}

[[nodiscard]] int open_walk_tmpfile(walk_state* ws, const open_plan* plan, file* f)
{
	path dir;
	int err = walk_path_lookup(ws, static_cast<u32>(plan->op_lookup) | LK_DIRECTORY, &dir);
	if (err)
		return err;
	err = mnt_want_write(dir.p_mount);
	if (!err) {
		err = open_tmpfile_in(mount_idmap_of(dir.p_mount), &dir, f, plan->op_mode);
		mnt_drop_write(dir.p_mount);
	}
	path_put(&dir);
	return err;
}

[[nodiscard]] int open_walk_path_only(walk_state* ws, const open_plan* plan, file* f)
{
	path p;
	int err = walk_path_lookup(ws, static_cast<u32>(plan->op_lookup), &p);
	if (err)
		return err;
	err = file_open_on_path(&p, f);
	path_put(&p);
	return err;
}

// The open with the walk in reference mode.
[[nodiscard]] int open_walk_long(walk_state* ws, const open_plan* plan, u32 flags, file* f)
{
	if (plan->op_flags & OPEN_TMPFILE_BIT)
		return open_walk_tmpfile(ws, plan, f);
	if (plan->op_flags & OPEN_PATH)
		return open_walk_path_only(ws, plan, f);
	const char* s = walk_start(ws, flags);
	int err = IS_ERR(s) ? static_cast<int>(PTR_ERR(s)) : 0;
	while (!err) {
		err = walk_components(s, ws);
		if (err)
			break;
		s = open_last_component(ws, f, plan);
		if (IS_ERR(s))
			err = static_cast<int>(PTR_ERR(s));
		else if (!s)
			break;
	}
	if (!err)
		err = open_finish(ws, f, plan);
	walk_terminate(ws);
	return err;
}

[[nodiscard]] file* open_walk(walk_state* ws, const open_plan* plan, u32 flags)
{
	file* f = file_alloc_empty(static_cast<u32>(plan->op_flags), current_cred());
	if (IS_ERR(f))
		return f;
	// The lock-free pass answers for good unless it asks for the long way
	// (ECHILD), which it does before touching the file.
	int err = -ECHILD;
	if (!(flags & LK_REVAL))
		err = open_lockfree(ws->ws_dfd, ws->ws_name, plan,
				    (ws->ws_state & WS_ROOT_PRESET) ? &ws->ws_root : nullptr, f);
	if (err == -ECHILD)
		err = open_walk_long(ws, plan, flags, f);
	if (!err && !(f->f_open_mode & FM_OPENED)) {
		WARN_ON_ONCE(1);
		err = -EINVAL;
	}
	if (!err)
		return f;
	fput(f);
	if (err == -EOPENSTALE)
		err = -ESTALE;
	return ERR_PTR<file>(err);
}

[[nodiscard]] file* open_attempts(int dfd, path_name* name, const open_plan* plan, const path* root)
{
	u32 flags = static_cast<u32>(plan->op_lookup);
	walk_state ws;
	walk_init(&ws, dfd, name, root);
	file* f = open_walk(&ws, plan, flags);
	if (f == ERR_PTR<file>(-ESTALE)) {
		walk_exit(&ws);
		walk_init(&ws, dfd, name, root);
		f = open_walk(&ws, plan, flags | LK_REVAL);
	}
	walk_exit(&ws);
	return f;
}

} // namespace

int may_open_inode(mount_idmap* idmap, const path* p, int mask, u32 flags)
{
	dentry* d = p->p_dentry;
	if (d_is_negative(d))
		return -ENOENT;
	inode* ino = d_inode(d);
	umode_t mode = ino->mode;
	switch (mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (mask & MAY_WRITE)
			return -EISDIR;
		if (mask & MAY_EXEC)
			return -EACCES;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_device(p))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		if (mask & MAY_EXEC)
			return -EACCES;
		flags &= ~O_TRUNC;
		break;
	case S_IFREG:
		if ((mask & MAY_EXEC) && path_is_noexec(p))
			return -EACCES;
		break;
	default:
		break;
	}
	int err = inode_permission(idmap, ino, mask | MAY_OPEN);
	if (err)
		return err;
	if (ino->flags & S_APPEND) {
		if ((flags & O_ACCMODE) != O_RDONLY && !(flags & O_APPEND))
			return -EPERM;
		if (flags & O_TRUNC)
			return -EPERM;
	}
	if ((flags & OPEN_NOATIME) && !inode_owner_or_capable(idmap, ino))
		return -EPERM;
	return 0;
}

bool may_open_device(const path* p)
{
	return !(p->p_mount->mv_flags & MNT_NODEV) && !(p->p_mount->mv_sb->internal_flags & SB_I_NODEV);
}

int open_tmpfile_in(mount_idmap* idmap, const path* parent, file* f, u16 mode)
{
	inode* dir = d_inode(parent->p_dentry);
	if (!fs_ids_mapped(nullptr, idmap))
		return -EOVERFLOW;
	int err = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
	if (err)
		return err;
	if (!dir->ops->tmpfile)
		return -EOPNOTSUPP;
	dentry* child = d_alloc(parent->p_dentry, &slash_name);
	if (!child)
		return -ENOMEM;
	f->f_location = {parent->p_mount, child};
	mode = mode_prepare(idmap, dir, mode, mode, mode);
	// Opening strips O_EXCL from the file's flags: keep what was asked.
	bool exclusive = f->f_open_flags & O_EXCL;
	err = dir->ops->tmpfile(idmap, dir, f, mode);
	dput(child);
	if (err)
		return err;
	err = may_open_inode(idmap, &f->f_location, 0, f->f_open_flags);
	if (err)
		return err;
	if (!exclusive) {
		inode* ino = file_inode(f);
		spin_lock(&ino->lock);
		ino->state |= I_LINKABLE;
		spin_unlock(&ino->lock);
	}
	return 0;
}

file* kernel_tmpfile_open(mount_idmap* idmap, const path* parent, u16 mode, u32 open_flags, const cred* c)
{
	file* f = file_alloc_empty_unaccounted(open_flags, c);
	if (IS_ERR(f))
		return f;
	int err = open_tmpfile_in(idmap, parent, f, mode);
	if (err) {
		fput(f);
		return ERR_PTR<file>(err);
	}
	return f;
}

file* open_by_name(int dfd, path_name* name, const open_plan* plan)
{
	if (IS_ERR(name))
		return ERR_CAST<file>(name);
	return open_attempts(dfd, name, plan, nullptr);
}

file* open_by_name_from_root(const path* root, const char* kname, const open_plan* plan)
{
	if (d_is_symlink(root->p_dentry) && (plan->op_intent & LK_OPEN))
		return ERR_PTR<file>(-ELOOP);
	path_name* name = getname_kernel(kname);
	if (IS_ERR(name))
		return ERR_CAST<file>(name);
	file* f = open_attempts(-1, name, plan, root);
	putname(name);
	return f;
}

} // namespace tarvo
