// The classic mount calls: mount with its flag word selecting one of six
// operations (new mount, remount, per-mount reconfigure, bind, move,
// propagation type change), umount2 and pivot_root; and their in-kernel
// forms mount_path_legacy and umount_path.
#include "mount_internal.h"

#include <tarvo/capability.h>
#include <tarvo/d_path.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs_struct.h>
#include <tarvo/namei.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>
#include <tarvo/util.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace tarvo {

// Mount flags that a change would clear although they are locked.
bool mount_clears_locked_flags(const mount_entry* m, int mnt_flags)
{
	int old = m->me_view.mv_flags;
	if ((old & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return true;
	if ((old & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return true;
	if ((old & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return true;
	if ((old & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return true;
	return (old & MNT_LOCK_ATIME) && (old & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK);
}

void mount_warn_mandatory_locking()
{
	static bool warned;
	if (warned)
		return;
	warned = true;
	pr_warn("=======================================================\n"
		"WARNING: The mand mount option has been deprecated and\n"
		"         and is ignored by this kernel. Remove the mand\n"
		"         option from the mount to silence this warning.\n"
		"=======================================================\n");
}

namespace {

// The legacy flag word.
constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8, MS_REMOUNT = 0x20,
			    MS_MANDLOCK = 0x40, MS_NOSYMFOLLOW = 0x100, MS_NOATIME = 0x400, MS_NODIRATIME = 0x800,
			    MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_REC = 0x4000, MS_SILENT = 0x8000,
			    MS_RELATIME = 0x200000, MS_STRICTATIME = 0x1000000;
constexpr unsigned long MS_SB_FLAGS = 0x28180d1;
constexpr unsigned long MS_REMOUNT_SB_FLAGS = 0x2800051;
constexpr unsigned long MS_MAGIC_MASK = 0xffff0000, MS_MAGIC_VALUE = 0xc0ed0000;
constexpr unsigned long MS_ATIME_SETTINGS = MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME;
constexpr int UMOUNT_FORCE = 0x1, UMOUNT_DETACH = 0x2, UMOUNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8;
constexpr long MOUNT_STRING_MAX = 4096;
constexpr size_t OPTIONS_PAGE = 4096;
constexpr s64 TIMESTAMP_MARGIN = 946080000; // thirty years

bool may_mount() { return capable(CAP_SYS_ADMIN); }

bool path_is_mount_root(const path* p) { return p->p_dentry == p->p_mount->mv_root; }

// Tells once per instance when its time stamps end within thirty years.
void mount_warn_time_range(const path* p, mount_view* v)
{
	vfs_superblock* sb = v->mv_sb;
	if (__mnt_is_readonly(v) || (sb->internal_flags & SB_I_TS_EXPIRY_WARNED))
		return;
	if (sb->time_max >= ktime_get_real_seconds() + TIMESTAMP_MARGIN)
		return;
	auto* buf = static_cast<char*>(kmalloc(OPTIONS_PAGE, GFP_KERNEL));
	const char* where = "(unknown)";
	if (buf) {
		char* s = d_path(p, buf, int(OPTIONS_PAGE));
		if (!IS_ERR(s))
			where = s;
	}
	time64_t last = sb->time_max;
	pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n", sb->fs_type->name,
		mount_is_mounted(v) ? "remounted" : "mounted", where, &last, static_cast<unsigned long long>(last));
	kfree(buf);
	sb->internal_flags |= SB_I_TS_EXPIRY_WARNED;
}

// The checks a remount and a per-mount reconfigure share.
int remount_checks(const path* p, int mnt_flags)
{
	mount_entry* m = real_mount(p->p_mount);
	if (!mount_in_caller_ns(m))
		return -EINVAL;
	if (!path_is_mount_root(p))
		return -EINVAL;
	return mount_clears_locked_flags(m, mnt_flags) ? -EPERM : 0;
}

// Replaces the user-settable byte of the mount's flags and tells pollers.
void set_user_flags(mount_entry* m, int mnt_flags)
{
	mount_hash_lock();
	m->me_view.mv_flags = (m->me_view.mv_flags & ~MNT_USER_SETTABLE_MASK) | (mnt_flags & MNT_USER_SETTABLE_MASK);
	mount_hash_unlock();
	mount_ns_touch(m->me_ns);
}

int reconfigure_mount(const path* p, int mnt_flags)
{
	if (int err = remount_checks(p, mnt_flags))
		return err;
	mount_entry* m = real_mount(p->p_mount);
	vfs_superblock* sb = p->p_mount->mv_sb;
	down_read(&sb->s_umount);
	int err = 0;
	if ((mnt_flags & MNT_READONLY) && !(m->me_view.mv_flags & MNT_READONLY))
		err = mount_make_readonly(m);
	if (!err)
		set_user_flags(m, mnt_flags);
	up_read(&sb->s_umount);
	mount_warn_time_range(p, p->p_mount);
	return err;
}

int remount(const path* p, unsigned long sb_flags, int mnt_flags, void* data)
{
	if (int err = remount_checks(p, mnt_flags))
		return err;
	mount_entry* m = real_mount(p->p_mount);
	vfs_superblock* sb = p->p_mount->mv_sb;
	fs_context* fc = fs_context_for_reconfigure(p->p_dentry, unsigned(sb_flags), unsigned(MS_REMOUNT_SB_FLAGS));
	if (IS_ERR(fc))
		return int(PTR_ERR(fc));
	fc->legacy_api = true;
	int err = context_parse_monolithic(fc, data);
	if (!err) {
		down_write(&sb->s_umount);
		err = capable(CAP_SYS_ADMIN) ? super_reconfigure(fc) : -EPERM;
		if (!err)
			set_user_flags(m, mnt_flags);
		up_write(&sb->s_umount);
	}
	mount_warn_time_range(p, p->p_mount);
	put_fs_context(fc);
	return err;
}

int bind_mount(path* target, const char* source, bool recurse)
{
	if (!source || !*source)
		return -EINVAL;
	path old;
	if (int err = kern_path(source, LK_FOLLOW | LK_AUTOMOUNT, &old))
		return err;
	mount_site* site = mount_lock_site(target, false);
	int err = IS_ERR(site) ? int(PTR_ERR(site)) : 0;
	if (!err) {
		mount_entry* parent = real_mount(target->p_mount);
		mount_entry* copy = mount_in_caller_ns(parent) ? mount_bind_copy(&old, recurse)
							       : static_cast<mount_entry*>(ERR_PTR(-EINVAL));
		err = IS_ERR(copy) ? int(PTR_ERR(copy)) : mount_graft(copy, parent, site);
		if (err && !IS_ERR(copy)) {
			mount_hash_lock();
			mount_umount_tree(copy, UMOUNT_SYNC);
			mount_hash_unlock();
		}
		mount_unlock_site(site);
	}
	path_put(&old);
	return err;
}

int change_propagation(const path* p, unsigned long flags)
{
	if (!path_is_mount_root(p))
		return -EINVAL;
	if (flags & ~(unsigned long)(MS_PROPAGATION_TYPES | MS_REC | MS_SILENT))
		return -EINVAL;
	unsigned long type = flags & MS_PROPAGATION_TYPES;
	if (!type || (type & (type - 1)))
		return -EINVAL;
	mount_entry* m = real_mount(p->p_mount);
	bool recurse = flags & MS_REC;
	mount_tree_lock();
	int err = 0;
	if (!mount_is_mounted(&m->me_view))
		err = -EINVAL;
	else if (!capable(CAP_SYS_ADMIN))
		err = -EPERM;
	else if (type == MS_SHARED)
		err = group_ids_invent(m, recurse);
	if (!err) {
		mount_hash_lock();
		for (mount_entry* q = m; q; q = recurse ? mount_next_in_tree(q, m) : nullptr)
			prop_change_type(q, int(type));
		mount_hash_unlock();
	}
	mount_tree_unlock();
	return err;
}

int move_mount_legacy(path* target, const char* source)
{
	if (!source || !*source)
		return -EINVAL;
	path old;
	if (int err = kern_path(source, LK_FOLLOW, &old))
		return err;
	int err = mount_move(&old, target, false, nullptr);
	path_put(&old);
	return err;
}

int new_mount(path* p, const char* type_name, unsigned long sb_flags, int mnt_flags, const char* source, void* data)
{
	if (!type_name)
		return -EINVAL;
	file_system_type* type = get_fs_type(type_name);
	if (!type)
		return -ENODEV;
	const char* subtype = nullptr;
	if (type->type_flags & FS_HAS_SUBTYPE) {
		subtype = strchr(type_name, '.');
		if (subtype && !*++subtype) {
			fs_type_put(type);
			return -EINVAL;
		}
	}
	fs_context* fc = fs_context_for_mount(type, unsigned(sb_flags));
	fs_type_put(type);
	if (IS_ERR(fc))
		return int(PTR_ERR(fc));
	fc->legacy_api = true;
	int err = 0;
	if (subtype)
		err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
	if (!err && source)
		err = vfs_parse_fs_string(fc, "source", source, strlen(source));
	if (!err)
		err = context_parse_monolithic(fc, data);
	if (!err && !fc_mount_permitted(fc))
		err = -EPERM;
	mount_view* v = err ? static_cast<mount_view*>(ERR_PTR(err)) : fc_mount(fc);
	put_fs_context(fc);
	if (IS_ERR(v))
		return int(PTR_ERR(v));
	mount_warn_time_range(p, v);
	mount_site* site = mount_lock_site(p, false);
	if (IS_ERR(site)) {
		mntput(v);
		return int(PTR_ERR(site));
	}
	err = mount_add(real_mount(v), site, p, mnt_flags);
	mount_unlock_site(site);
	if (err)
		mntput(v);
	return err;
}

int mount_flags_from_legacy(unsigned long flags, const mount_view* current)
{
	int mnt_flags = (flags & MS_NOATIME) ? 0 : MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (flags & MS_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;
	// A remount that names no atime setting keeps the mount's own.
	if ((flags & MS_REMOUNT) && !(flags & MS_ATIME_SETTINGS)) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= current->mv_flags & MNT_ATIME_MASK;
	}
	return mnt_flags;
}

} // namespace

int mount_path_legacy(const char* dev, path* p, const char* type, unsigned long flags, void* data)
{
	bool magic = (flags & MS_MAGIC_MASK) == MS_MAGIC_VALUE;
	if (magic)
		flags &= 0xffff;
	if (data)
		static_cast<char*>(data)[OPTIONS_PAGE - 1] = 0;
	if (!magic && (flags & ~0x7ffffffful))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (flags & MS_MANDLOCK)
		mount_warn_mandatory_locking();
	int mnt_flags = mount_flags_from_legacy(flags, p->p_mount);
	unsigned long sb_flags = flags & MS_SB_FLAGS;
	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		return reconfigure_mount(p, mnt_flags);
	if (flags & MS_REMOUNT)
		return remount(p, sb_flags, mnt_flags, data);
	if (flags & MS_BIND)
		return bind_mount(p, dev, flags & MS_REC);
	if (flags & MS_PROPAGATION_TYPES)
		return change_propagation(p, flags);
	if (flags & MS_MOVE)
		return move_mount_legacy(p, dev);
	return new_mount(p, type, sb_flags, mnt_flags, dev, data);
}

namespace {

// Unmounting the caller's own root without detaching: a read-only remount.
int umount_root_readonly(mount_entry* m)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	vfs_superblock* sb = m->me_view.mv_sb;
	down_write(&sb->s_umount);
	int ret = 0;
	if (!(sb->flags & SB_RDONLY)) {
		fs_context* fc = fs_context_for_reconfigure(m->me_view.mv_root, unsigned(SB_RDONLY), unsigned(SB_RDONLY));
		ret = IS_ERR(fc) ? int(PTR_ERR(fc)) : 0;
		if (!ret) {
			ret = context_parse_monolithic(fc, nullptr);
			if (!ret)
				ret = super_reconfigure(fc);
			put_fs_context(fc);
		}
	}
	up_write(&sb->s_umount);
	return ret;
}

} // namespace

int umount_path(path* p, int flags)
{
	mount_entry* m = real_mount(p->p_mount);
	int ret = 0;
	if (!may_mount())
		ret = -EPERM;
	else if (!path_is_mount_root(p) || !mount_in_caller_ns(m) || (m->me_view.mv_flags & MNT_LOCKED))
		ret = -EINVAL;
	else if ((flags & UMOUNT_FORCE) && !capable(CAP_SYS_ADMIN))
		ret = -EPERM;
	if (ret)
		goto out;
	path root;
	fs_get_root(current_fs(), &root);
	if (flags & UMOUNT_EXPIRE) {
		ret = 0;
		if (&m->me_view == root.p_mount || (flags & (UMOUNT_FORCE | UMOUNT_DETACH)))
			ret = -EINVAL;
		else {
			spin_lock(&mount_seqlock.lock);
			if (mount_count(m) != 2)
				ret = -EBUSY;
			spin_unlock(&mount_seqlock.lock);
		}
		// The first call only marks; a second one without use between unmounts.
		if (!ret && !__atomic_exchange_n(&m->me_expiry_mark, 1, __ATOMIC_RELAXED))
			ret = -EAGAIN;
		if (ret) {
			path_put(&root);
			goto out;
		}
	}
	if ((flags & UMOUNT_FORCE) && m->me_view.mv_sb->ops && m->me_view.mv_sb->ops->umount_begin)
		m->me_view.mv_sb->ops->umount_begin(m->me_view.mv_sb);
	if (&m->me_view == root.p_mount && !(flags & UMOUNT_DETACH)) {
		// Taking away the caller's own root only turns it read-only.
		path_put(&root);
		ret = umount_root_readonly(m);
		goto out;
	}
	path_put(&root);
	ret = mount_do_umount(m, flags);
out:
	dput(p->p_dentry);
	mntput_keep_expiry(p->p_mount);
	return ret;
}

namespace {

// The option page: one page from the caller, the readable part of it when
// it ends at an unmapped address.
void* copy_mount_options(const void* udata, long* err)
{
	*err = 0;
	if (!udata)
		return nullptr;
	auto* page = static_cast<char*>(kzalloc(OPTIONS_PAGE, GFP_KERNEL));
	if (!page) {
		*err = -ENOMEM;
		return nullptr;
	}
	size_t done = OPTIONS_PAGE - copy_from_user(page, udata, OPTIONS_PAGE);
	// Where the block copy stopped early, go on byte by byte.
	while (done < OPTIONS_PAGE && !copy_from_user(page + done, static_cast<const char*>(udata) + done, 1))
		done++;
	if (!done) {
		kfree(page);
		*err = -EFAULT;
		return nullptr;
	}
	return page;
}

char* copy_mount_string(const char* ustr, long* err)
{
	*err = 0;
	if (!ustr)
		return nullptr;
	char* s = strndup_user(ustr, MOUNT_STRING_MAX);
	if (IS_ERR(s)) {
		*err = PTR_ERR(s);
		return nullptr;
	}
	return s;
}

long mount_user(const char* udev, const char* udir, const char* utype, unsigned long flags, const void* udata)
{
	long err;
	char* type = copy_mount_string(utype, &err);
	if (err)
		return err;
	char* dev = copy_mount_string(udev, &err);
	void* options = err ? nullptr : copy_mount_options(udata, &err);
	if (!err) {
		path p;
		err = user_path_at(AT_FDCWD, udir, LK_FOLLOW, &p);
		if (!err) {
			err = mount_path_legacy(dev, &p, type, flags, options);
			path_put(&p);
		}
	}
	kfree(options);
	kfree(dev);
	kfree(type);
	return err;
}

} // namespace

namespace {

bool shared(const mount_entry* m) { return m->me_view.mv_flags & MNT_SHARED; }

// The checks of pivot_root, in order; 0 when the roots may be swapped.
int pivot_checks(const path* new_root, const path* root, mount_entry* old_mnt)
{
	mount_entry* new_mnt = real_mount(new_root->p_mount);
	mount_entry* root_mnt = real_mount(root->p_mount);
	if (shared(old_mnt) || shared(new_mnt->me_parent) || shared(root_mnt->me_parent))
		return -EINVAL;
	if (!mount_in_caller_ns(root_mnt) || !mount_in_caller_ns(new_mnt))
		return -EINVAL;
	if (new_mnt->me_view.mv_flags & MNT_LOCKED)
		return -EINVAL;
	if (d_unlinked(new_root->p_dentry))
		return -ENOENT;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		return -EBUSY;
	if (!path_is_mount_root(root) || !mount_has_parent(root_mnt))
		return -EINVAL;
	if (!path_is_mount_root(new_root) || !mount_has_parent(new_mnt))
		return -EINVAL;
	return 0;
}

long pivot_root_user(const char* unew, const char* uold)
{
	if (!may_mount())
		return -EPERM;
	path new_root, old, root;
	if (int err = user_path_at(AT_FDCWD, unew, LK_FOLLOW | LK_DIRECTORY, &new_root))
		return err;
	int err = user_path_at(AT_FDCWD, uold, LK_FOLLOW | LK_DIRECTORY, &old);
	if (err) {
		path_put(&new_root);
		return err;
	}
	fs_get_root(current_fs(), &root);
	mount_site* site = mount_lock_site(&old, false);
	err = IS_ERR(site) ? int(PTR_ERR(site)) : 0;
	if (!err) {
		mount_entry* new_mnt = real_mount(new_root.p_mount);
		mount_entry* ex_parent = new_mnt->me_parent;
		err = pivot_checks(&new_root, &root, real_mount(old.p_mount));
		// put_old must lie below new_root, and new_root below the root.
		if (!err && (!path_is_under(&old, &new_root) || !path_is_under(&new_root, &root)))
			err = -EINVAL;
		if (!err)
			mount_swap_root(new_mnt, real_mount(root.p_mount), real_mount(old.p_mount), site);
		mount_unlock_site(site);
		if (!err) {
			fs_replace_everywhere(&root, &new_root);
			mntput(&ex_parent->me_view);
		}
	}
	path_put(&root);
	path_put(&old);
	path_put(&new_root);
	return err;
}

} // namespace

long sys_pivot_root(pt_regs* regs)
{
	return pivot_root_user(reinterpret_cast<const char*>(regs->di), reinterpret_cast<const char*>(regs->si));
}

long sys_mount(pt_regs* regs)
{
	return mount_user(reinterpret_cast<const char*>(regs->di), reinterpret_cast<const char*>(regs->si),
			  reinterpret_cast<const char*>(regs->dx), regs->r10, reinterpret_cast<const void*>(regs->r8));
}

long sys_umount2(pt_regs* regs)
{
	int flags = static_cast<int>(regs->si);
	if (flags & ~(UMOUNT_FORCE | UMOUNT_DETACH | UMOUNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	u32 lookup = LK_MOUNTPOINT | ((flags & UMOUNT_NOFOLLOW) ? 0 : LK_FOLLOW);
	path p;
	if (int err = user_path_at(AT_FDCWD, reinterpret_cast<const char*>(regs->di), lookup, &p))
		return err;
	return umount_path(&p, flags);
}

} // namespace tarvo
