// The path walk: a name to a (mount, dentry) pair, one component at a time.
//
// A walk first tries the lock-free pass (namei_lockfree.cpp), which takes
// no references on the way and covers the plain cached case; when it
// cannot finish, the walk below runs in reference mode: each step holds a
// reference on the position it stands on, so nothing it looks at can be
// freed under it, and a slow lookup takes the directory's inode lock shared. The walk's
// references are listed in walk_state; walk_terminate drops whatever is
// left on every exit path.
//
// Symbolic links push an entry (the link's path and the rest of the name
// that contained it) and the walk continues with the link's body; at most
// MAX_WALK_LINKS links are followed per walk. The link stack starts with
// two entries on the walker's stack and grows to MAX_WALK_LINKS.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/fs_struct.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/wait.h>

#include "namei_internal.h"

namespace tarvo {

namespace {

[[nodiscard]] bool path_set(const path* p) { return p->p_mount != nullptr; }

void path_clear(path* p) { *p = {}; }

// Moves the walk onto p (whose references the caller hands over).
void walk_move_to(walk_state* ws, const path* p)
{
	if (path_set(&ws->ws_path))
		path_put(&ws->ws_path);
	ws->ws_path = *p;
	ws->ws_inode = d_inode(p->p_dentry);
}

// Before the root file system is mounted a task has no root to walk from.
[[nodiscard]] int walk_set_root(walk_state* ws)
{
	fs_get_root(current_fs(), &ws->ws_root);
	if (!path_set(&ws->ws_root))
		return -ENOENT;
	ws->ws_state |= WS_ROOT_GRABBED;
	return 0;
}

[[nodiscard]] int walk_jump_root(walk_state* ws)
{
	if (ws->ws_flags & LK_BENEATH)
		return -EXDEV;
	if (!path_set(&ws->ws_root)) {
		// Scoped walks start with their root set.
		if (WARN_ON_ONCE(ws->ws_flags & LK_SCOPED))
			return -ENOTRECOVERABLE;
		int err = walk_set_root(ws);
		if (err)
			return err;
	}
	if ((ws->ws_flags & LK_NO_XDEV) && path_set(&ws->ws_path) &&
	    ws->ws_path.p_mount != ws->ws_root.p_mount)
		return -EXDEV;
	path_get(&ws->ws_root);
	walk_move_to(ws, &ws->ws_root);
	ws->ws_state |= WS_JUMPED;
	return 0;
}

[[nodiscard]] mount_idmap* walk_idmap(const walk_state* ws) { return mount_idmap_of(ws->ws_path.p_mount); }

[[nodiscard]] int walk_may_lookup(walk_state* ws)
{
	return inode_permission(walk_idmap(ws), ws->ws_inode, MAY_EXEC);
}

[[nodiscard]] int revalidate(dentry* d, u32 flags)
{
	if (!(READ_ONCE(d->d_state_flags) & DN_REVALIDATE_OP))
		return 1;
	return d->d_op_table->revalidate(d, flags);
}

[[nodiscard]] bool walk_seq_moved(const walk_state* ws)
{
	return read_seqcount_retry(&mount_seqlock.seq, ws->ws_mount_seq) ||
	       read_seqcount_retry(&rename_lock.seq, ws->ws_rename_seq);
}

// Crosses whatever is mounted on p (counted; its mount is counted only
// when it differs from the walk's).
[[nodiscard]] int walk_traverse_mounts(walk_state* ws, path* p, bool* jumped)
{
	*jumped = false;
	for (;;) {
		u32 flags = READ_ONCE(p->p_dentry->d_state_flags);
		if (flags & DN_MANAGE_TRANSIT) {
			if (ws->ws_flags & LK_NO_XDEV)
				return -EXDEV;
			int ret = p->p_dentry->d_op_table->manage(p, false);
			if (ret == -EISDIR)
				return 0;
			if (ret < 0)
				return ret;
			flags = READ_ONCE(p->p_dentry->d_state_flags);
		}
		if (!(flags & DN_MOUNTED))
			break;
		mount_view* child = mount_lookup_child_counted(p);
		if (!child)
			break;
		dput(p->p_dentry);
		if (p->p_mount != ws->ws_path.p_mount)
			mntput(p->p_mount);
		p->p_mount = child;
		p->p_dentry = dentry_get(child->mv_root);
		*jumped = true;
	}
	if (d_is_negative(p->p_dentry))
		return -ENOENT;
	return 0;
}

void drop_step(walk_state* ws, path* p)
{
	dput(p->p_dentry);
	if (p->p_mount != ws->ws_path.p_mount)
		mntput(p->p_mount);
}

[[nodiscard]] int walk_grow_stack(walk_state* ws)
{
	auto* stack = static_cast<walk_link*>(kmalloc(MAX_WALK_LINKS * sizeof(walk_link), GFP_KERNEL));
	if (!stack)
		return -ENOMEM;
	for (u32 i = 0; i < WALK_INLINE_LINKS; i++)
		stack[i] = ws->ws_inline_stack[i];
	ws->ws_stack = stack;
	return 0;
}

void run_release(link_release* r)
{
	if (r->fn) {
		link_release once = *r;
		*r = {};
		once.fn(once.arg);
	}
}

// Follows the symbolic link at p (counted, including its mount): the body
// to continue with, null when there is nothing left to walk, or an error.
[[nodiscard]] const char* walk_pick_link(walk_state* ws, u32 step_flags, path* link)
{
	if (link->p_mount == ws->ws_path.p_mount)
		mntget(link->p_mount);
	if (++ws->ws_total_links > MAX_WALK_LINKS) {
		path_put(link);
		return ERR_PTR<const char>(-ELOOP);
	}
	if (ws->ws_depth == WALK_INLINE_LINKS && ws->ws_stack == ws->ws_inline_stack) {
		int err = walk_grow_stack(ws);
		if (err) {
			path_put(link);
			return ERR_PTR<const char>(err);
		}
	}
	walk_link* entry = &ws->ws_stack[ws->ws_depth++];
	entry->wl_link = *link;
	entry->wl_release = {};

	inode* ino = d_inode(link->p_dentry);
	if (step_flags & STEP_TRAILING) {
		int err = walk_may_follow_link(ws, ino);
		if (err)
			return ERR_PTR<const char>(err);
	}
	if ((ws->ws_flags & LK_NO_SYMLINKS) || (link->p_mount->mv_flags & MNT_NOSYMFOLLOW))
		return ERR_PTR<const char>(-ELOOP);

	const char* body = ino->link;
	if (!body) {
		body = ino->ops->get_link(link->p_dentry, ino, &entry->wl_release);
		if (IS_ERR(body))
			return body;
		if (!body) {
			// The operation moved the walk itself.
			walk_pop_link(ws);
			return nullptr;
		}
	}
	if (*body == '/') {
		int err = walk_jump_root(ws);
		if (err)
			return ERR_PTR<const char>(err);
		while (*body == '/')
			body++;
	}
	if (*body)
		return body;
	walk_pop_link(ws);
	return nullptr;
}

// "..": to the parent, never above the root or out of a mount's tree.
[[nodiscard]] const char* walk_dots(walk_state* ws)
{
	if (!path_set(&ws->ws_root)) {
		int err = walk_set_root(ws);
		if (err)
			return ERR_PTR<const char>(err);
	}
	dentry* parent;
	if (path_equal(&ws->ws_path, &ws->ws_root)) {
		if (ws->ws_flags & LK_BENEATH)
			return ERR_PTR<const char>(-EXDEV);
		parent = dentry_get(ws->ws_path.p_dentry);
	} else {
		if (ws->ws_path.p_dentry == ws->ws_path.p_mount->mv_root) {
			// Climb to the mount point, through mounts stacked
			// on mount roots, stopping at the walk's root.
			spin_lock(&mount_seqlock.lock);
			path up = ws->ws_path;
			while (up.p_dentry == up.p_mount->mv_root && !path_equal(&up, &ws->ws_root)) {
				mount_entry* m = real_mount(up.p_mount);
				if (!mount_has_parent(m))
					break;
				up = {&m->me_parent->me_view, m->me_mountpoint};
			}
			path_get(&up);
			spin_unlock(&mount_seqlock.lock);
			if (up.p_mount != ws->ws_path.p_mount && (ws->ws_flags & LK_NO_XDEV)) {
				path_put(&up);
				return ERR_PTR<const char>(-EXDEV);
			}
			walk_move_to(ws, &up);
		}
		if (path_equal(&ws->ws_path, &ws->ws_root) || ws->ws_path.p_dentry == ws->ws_path.p_mount->mv_root) {
			parent = dentry_get(ws->ws_path.p_dentry);
		} else {
			parent = dget_parent(ws->ws_path.p_dentry);
			if (!walk_path_connected(ws->ws_path.p_mount, parent)) {
				dput(parent);
				return ERR_PTR<const char>(-ENOENT);
			}
		}
	}
	if ((ws->ws_flags & LK_SCOPED) && walk_seq_moved(ws)) {
		dput(parent);
		return ERR_PTR<const char>(-EAGAIN);
	}
	return walk_step_into(ws, STEP_NOFOLLOW, parent);
}

[[nodiscard]] const char* walk_last_component(walk_state* ws)
{
	if (walk_trailing_slash(ws))
		ws->ws_flags |= LK_FOLLOW | LK_DIRECTORY;
	return walk_one_component(ws, STEP_TRAILING);
}

// Steps onto whatever is mounted on the current position.
[[nodiscard]] int walk_step_down(walk_state* ws)
{
	const char* res = walk_step_into(ws, STEP_NOFOLLOW, dentry_get(ws->ws_path.p_dentry));
	return IS_ERR(res) ? static_cast<int>(PTR_ERR(res)) : 0;
}

} // namespace

bool walk_path_connected(const mount_view* m, const dentry* d)
{
	if (m->mv_root == m->mv_sb->root)
		return true;
	return is_subdir(d, m->mv_root);
}

u64 hash_component(const void* salt, const char* name)
{
	unsigned int len = 0;
	while (name[len] && name[len] != '/')
		len++;
	return hashlen_create(full_name_hash(salt, name, len), len);
}

void walk_init(walk_state* ws, int dfd, path_name* name, const path* root)
{
	task_struct* self = get_current();
	*ws = {};
	ws->ws_stack = ws->ws_inline_stack;
	ws->ws_name = name;
	ws->ws_dfd = dfd;
	ws->ws_dir_owner = INVALID_VFSID;
	if (root) {
		ws->ws_root = *root;
		ws->ws_state = WS_ROOT_PRESET;
		ws->ws_dfd = -1;
	}
	// A walk a file system makes while resolving a link of an outer one
	// counts toward the outer walk's link limit.
	ws->ws_outer = self->walk_in_progress;
	if (ws->ws_outer)
		ws->ws_total_links = ws->ws_outer->ws_total_links;
	self->walk_in_progress = ws;
}

void walk_exit(walk_state* ws)
{
	if (ws->ws_stack != ws->ws_inline_stack)
		kfree(ws->ws_stack);
	ws->ws_stack = ws->ws_inline_stack;
	task_struct* self = get_current();
	WARN_ON_ONCE(self->walk_in_progress != ws);
	self->walk_in_progress = ws->ws_outer;
	if (ws->ws_outer)
		ws->ws_outer->ws_total_links = ws->ws_total_links;
}

int walk_jump_to_link(path* target)
{
	walk_state* ws = get_current()->walk_in_progress;
	int err = 0;
	if (WARN_ON_ONCE(!ws))
		err = -EINVAL; // a link resolved outside any walk
	else if (ws->ws_flags & LK_NO_MAGICLINKS)
		err = -ELOOP;
	else if ((ws->ws_flags & LK_NO_XDEV) && ws->ws_path.p_mount != target->p_mount)
		err = -EXDEV;
	else if (ws->ws_flags & LK_SCOPED)
		err = -EXDEV;
	if (err) {
		path_put(target);
		return err;
	}
	walk_move_to(ws, target);
	ws->ws_state |= WS_JUMPED;
	return 0;
}

void walk_pop_link(walk_state* ws)
{
	walk_link* entry = &ws->ws_stack[--ws->ws_depth];
	run_release(&entry->wl_release);
	path_put(&entry->wl_link);
}

const char* walk_start(walk_state* ws, u32 flags)
{
	const char* s = ws->ws_name->pn_chars;
	// Every walk here runs in reference mode; a cached-only walk fails
	// wherever it would have to ask the file system.
	flags &= ~LK_LOCKFREE;
	ws->ws_flags = flags;
	ws->ws_state |= WS_JUMPED;
	ws->ws_mount_seq = read_seqcount_begin(&mount_seqlock.seq);
	ws->ws_rename_seq = read_seqcount_begin(&rename_lock.seq);

	if (ws->ws_state & WS_ROOT_PRESET) {
		if (*s && !d_can_lookup(ws->ws_root.p_dentry))
			return ERR_PTR<const char>(-ENOTDIR);
		path_get(&ws->ws_root);
		walk_move_to(ws, &ws->ws_root);
		return s;
	}
	path_clear(&ws->ws_root);

	if (*s == '/' && !(flags & LK_IN_ROOT)) {
		int err = walk_jump_root(ws);
		return err ? ERR_PTR<const char>(err) : s;
	}
	if (ws->ws_dfd == AT_FDCWD) {
		path pwd;
		fs_get_pwd(current_fs(), &pwd);
		if (!path_set(&pwd))
			return ERR_PTR<const char>(-ENOENT);
		walk_move_to(ws, &pwd);
	} else {
		fd_ref f = fd_get_raw(static_cast<unsigned int>(ws->ws_dfd));
		file* fp = fd_file(f);
		if (!fp)
			return ERR_PTR<const char>(-EBADF);
		int err = 0;
		if ((flags & LK_LINKAT_EMPTY) && fp->f_opener_cred != current_cred() &&
		    !capable(CAP_DAC_READ_SEARCH))
			err = -ENOENT;
		else if (*s && !d_can_lookup(fp->f_location.p_dentry))
			err = -ENOTDIR;
		if (!err) {
			path_get(&fp->f_location);
			walk_move_to(ws, &fp->f_location);
		}
		fd_put(f);
		if (err)
			return ERR_PTR<const char>(err);
	}
	if (flags & LK_SCOPED) {
		ws->ws_root = ws->ws_path;
		path_get(&ws->ws_root);
		ws->ws_state |= WS_ROOT_GRABBED;
	}
	return s;
}

dentry* lookup_cached_child(walk_state* ws)
{
	return lookup_cached_revalidated(&ws->ws_last, ws->ws_path.p_dentry, ws->ws_flags);
}

namespace {

// The slow lookup with the directory's inode lock held.
[[nodiscard]] dentry* lookup_slow_locked(const hashed_name* name, dentry* dir, u32 flags)
{
	inode* dir_inode = d_inode(dir);
	if (dir_inode->flags & S_DEAD)
		return ERR_PTR<dentry>(-ENOENT);
	for (;;) {
		waitqueue_head wq;
		init_waitqueue_head(&wq);
		dentry* d = d_alloc_parallel(dir, name, &wq);
		if (IS_ERR(d))
			return d;
		if (!d_in_lookup(d)) {
			int ret = revalidate(d, flags);
			if (ret > 0)
				return d;
			if (ret == 0)
				d_invalidate(d);
			dput(d);
			if (ret < 0)
				return ERR_PTR<dentry>(ret);
			continue;
		}
		dentry* other = dir_inode->ops->lookup(dir_inode, d, flags);
		dentry_lookup_done(d);
		if (other) {
			dput(d);
			return other;
		}
		return d;
	}
}

} // namespace

dentry* lookup_child_slow(const hashed_name* name, dentry* dir, u32 flags)
{
	inode* dir_inode = d_inode(dir);
	inode_lock_shared(dir_inode);
	dentry* d = lookup_slow_locked(name, dir, flags);
	inode_unlock_shared(dir_inode);
	return d;
}

const char* walk_step_into(walk_state* ws, u32 step_flags, dentry* d)
{
	path p = {ws->ws_path.p_mount, d};
	bool jumped;
	int err = walk_traverse_mounts(ws, &p, &jumped);
	if (!err && jumped && (ws->ws_flags & LK_NO_XDEV))
		err = -EXDEV;
	if (err) {
		drop_step(ws, &p);
		return ERR_PTR<const char>(err);
	}
	if (jumped)
		ws->ws_state |= WS_JUMPED;
	bool follow = d_is_symlink(p.p_dentry) && !(step_flags & STEP_NOFOLLOW) &&
		      (!(step_flags & STEP_TRAILING) || (ws->ws_flags & LK_FOLLOW));
	if (!follow) {
		if (p.p_mount == ws->ws_path.p_mount) {
			// Only the dentry changes: a get and put of the mount would
			// also clear its expiry mark.
			dput(ws->ws_path.p_dentry);
			ws->ws_path.p_dentry = p.p_dentry;
			ws->ws_inode = d_inode(p.p_dentry);
			return nullptr;
		}
		walk_move_to(ws, &p);
		return nullptr;
	}
	return walk_pick_link(ws, step_flags, &p);
}

const char* walk_one_component(walk_state* ws, u32 step_flags)
{
	if (ws->ws_last_type != LAST_NORM) {
		if (!(step_flags & STEP_MORE) && ws->ws_depth)
			walk_pop_link(ws);
		if (ws->ws_last_type == LAST_DOTDOT)
			return walk_dots(ws);
		return nullptr;
	}
	dentry* d = lookup_cached_child(ws);
	if (IS_ERR(d))
		return ERR_CAST<const char>(d);
	if (!d) {
		if (ws->ws_flags & LK_CACHED)
			return ERR_PTR<const char>(-EAGAIN);
		d = lookup_child_slow(&ws->ws_last, ws->ws_path.p_dentry, ws->ws_flags);
		if (IS_ERR(d))
			return ERR_CAST<const char>(d);
	}
	if (!(step_flags & STEP_MORE) && ws->ws_depth)
		walk_pop_link(ws);
	return walk_step_into(ws, step_flags, d);
}

int walk_components(const char* name, walk_state* ws)
{
	u32 depth = 0; // enclosing names waiting in ws_stack[].wl_rest
	ws->ws_last_type = LAST_ROOT;
	ws->ws_flags |= LK_PARENT;
	while (*name == '/')
		name++;
	if (!*name) {
		ws->ws_dir_mode = 0;
		return 0;
	}
	for (;;) {
		int err = walk_may_lookup(ws);
		if (err)
			return err;
		u64 hl = hash_component(ws->ws_path.p_dentry, name);
		ws->ws_last.hash_length = hl;
		ws->ws_last.chars = name;
		u32 len = hashlen_len(hl);
		if (len == 1 && name[0] == '.') {
			ws->ws_last_type = LAST_DOT;
		} else if (len == 2 && name[0] == '.' && name[1] == '.') {
			ws->ws_last_type = LAST_DOTDOT;
			ws->ws_state |= WS_JUMPED;
		} else {
			ws->ws_last_type = LAST_NORM;
			ws->ws_state &= ~WS_JUMPED;
			dentry* parent = ws->ws_path.p_dentry;
			if (READ_ONCE(parent->d_state_flags) & DN_HASH_OP) {
				err = parent->d_op_table->hash(parent, &ws->ws_last);
				if (err < 0)
					return err;
			}
		}
		name += len;
		while (*name == '/')
			name++;

		const char* link;
		if (!*name) {
			if (!depth) {
				ws->ws_dir_owner = make_vfsuid(walk_idmap(ws), nullptr, ws->ws_inode->uid);
				ws->ws_dir_mode = ws->ws_inode->mode;
				ws->ws_flags &= ~LK_PARENT;
				return 0;
			}
			// The last component of a nested link.
			name = ws->ws_stack[--depth].wl_rest;
			link = walk_one_component(ws, 0);
		} else {
			link = walk_one_component(ws, STEP_MORE);
		}
		if (link) {
			if (IS_ERR(link))
				return static_cast<int>(PTR_ERR(link));
			ws->ws_stack[depth++].wl_rest = name;
			name = link;
			continue;
		}
		if (!d_can_lookup(ws->ws_path.p_dentry))
			return -ENOTDIR;
	}
}

int walk_complete(walk_state* ws)
{
	if ((ws->ws_flags & LK_SCOPED) && !path_is_under(&ws->ws_path, &ws->ws_root))
		return -EXDEV;
	dentry* d = ws->ws_path.p_dentry;
	if (!(ws->ws_state & WS_JUMPED) || !(READ_ONCE(d->d_state_flags) & DN_WEAK_REVALIDATE_OP))
		return 0;
	int ret = d->d_op_table->weak_revalidate(d, ws->ws_flags);
	if (ret > 0)
		return 0;
	return ret == 0 ? -ESTALE : ret;
}

void walk_terminate(walk_state* ws)
{
	while (ws->ws_depth)
		walk_pop_link(ws);
	if (path_set(&ws->ws_path))
		path_put(&ws->ws_path);
	path_clear(&ws->ws_path);
	if (ws->ws_state & WS_ROOT_GRABBED) {
		path_put(&ws->ws_root);
		path_clear(&ws->ws_root);
		ws->ws_state &= ~WS_ROOT_GRABBED;
	}
}

int walk_path_lookup(walk_state* ws, u32 flags, path* result)
{
	const char* s = walk_start(ws, flags);
	int err = IS_ERR(s) ? static_cast<int>(PTR_ERR(s)) : 0;
	if (!err && (flags & LK_DOWN))
		err = walk_step_down(ws);
	while (!err) {
		err = walk_components(s, ws);
		if (err)
			break;
		s = walk_last_component(ws);
		if (IS_ERR(s))
			err = static_cast<int>(PTR_ERR(s));
		if (!s)
			break;
	}
	if (!err && (flags & LK_MOUNTPOINT)) {
		err = walk_step_down(ws);
		ws->ws_state &= ~WS_JUMPED;
	}
	if (!err)
		err = walk_complete(ws);
	if (!err && (ws->ws_flags & LK_DIRECTORY) && !d_can_lookup(ws->ws_path.p_dentry))
		err = -ENOTDIR;
	if (!err) {
		*result = ws->ws_path;
		path_clear(&ws->ws_path);
	}
	walk_terminate(ws);
	return err;
}

namespace {

[[nodiscard]] int walk_parent_lookup(walk_state* ws, u32 flags, path* parent)
{
	const char* s = walk_start(ws, flags);
	int err = IS_ERR(s) ? static_cast<int>(PTR_ERR(s)) : walk_components(s, ws);
	if (!err)
		err = walk_complete(ws);
	if (!err) {
		*parent = ws->ws_path;
		path_clear(&ws->ws_path);
	}
	walk_terminate(ws);
	return err;
}

} // namespace

int walk_lookup_name(int dfd, path_name* name, u32 flags, path* result, const path* root)
{
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	if (walk_lookup_lockfree(dfd, name, flags, result, root) == 0)
		return 0;
	walk_state ws;
	walk_init(&ws, dfd, name, root);
	int err = walk_path_lookup(&ws, flags, result);
	if (err == -ESTALE) {
		walk_exit(&ws);
		walk_init(&ws, dfd, name, root);
		err = walk_path_lookup(&ws, flags | LK_REVAL, result);
	}
	walk_exit(&ws);
	return err;
}

int walk_lookup_parent(int dfd, path_name* name, u32 flags, path* parent, hashed_name* last, int* last_type,
		       const path* root)
{
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	if (walk_parent_lockfree(dfd, name, flags, parent, last, last_type, root) == 0)
		return 0;
	walk_state ws;
	walk_init(&ws, dfd, name, root);
	int err = walk_parent_lookup(&ws, flags, parent);
	if (err == -ESTALE) {
		walk_exit(&ws);
		walk_init(&ws, dfd, name, root);
		err = walk_parent_lookup(&ws, flags | LK_REVAL, parent);
	}
	if (!err) {
		*last = ws.ws_last;
		*last_type = ws.ws_last_type;
	}
	walk_exit(&ws);
	return err;
}

int kern_path(const char* kname, u32 flags, path* result)
{
	path_name* name = getname_kernel(kname);
	int err = walk_lookup_name(AT_FDCWD, name, flags, result, nullptr);
	putname(name);
	return err;
}

int vfs_path_lookup(dentry* d, mount_view* m, const char* kname, u32 flags, path* result)
{
	path root = {m, d};
	path_name* name = getname_kernel(kname);
	int err = walk_lookup_name(AT_FDCWD, name, flags, result, &root);
	putname(name);
	return err;
}

int user_path_at(int dfd, const char* uname, u32 flags, path* result)
{
	path_name* name = name_copy_from_user(uname, flags);
	int err = walk_lookup_name(dfd, name, flags, result, nullptr);
	putname(name);
	return err;
}

int vfs_path_parent_lookup(path_name* name, u32 flags, path* parent, hashed_name* last, const path* root)
{
	int type;
	int err = walk_lookup_parent(AT_FDCWD, name, flags, parent, last, &type, root);
	if (err)
		return err;
	if (type != LAST_NORM) {
		path_put(parent);
		return -EINVAL;
	}
	return 0;
}

int follow_up(path* p)
{
	spin_lock(&mount_seqlock.lock);
	mount_entry* m = real_mount(p->p_mount);
	if (!mount_has_parent(m)) {
		spin_unlock(&mount_seqlock.lock);
		return 0;
	}
	path up = {mntget(&m->me_parent->me_view), dentry_get(m->me_mountpoint)};
	spin_unlock(&mount_seqlock.lock);
	path_put(p);
	*p = up;
	return 1;
}

int follow_down_one(path* p)
{
	mount_view* child = mount_lookup_child_counted(p);
	if (!child)
		return 0;
	path_put(p);
	*p = {child, dentry_get(child->mv_root)};
	return 1;
}

int follow_down(path* p, u32 flags)
{
	for (;;) {
		u32 dflags = READ_ONCE(p->p_dentry->d_state_flags);
		if (dflags & DN_MANAGE_TRANSIT) {
			int ret = p->p_dentry->d_op_table->manage(p, false);
			if (ret < 0)
				return ret == -EISDIR ? 0 : ret;
		}
		if (!(dflags & DN_MOUNTED) || !follow_down_one(p))
			return 0;
	}
}

} // namespace tarvo
