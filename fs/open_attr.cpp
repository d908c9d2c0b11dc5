// The calls that act on a file by name or descriptor without moving data:
// truncation, space allocation, access checks, working directory and root,
// and the mode and owner changes.
//
// Mode, owner and size changes run under the inode's exclusive lock; write
// access to the mount, inode write access and borrowed credentials are
// given back on every error path.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <tarvo/attr.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/fs_struct.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/seams/tty.h>
#include <tarvo/startup_fs.h>
#include <tarvo/syscalls.h>

#include "namei_internal.h"

namespace tarvo {

namespace {

[[nodiscard]] const char* arg_name(unsigned long v) { return reinterpret_cast<const char*>(v); }

// Resolves a kernel name and runs body on the path.
template <typename Body>
[[nodiscard]] int on_kernel_path(const char* kname, u32 lookup, Body body)
{
	path_name* name = getname_kernel(kname);
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	int err = on_walked_name(AT_FDCWD, name, lookup, body);
	putname(name);
	return err;
}

[[nodiscard]] u32 lookup_of_at_flags(u32 at_flags)
{
	u32 lookup = (at_flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
	if (at_flags & AT_EMPTY_NAME)
		lookup |= LK_EMPTY;
	return lookup;
}

} // namespace

// ---- Truncation -----------------------------------------------------------------

int dentry_truncate(mount_idmap* idmap, dentry* d, s64 length, u32 time_bits, file* filp)
{
	if (length < 0)
		return -EINVAL;
	attr_change attr = {};
	attr.size = length;
	attr.valid = ATTR_SIZE | time_bits;
	if (filp) {
		attr.filp = filp;
		attr.valid |= ATTR_FILE;
	}
	u32 kill = dentry_privs_to_kill(idmap, d);
	if (kill)
		attr.valid |= kill | ATTR_FORCE;
	inode* ino = d_inode(d);
	inode_lock(ino);
	int err = notify_change(idmap, d, &attr, nullptr);
	inode_unlock(ino);
	return err;
}

int vfs_truncate(const path* p, s64 length)
{
	inode* ino = d_inode(p->p_dentry);
	if (S_ISDIR(ino->mode))
		return -EISDIR;
	if (!S_ISREG(ino->mode))
		return -EINVAL;
	mount_idmap* idmap = mount_idmap_of(p->p_mount);
	int err = mnt_want_write(p->p_mount);
	if (err)
		return err;
	err = inode_permission(idmap, ino, MAY_WRITE);
	if (!err && (ino->flags & S_APPEND))
		err = -EPERM;
	if (!err)
		err = inode_get_write_access(ino);
	if (!err) {
		err = dentry_truncate(idmap, p->p_dentry, length, 0, nullptr);
		inode_put_write_access(ino);
	}
	mnt_drop_write(p->p_mount);
	return err;
}

long sys_truncate(pt_regs* regs)
{
	s64 length = static_cast<s64>(regs->si);
	if (length < 0)
		return -EINVAL;
	return on_user_path(AT_FDCWD, arg_name(regs->di), LK_FOLLOW, [&](path* p) { return vfs_truncate(p, length); });
}

long sys_ftruncate(pt_regs* regs)
{
	s64 length = static_cast<s64>(regs->si);
	if (length < 0)
		return -EINVAL;
	fd_ref ref = fdget(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	inode* ino = file_inode(f);
	long err = 0;
	if (!S_ISREG(ino->mode) || !(f->f_open_mode & FM_WRITE))
		err = -EINVAL;
	else if (!(f->f_open_flags & OPEN_LARGEFILE) && length > 0x7fffffff)
		err = -EINVAL;
	else if (ino->flags & S_APPEND)
		err = -EPERM;
	else
		err = dentry_truncate(mount_idmap_of(f->f_location.p_mount), f->f_location.p_dentry, length,
				      ATTR_MTIME | ATTR_CTIME, f);
	fd_put(ref);
	return err;
}

// ---- Space allocation -------------------------------------------------------------

namespace {

constexpr int FALLOC_KEEP_SIZE = 0x1;
constexpr int FALLOC_PUNCH_HOLE = 0x2;
constexpr int FALLOC_COLLAPSE_RANGE = 0x8;
constexpr int FALLOC_ZERO_RANGE = 0x10;
constexpr int FALLOC_INSERT_RANGE = 0x20;
constexpr int FALLOC_UNSHARE_RANGE = 0x40;
constexpr int FALLOC_OP_MASK = 0x7a;
constexpr int FALLOC_VALID = 0x7b;

[[nodiscard]] bool falloc_mode_valid(int mode)
{
	bool keep = mode & FALLOC_KEEP_SIZE;
	switch (mode & FALLOC_OP_MASK) {
	case 0:
	case FALLOC_ZERO_RANGE:
	case FALLOC_UNSHARE_RANGE:
		return true;
	case FALLOC_PUNCH_HOLE:
		return keep;
	case FALLOC_COLLAPSE_RANGE:
	case FALLOC_INSERT_RANGE:
		return !keep;
	default:
		return false;
	}
}

} // namespace

int vfs_fallocate(file* f, int mode, s64 offset, s64 len)
{
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if ((mode & ~FALLOC_VALID) || !falloc_mode_valid(mode))
		return -EOPNOTSUPP;
	if (!(f->f_open_mode & FM_WRITE))
		return -EBADF;
	inode* ino = file_inode(f);
	if ((mode & ~FALLOC_KEEP_SIZE) && (ino->flags & S_APPEND))
		return -EPERM;
	if (ino->flags & S_IMMUTABLE)
		return -EPERM;
	if (ino->flags & S_SWAPFILE)
		return -ETXTBSY;
	if (S_ISFIFO(ino->mode))
		return -ESPIPE;
	if (S_ISDIR(ino->mode))
		return -EISDIR;
	if (!S_ISREG(ino->mode) && !S_ISBLK(ino->mode))
		return -ENODEV;
	s64 end;
	if (__builtin_add_overflow(offset, len, &end) || end > ino->sb->max_bytes)
		return -EFBIG;
	if (!f->f_op->fallocate)
		return -EOPNOTSUPP;
	return static_cast<int>(f->f_op->fallocate(f, mode, offset, len));
}

long sys_fallocate(pt_regs* regs)
{
	fd_ref ref = fdget(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long err = vfs_fallocate(f, static_cast<int>(regs->si), static_cast<s64>(regs->dx), static_cast<s64>(regs->r10));
	fd_put(ref);
	return err;
}

// ---- Access checks ---------------------------------------------------------------

namespace {

// Credentials for checking with the real ids; null when the caller's own
// serve (or an error pointer).
[[nodiscard]] const cred* access_override_creds()
{
	const cred* old = current_cred();
	bool ids_differ = old->fsuid != old->uid || old->fsgid != old->gid;
	bool caps_differ = old->uid != 0 ? old->cap_effective != 0 : old->cap_effective != old->cap_permitted;
	constexpr unsigned int SECURE_NO_SETUID_FIXUP = 0x4;
	if (!ids_differ && (!caps_differ || (old->securebits & SECURE_NO_SETUID_FIXUP)))
		return nullptr;
	cred* c = prepare_creds();
	if (!c)
		return ERR_PTR<const cred>(-ENOMEM);
	c->fsuid = c->uid;
	c->fsgid = c->gid;
	if (!(c->securebits & SECURE_NO_SETUID_FIXUP))
		c->cap_effective = c->uid != 0 ? 0 : c->cap_permitted;
	return override_creds(c);
}

[[nodiscard]] int access_on_path(const path* p, int mode)
{
	inode* ino = d_inode(p->p_dentry);
	if ((mode & MAY_EXEC) && S_ISREG(ino->mode) &&
	    ((p->p_mount->mv_flags & MNT_NOEXEC) || (ino->sb->internal_flags & SB_I_NOEXEC)))
		return -EACCES;
	int err = inode_permission(mount_idmap_of(p->p_mount), ino, mode | MAY_ACCESS);
	if (err)
		return err;
	bool special = S_ISCHR(ino->mode) || S_ISBLK(ino->mode) || S_ISFIFO(ino->mode) || S_ISSOCK(ino->mode);
	if ((mode & MAY_WRITE) && !special && __mnt_is_readonly(p->p_mount))
		return -EROFS;
	return 0;
}

} // namespace

static long access_check_at(int dfd, const char* upath, int mode, u32 flags)
{
	if (mode & ~7)
		return -EINVAL;
	if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_NAME))
		return -EINVAL;
	const cred* old = nullptr;
	if (!(flags & AT_EACCESS)) {
		old = access_override_creds();
		if (IS_ERR(old))
			return PTR_ERR(old);
	}
	long err = on_user_path(dfd, upath, lookup_of_at_flags(flags),
				[&](path* p) { return access_on_path(p, mode); });
	if (old) {
		const cred* borrowed = current_cred();
		revert_creds(old);
		put_cred(borrowed);
	}
	return err;
}

long sys_access(pt_regs* regs) { return access_check_at(AT_FDCWD, arg_name(regs->di), static_cast<int>(regs->si), 0); }

long sys_faccessat(pt_regs* regs)
{
	return access_check_at(static_cast<int>(regs->di), arg_name(regs->si), static_cast<int>(regs->dx), 0);
}

long sys_faccessat2(pt_regs* regs)
{
	return access_check_at(static_cast<int>(regs->di), arg_name(regs->si), static_cast<int>(regs->dx),
			       static_cast<u32>(regs->r10));
}

// ---- Working directory and root ------------------------------------------------

namespace {

[[nodiscard]] int chdir_to(path* p)
{
	int err = inode_permission(mount_idmap_of(p->p_mount), d_inode(p->p_dentry), MAY_EXEC | MAY_CHDIR);
	if (!err)
		fs_set_pwd(current_fs(), p);
	return err;
}

[[nodiscard]] int chroot_to(path* p)
{
	int err = inode_permission(mount_idmap_of(p->p_mount), d_inode(p->p_dentry), MAY_EXEC | MAY_CHDIR);
	if (!err && !capable(CAP_SYS_CHROOT))
		err = -EPERM;
	if (!err)
		fs_set_root(current_fs(), p);
	return err;
}

} // namespace

long sys_chdir(pt_regs* regs) { return on_user_path(AT_FDCWD, arg_name(regs->di), LK_FOLLOW | LK_DIRECTORY, chdir_to); }

int startup_chdir(const char* kname) { return on_kernel_path(kname, LK_FOLLOW | LK_DIRECTORY, chdir_to); }

long sys_fchdir(pt_regs* regs)
{
	fd_ref ref = fd_get_raw(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long err = -ENOTDIR;
	if (d_can_lookup(f->f_location.p_dentry)) {
		err = inode_permission(mount_idmap_of(f->f_location.p_mount), file_inode(f), MAY_EXEC | MAY_CHDIR);
		if (!err)
			fs_set_pwd(current_fs(), &f->f_location);
	}
	fd_put(ref);
	return err;
}

long sys_chroot(pt_regs* regs)
{
	return on_user_path(AT_FDCWD, arg_name(regs->di), LK_FOLLOW | LK_DIRECTORY, chroot_to);
}

int startup_chroot(const char* kname) { return on_kernel_path(kname, LK_FOLLOW | LK_DIRECTORY, chroot_to); }

// ---- Mode and owner -----------------------------------------------------------------

int mode_change_on_path(const path* p, u16 mode)
{
	int err = mnt_want_write(p->p_mount);
	if (err)
		return err;
	inode* ino = d_inode(p->p_dentry);
	inode_lock(ino);
	attr_change attr = {};
	attr.valid = ATTR_MODE | ATTR_CTIME;
	attr.mode = static_cast<u16>((mode & S_IALLUGO) | (ino->mode & S_IFMT));
	err = notify_change(mount_idmap_of(p->p_mount), p->p_dentry, &attr, nullptr);
	inode_unlock(ino);
	mnt_drop_write(p->p_mount);
	return err;
}

int owner_change_on_path(const path* p, u32 uid, u32 gid)
{
	mount_idmap* idmap = mount_idmap_of(p->p_mount);
	inode* ino = d_inode(p->p_dentry);
	attr_change attr = {};
	attr.valid = ATTR_CTIME;
	if (uid != INVALID_VFSID) {
		attr.valid |= ATTR_UID;
		attr.uid = uid;
	}
	if (gid != INVALID_VFSID) {
		attr.valid |= ATTR_GID;
		attr.gid = gid;
	}
	inode_lock(ino);
	if (!S_ISDIR(ino->mode))
		attr.valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV | setattr_should_drop_sgid(idmap, ino);
	int err = notify_change(idmap, p->p_dentry, &attr, nullptr);
	inode_unlock(ino);
	return err;
}

namespace {

[[nodiscard]] int owner_change_with_write(const path* p, u32 uid, u32 gid)
{
	int err = mnt_want_write(p->p_mount);
	if (err)
		return err;
	err = owner_change_on_path(p, uid, gid);
	mnt_drop_write(p->p_mount);
	return err;
}

[[nodiscard]] long fchmodat_common(int dfd, const char* upath, u16 mode, u32 flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_NAME))
		return -EINVAL;
	return on_user_path(dfd, upath, lookup_of_at_flags(flags), [&](path* p) { return mode_change_on_path(p, mode); });
}

[[nodiscard]] long fchownat_common(int dfd, const char* upath, u32 uid, u32 gid, u32 flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_NAME))
		return -EINVAL;
	return on_user_path(dfd, upath, lookup_of_at_flags(flags),
			    [&](path* p) { return owner_change_with_write(p, uid, gid); });
}

} // namespace

int startup_chmod(const char* kname, u16 mode)
{
	return on_kernel_path(kname, LK_FOLLOW, [&](path* p) { return mode_change_on_path(p, mode); });
}

int startup_chown(const char* kname, u32 uid, u32 gid, u32 flags)
{
	return on_kernel_path(kname, lookup_of_at_flags(flags),
			      [&](path* p) { return owner_change_with_write(p, uid, gid); });
}

long sys_chmod(pt_regs* regs) { return fchmodat_common(AT_FDCWD, arg_name(regs->di), static_cast<u16>(regs->si), 0); }

long sys_fchmodat(pt_regs* regs)
{
	return fchmodat_common(static_cast<int>(regs->di), arg_name(regs->si), static_cast<u16>(regs->dx), 0);
}

long sys_fchmodat2(pt_regs* regs)
{
	return fchmodat_common(static_cast<int>(regs->di), arg_name(regs->si), static_cast<u16>(regs->dx),
			       static_cast<u32>(regs->r10));
}

long sys_fchmod(pt_regs* regs)
{
	fd_ref ref = fdget(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long err = mode_change_on_path(&f->f_location, static_cast<u16>(regs->si));
	fd_put(ref);
	return err;
}

long sys_chown(pt_regs* regs)
{
	return fchownat_common(AT_FDCWD, arg_name(regs->di), static_cast<u32>(regs->si), static_cast<u32>(regs->dx), 0);
}

long sys_lchown(pt_regs* regs)
{
	return fchownat_common(AT_FDCWD, arg_name(regs->di), static_cast<u32>(regs->si), static_cast<u32>(regs->dx),
			       AT_SYMLINK_NOFOLLOW);
}

long sys_fchownat(pt_regs* regs)
{
	return fchownat_common(static_cast<int>(regs->di), arg_name(regs->si), static_cast<u32>(regs->dx),
			       static_cast<u32>(regs->r10), static_cast<u32>(regs->r8));
}

long sys_fchown(pt_regs* regs)
{
	fd_ref ref = fdget(static_cast<unsigned int>(regs->di));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long err = mnt_want_write_file(f);
	if (!err) {
		err = owner_change_on_path(&f->f_location, static_cast<u32>(regs->si), static_cast<u32>(regs->dx));
		mnt_drop_write_file(f);
	}
	fd_put(ref);
	return err;
}

// ---- vhangup ------------------------------------------------------------------------

long sys_vhangup(pt_regs*)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	if (tty_vhangup_self)
		tty_vhangup_self();
	return 0;
}

} // namespace tarvo
