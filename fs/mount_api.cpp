// The descriptor-based mount calls: open_tree opens a mount or a detached
// copy of it, fsmount turns a created file-system context into a detached
// mount, move_mount attaches or moves mounts (or copies peer-group
// membership), mount_setattr changes flags and propagation of a mount or a
// subtree. A detached tree lives in an anonymous namespace, reached through
// a path-only file marked FM_NEED_UNMOUNT; the last close of that file
// dissolves the tree unless it was attached meanwhile.
#include "mount_internal.h"

#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/fsconfig.h>
#include <tarvo/fs_struct.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace tarvo {

namespace {

constexpr unsigned int OPEN_TREE_CLONE = 0x1, AT_SYMLINK_NOFOLLOW_FLAG = 0x100, AT_NO_AUTOMOUNT_FLAG = 0x800,
		       AT_EMPTY_PATH_FLAG = 0x1000, AT_RECURSIVE = 0x8000, OPEN_TREE_CLOEXEC = 0x80000;
constexpr unsigned int MOVE_MOUNT_F_SYMLINKS = 0x1, MOVE_MOUNT_F_AUTOMOUNTS = 0x2, MOVE_MOUNT_F_EMPTY_PATH = 0x4,
		       MOVE_MOUNT_T_SYMLINKS = 0x10, MOVE_MOUNT_T_AUTOMOUNTS = 0x20, MOVE_MOUNT_T_EMPTY_PATH = 0x40,
		       MOVE_MOUNT_SET_GROUP = 0x100, MOVE_MOUNT_BENEATH = 0x200, MOVE_MOUNT_ALL = 0x377;
constexpr unsigned int FSMOUNT_CLOEXEC = 0x1;
constexpr u64 MOUNT_ATTR_RDONLY = 0x1, MOUNT_ATTR_NOSUID = 0x2, MOUNT_ATTR_NODEV = 0x4, MOUNT_ATTR_NOEXEC = 0x8,
	      MOUNT_ATTR_ATIME = 0x70, MOUNT_ATTR_RELATIME = 0x0, MOUNT_ATTR_NOATIME = 0x10,
	      MOUNT_ATTR_STRICTATIME = 0x20, MOUNT_ATTR_NODIRATIME = 0x80, MOUNT_ATTR_IDMAP = 0x100000,
	      MOUNT_ATTR_NOSYMFOLLOW = 0x200000;
constexpr u64 MOUNT_ATTR_ALL = 0x3000ff;
constexpr size_t MOUNT_ATTR_SIZE_VER0 = 32, MOUNT_ATTR_SIZE_MAX = 4096;

struct mount_attr_record {
	u64 sa_set;
	u64 sa_clear;
	u64 sa_propagation;
	u64 sa_userns_fd;
};

bool may_mount() { return capable(CAP_SYS_ADMIN); }

// The lookup flags of open_tree and mount_setattr.
u32 tree_lookup_flags(unsigned int flags)
{
	u32 lookup = LK_FOLLOW | LK_AUTOMOUNT;
	if (flags & AT_NO_AUTOMOUNT_FLAG)
		lookup &= ~LK_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW_FLAG)
		lookup &= ~LK_FOLLOW;
	if (flags & AT_EMPTY_PATH_FLAG)
		lookup |= LK_EMPTY;
	return lookup;
}

bool is_anonymous_ns(const mount_ns* ns) { return ns && ns != MNT_NS_INTERNAL && ns->mns_id == 0; }

// Makes m (with its tree) the root of a new anonymous namespace, which
// holds one more reference on it.
int anon_ns_adopt(mount_entry* m)
{
	mount_ns* ns = mount_ns_alloc(true);
	if (IS_ERR(ns))
		return int(PTR_ERR(ns));
	mount_hash_lock();
	for (mount_entry* q = m; q; q = mount_next_in_tree(q, m)) {
		mount_ns_add(ns, q);
		ns->mns_count++;
	}
	ns->mns_root = m;
	mount_hash_unlock();
	mntget(&m->me_view);
	return 0;
}

// A path-only file on p marked to dissolve the detached tree it holds.
file* open_detached(const path* p, const cred* c)
{
	file* f = dentry_open(p, OPEN_PATH, c);
	if (IS_ERR(f)) {
		mount_dissolve_detached(p->p_mount);
		return f;
	}
	f->f_open_mode |= FM_NEED_UNMOUNT;
	return f;
}

long open_tree_user(int dfd, const char* uname, unsigned int flags)
{
	if (flags & ~(OPEN_TREE_CLONE | AT_SYMLINK_NOFOLLOW_FLAG | AT_NO_AUTOMOUNT_FLAG | AT_EMPTY_PATH_FLAG |
		      AT_RECURSIVE | OPEN_TREE_CLOEXEC))
		return -EINVAL;
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	bool clone = flags & OPEN_TREE_CLONE;
	if (clone && !may_mount())
		return -EPERM;
	int fd = get_unused_fd_flags((flags & OPEN_TREE_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0)
		return fd;
	path p;
	int err = user_path_at(dfd, uname, tree_lookup_flags(flags), &p);
	if (err) {
		put_unused_fd(unsigned(fd));
		return err;
	}
	file* f;
	if (!clone) {
		f = dentry_open(&p, OPEN_PATH, current_cred());
	} else {
		mount_tree_lock();
		mount_entry* copy = mount_bind_copy(&p, flags & AT_RECURSIVE);
		err = IS_ERR(copy) ? int(PTR_ERR(copy)) : anon_ns_adopt(copy);
		if (err && !IS_ERR(copy)) {
			mount_hash_lock();
			mount_umount_tree(copy, UMOUNT_SYNC);
			mount_hash_unlock();
		}
		mount_tree_unlock();
		if (err) {
			path_put(&p);
			put_unused_fd(unsigned(fd));
			return err;
		}
		mntput(p.p_mount);
		p.p_mount = &copy->me_view; // the copy's creation reference
		f = open_detached(&p, current_cred());
	}
	path_put(&p);
	if (IS_ERR(f)) {
		put_unused_fd(unsigned(fd));
		return PTR_ERR(f);
	}
	fd_install(unsigned(fd), f);
	return fd;
}

// Under the tree lock: each mount must be mounted and the caller may
// administer its namespace.
int set_group_check(mount_entry* m)
{
	if (!mount_is_mounted(&m->me_view))
		return -EINVAL;
	return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

// to joins from's peer group, or becomes a slave of from's master.
int mount_set_group(const path* from, const path* to)
{
	mount_entry* src = real_mount(from->p_mount);
	mount_entry* dst = real_mount(to->p_mount);
	mount_tree_lock();
	int err = set_group_check(src);
	if (!err)
		err = set_group_check(dst);
	if (!err) {
		err = -EINVAL;
		if (from->p_dentry != src->me_view.mv_root || to->p_dentry != dst->me_view.mv_root)
			goto out;
		if (src->me_view.mv_sb != dst->me_view.mv_sb)
			goto out;
		if (!is_subdir(dst->me_view.mv_root, src->me_view.mv_root))
			goto out;
		if (mount_has_locked_children(src, dst->me_view.mv_root))
			goto out;
		if ((dst->me_view.mv_flags & MNT_SHARED) || dst->me_master)
			goto out;
		bool src_shared = src->me_view.mv_flags & MNT_SHARED;
		if (!src_shared && !src->me_master)
			goto out;
		if (src->me_master) {
			list_add(&dst->me_slave_link, &src->me_slave_link);
			dst->me_master = src->me_master;
		}
		if (src_shared) {
			dst->me_group_id = src->me_group_id;
			list_add(&dst->me_peers, &src->me_peers);
			mount_hash_lock();
			dst->me_view.mv_flags |= MNT_SHARED;
			mount_hash_unlock();
		}
		err = 0;
	}
out:
	mount_tree_unlock();
	return err;
}

int move_mount_paths(const path* from, path* to, bool beneath)
{
	path root;
	fs_get_root(current_fs(), &root);
	int err = mount_move(from, to, beneath, root.p_mount);
	path_put(&root);
	return err;
}

long move_mount_user(int from_dfd, const char* from_name, int to_dfd, const char* to_name, unsigned int flags)
{
	if (!may_mount())
		return -EPERM;
	if (flags & ~MOVE_MOUNT_ALL)
		return -EINVAL;
	if ((flags & (MOVE_MOUNT_SET_GROUP | MOVE_MOUNT_BENEATH)) == (MOVE_MOUNT_SET_GROUP | MOVE_MOUNT_BENEATH))
		return -EINVAL;
	u32 from_lookup = ((flags & MOVE_MOUNT_F_SYMLINKS) ? LK_FOLLOW : 0) |
			  ((flags & MOVE_MOUNT_F_AUTOMOUNTS) ? LK_AUTOMOUNT : 0) |
			  ((flags & MOVE_MOUNT_F_EMPTY_PATH) ? LK_EMPTY : 0);
	u32 to_lookup = ((flags & MOVE_MOUNT_T_SYMLINKS) ? LK_FOLLOW : 0) |
			((flags & MOVE_MOUNT_T_AUTOMOUNTS) ? LK_AUTOMOUNT : 0) |
			((flags & MOVE_MOUNT_T_EMPTY_PATH) ? LK_EMPTY : 0);
	path from, to;
	if (int err = user_path_at(from_dfd, from_name, from_lookup, &from))
		return err;
	int err = user_path_at(to_dfd, to_name, to_lookup, &to);
	if (!err) {
		if (flags & MOVE_MOUNT_SET_GROUP)
			err = mount_set_group(&from, &to);
		else
			err = move_mount_paths(&from, &to, flags & MOVE_MOUNT_BENEATH);
		path_put(&to);
	}
	path_put(&from);
	return err;
}

// The atime field (validated by the caller) as mount flags.
int atime_flags(u64 attr)
{
	switch (attr & MOUNT_ATTR_ATIME) {
	case MOUNT_ATTR_RELATIME:
		return MNT_RELATIME;
	case MOUNT_ATTR_NOATIME:
		return MNT_NOATIME;
	default:
		return 0;
	}
}

bool atime_field_valid(u64 attr)
{
	u64 field = attr & MOUNT_ATTR_ATIME;
	return field == MOUNT_ATTR_RELATIME || field == MOUNT_ATTR_NOATIME || field == MOUNT_ATTR_STRICTATIME;
}

long fsmount_user(int fs_fd, unsigned int flags, u64 attr)
{
	if (!may_mount())
		return -EPERM;
	if (flags & ~FSMOUNT_CLOEXEC)
		return -EINVAL;
	if ((attr & ~(MOUNT_ATTR_ALL & ~MOUNT_ATTR_IDMAP)) || !atime_field_valid(attr))
		return -EINVAL;
	int mnt_flags = mount_attr_to_flags(attr) | atime_flags(attr);
	fd_ref ref = fdget(unsigned(fs_fd));
	if (!fd_file(ref))
		return -EBADF;
	fs_context* fc = fscontext_of(fd_file(ref));
	if (!fc) {
		fd_put(ref);
		return -EINVAL;
	}
	long ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret) {
		fd_put(ref);
		return ret;
	}
	file* f = nullptr;
	path p = {};
	mount_view* v;
	ret = -EINVAL;
	if (!fc->root)
		goto out_unlock;
	ret = -EBUSY;
	if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
		goto out_unlock;
	if (fc->requested_flags & SB_MANDLOCK)
		mount_warn_mandatory_locking();
	v = vfs_create_mount(fc);
	if (IS_ERR(v)) {
		ret = PTR_ERR(v);
		goto out_unlock;
	}
	if (v->mv_sb->flags & SB_NOUSER) {
		mntput(v);
		ret = -EINVAL;
		goto out_unlock;
	}
	v->mv_flags = mnt_flags;
	p = {v, dentry_get(v->mv_root)};
	context_reset_after_reconfigure(fc);
	ret = anon_ns_adopt(real_mount(v));
	if (ret)
		goto out_path;
	f = open_detached(&p, fc->cred_ref);
	if (IS_ERR(f)) {
		ret = PTR_ERR(f);
		goto out_path;
	}
	ret = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
	if (ret < 0)
		fput(f);
	else
		fd_install(unsigned(ret), f);
out_path:
	path_put(&p);
out_unlock:
	mutex_unlock(&fc->uapi_mutex);
	fd_put(ref);
	return ret;
}

// The prepared change of one mount_setattr call.
struct attr_change {
	int set;
	int clear;
	int propagation;
	bool recurse;
};

int attr_change_from_record(const mount_attr_record* a, unsigned int flags, attr_change* kc)
{
	if ((a->sa_propagation & ~u64(MS_PROPAGATION_TYPES)) || (a->sa_propagation & (a->sa_propagation - 1)))
		return -EINVAL;
	if ((a->sa_set | a->sa_clear) & ~MOUNT_ATTR_ALL)
		return -EINVAL;
	kc->propagation = int(a->sa_propagation);
	kc->recurse = flags & AT_RECURSIVE;
	kc->set = mount_attr_to_flags(a->sa_set);
	kc->clear = mount_attr_to_flags(a->sa_clear);
	if (a->sa_clear & MOUNT_ATTR_ATIME) {
		if ((a->sa_clear & MOUNT_ATTR_ATIME) != MOUNT_ATTR_ATIME || !atime_field_valid(a->sa_set))
			return -EINVAL;
		kc->clear |= MNT_RELATIME | MNT_NOATIME;
		kc->set |= atime_flags(a->sa_set);
	} else if (a->sa_set & MOUNT_ATTR_ATIME) {
		return -EINVAL;
	}
	// ID mappings need a user namespace other than the initial one, and
	// this system has no other.
	if ((a->sa_set | a->sa_clear) & MOUNT_ATTR_IDMAP) {
		if ((a->sa_clear & MOUNT_ATTR_IDMAP) || a->sa_userns_fd > 0x7fffffff)
			return -EINVAL;
		fd_ref ref = fdget(unsigned(a->sa_userns_fd));
		if (!fd_file(ref))
			return -EBADF;
		fd_put(ref);
		return -EINVAL;
	}
	return 0;
}

int new_attr_flags(const mount_entry* m, const attr_change* kc)
{
	return (m->me_view.mv_flags & ~kc->clear) | kc->set;
}

// Prepares every selected mount (holding writers where the change makes it
// read-only), then commits all or, on failure, none.
int apply_attr_change(mount_entry* m, const attr_change* kc)
{
	int err = 0;
	mount_entry* failed = nullptr;
	for (mount_entry* q = m; q; q = kc->recurse ? mount_next_in_tree(q, m) : nullptr) {
		int flags = new_attr_flags(q, kc);
		if (mount_clears_locked_flags(q, flags))
			err = -EPERM;
		else if ((flags & MNT_READONLY) && !(q->me_view.mv_flags & MNT_READONLY))
			err = mount_hold_writers(q);
		if (err) {
			failed = q;
			break;
		}
	}
	for (mount_entry* q = m; q; q = kc->recurse ? mount_next_in_tree(q, m) : nullptr) {
		if (!err)
			q->me_view.mv_flags = new_attr_flags(q, kc) & ~MNT_WRITE_HOLD;
		else
			q->me_view.mv_flags &= ~MNT_WRITE_HOLD;
		if (!err && kc->propagation)
			prop_change_type(q, kc->propagation);
		if (q == failed)
			break;
	}
	if (!err)
		mount_ns_touch(m->me_ns);
	return err;
}

int mount_setattr_path(const path* p, const attr_change* kc)
{
	if (p->p_dentry != p->p_mount->mv_root)
		return -EINVAL;
	mount_entry* m = real_mount(p->p_mount);
	mount_tree_lock();
	int err = 0;
	if (kc->propagation == MS_SHARED)
		err = group_ids_invent(m, kc->recurse);
	if (!err) {
		mount_hash_lock();
		bool anon_root = !mount_has_parent(m) && is_anonymous_ns(m->me_ns);
		if (!mount_is_mounted(&m->me_view) || (!anon_root && !mount_in_caller_ns(m)))
			err = -EINVAL;
		else
			err = apply_attr_change(m, kc);
		mount_hash_unlock();
		if (err && kc->propagation == MS_SHARED)
			group_ids_cleanup(m, nullptr);
	}
	mount_tree_unlock();
	return err;
}

long mount_setattr_user(int dfd, const char* uname, unsigned int flags, const void* uattr, size_t size)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW_FLAG | AT_NO_AUTOMOUNT_FLAG | AT_EMPTY_PATH_FLAG | AT_RECURSIVE))
		return -EINVAL;
	if (size > MOUNT_ATTR_SIZE_MAX)
		return -E2BIG;
	if (size < MOUNT_ATTR_SIZE_VER0)
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	mount_attr_record a;
	if (copy_from_user(&a, uattr, sizeof(a)))
		return -EFAULT;
	// A larger record from a newer caller is accepted when the rest is zero.
	for (size_t off = sizeof(a); off < size; off++) {
		u8 byte;
		if (copy_from_user(&byte, static_cast<const u8*>(uattr) + off, 1))
			return -EFAULT;
		if (byte)
			return -E2BIG;
	}
	if (!a.sa_set && !a.sa_clear && !a.sa_propagation)
		return 0;
	attr_change kc;
	if (int err = attr_change_from_record(&a, flags, &kc))
		return err;
	path p;
	if (int err = user_path_at(dfd, uname, tree_lookup_flags(flags), &p))
		return err;
	int err = mount_setattr_path(&p, &kc);
	path_put(&p);
	return err;
}

} // namespace

int mount_attr_to_flags(u64 attr)
{
	int flags = 0;
	if (attr & MOUNT_ATTR_RDONLY)
		flags |= MNT_READONLY;
	if (attr & MOUNT_ATTR_NOSUID)
		flags |= MNT_NOSUID;
	if (attr & MOUNT_ATTR_NODEV)
		flags |= MNT_NODEV;
	if (attr & MOUNT_ATTR_NOEXEC)
		flags |= MNT_NOEXEC;
	if (attr & MOUNT_ATTR_NODIRATIME)
		flags |= MNT_NODIRATIME;
	if (attr & MOUNT_ATTR_NOSYMFOLLOW)
		flags |= MNT_NOSYMFOLLOW;
	return flags;
}

void mount_dissolve_detached(mount_view* v)
{
	mount_entry* m = real_mount(v);
	mount_tree_lock();
	mount_hash_lock();
	mount_ns* ns = m->me_ns;
	bool detached = is_anonymous_ns(ns);
	if (detached) {
		mount_umount_tree(m, UMOUNT_CONNECTED);
		ns->mns_root = nullptr;
	}
	mount_hash_unlock();
	mount_tree_unlock();
	if (detached)
		mount_ns_put(ns);
}

long sys_open_tree(pt_regs* regs)
{
	return open_tree_user(int(regs->di), reinterpret_cast<const char*>(regs->si), unsigned(regs->dx));
}

long sys_move_mount(pt_regs* regs)
{
	return move_mount_user(int(regs->di), reinterpret_cast<const char*>(regs->si), int(regs->dx),
			       reinterpret_cast<const char*>(regs->r10), unsigned(regs->r8));
}

long sys_fsmount(pt_regs* regs) { return fsmount_user(int(regs->di), unsigned(regs->si), regs->dx); }

long sys_mount_setattr(pt_regs* regs)
{
	return mount_setattr_user(int(regs->di), reinterpret_cast<const char*>(regs->si), unsigned(regs->dx),
				  reinterpret_cast<const void*>(regs->r10), size_t(regs->r8));
}

} // namespace tarvo
