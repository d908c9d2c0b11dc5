// What a file is: the attribute query, the stat family and statx, the
// byte accounting of inodes, readlink, and the time-stamp calls.
//
// Queries read the inode without its lock (sizes and times may be
// mid-update); time-stamp changes hold the inode's exclusive lock and the
// mount's write access.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/attr.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/stat.h>
#include <tarvo/startup_fs.h>
#include <tarvo/syscalls.h>

#include "namei_internal.h"

namespace tarvo {

namespace {

constexpr u32 QUERY_SKIP_CHECKS = 0x80000000u;
constexpr u32 STAT_AT_FLAGS = AT_SYMLINK_NOFOLLOW | AT_NO_MOUNT_TRIGGER | AT_EMPTY_NAME | AT_STATX_SYNC_TYPE;

[[nodiscard]] stat_time time_of(s64 sec, u32 nsec) { return {sec, static_cast<s64>(nsec)}; }

[[nodiscard]] const char* arg_name(unsigned long v) { return reinterpret_cast<const char*>(v); }

[[nodiscard]] u32 lookup_of_stat_flags(u32 flags)
{
	u32 lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
	if (!(flags & AT_NO_MOUNT_TRIGGER))
		lookup |= LK_AUTOMOUNT;
	if (flags & AT_EMPTY_NAME)
		lookup |= LK_EMPTY;
	return lookup;
}

} // namespace

void generic_fillattr(mount_idmap* idmap, u32 request_mask, inode* ino, stat_record* sr)
{
	sr->sr_dev = ino->sb->dev;
	sr->sr_ino = ino->ino;
	sr->sr_mode = ino->mode;
	sr->sr_nlink = ino->nlink;
	sr->sr_uid = make_vfsuid(idmap, nullptr, ino->uid);
	sr->sr_gid = make_vfsgid(idmap, nullptr, ino->gid);
	sr->sr_rdev = ino->rdev;
	sr->sr_size = i_size_read(ino);
	sr->sr_atime = time_of(ino->atime_sec, ino->atime_nsec);
	sr->sr_mtime = time_of(ino->mtime_sec, ino->mtime_nsec);
	sr->sr_ctime = time_of(ino->ctime_sec, ino->ctime_nsec);
	sr->sr_blksize = 1u << ino->blkbits;
	sr->sr_blocks = ino->blocks;
	if ((request_mask & SX_CHANGE_COOKIE) && (ino->sb->flags & SB_I_VERSION)) {
		sr->sr_result_mask |= SX_CHANGE_COOKIE;
		sr->sr_change_cookie = static_cast<u64>(atomic_read(&ino->version));
	}
}

void generic_fill_statx_attr(inode* ino, stat_record* sr)
{
	if (ino->flags & S_IMMUTABLE)
		sr->sr_attributes |= SXA_IMMUTABLE;
	if (ino->flags & S_APPEND)
		sr->sr_attributes |= SXA_APPEND;
	sr->sr_attributes_mask |= SXA_IMMUTABLE | SXA_APPEND;
}

void generic_fill_statx_atomic_writes(stat_record* sr, u32 unit_min, u32 unit_max)
{
	sr->sr_result_mask |= SX_WRITE_ATOMIC;
	sr->sr_attributes_mask |= SXA_WRITE_ATOMIC;
	if (unit_min) {
		sr->sr_attributes |= SXA_WRITE_ATOMIC;
		sr->sr_atomic_write_unit_min = unit_min;
		sr->sr_atomic_write_unit_max = unit_max;
		sr->sr_atomic_write_segments_max = 1;
	}
}

int vfs_getattr_nosec(const path* p, stat_record* sr, u32 request_mask, u32 query_flags)
{
	inode* ino = d_inode(p->p_dentry);
	mount_idmap* idmap = mount_idmap_of(p->p_mount);
	*sr = {};
	sr->sr_result_mask = SX_BASIC;
	if (ino->sb->flags & SB_NOATIME)
		sr->sr_result_mask &= ~SX_ATIME;
	if (ino->flags & S_AUTOMOUNT)
		sr->sr_attributes |= SXA_AUTOMOUNT;
	sr->sr_attributes_mask = SXA_AUTOMOUNT | SXA_DAX;
	query_flags &= AT_STATX_SYNC_TYPE;
	if (ino->ops->getattr)
		return ino->ops->getattr(idmap, p, sr, request_mask, query_flags | QUERY_SKIP_CHECKS);
	generic_fillattr(idmap, request_mask, ino, sr);
	return 0;
}

int vfs_getattr(const path* p, stat_record* sr, u32 request_mask, u32 query_flags)
{
	if (WARN_ON_ONCE(query_flags & QUERY_SKIP_CHECKS))
		return -EPERM;
	return vfs_getattr_nosec(p, sr, request_mask, query_flags);
}

namespace {

[[nodiscard]] int stat_fill_from_path(const path* p, u32 flags, stat_record* sr, u32 mask)
{
	int err = vfs_getattr(p, sr, mask, flags);
	if (err)
		return err;
	mount_entry* m = real_mount(p->p_mount);
	if (mask & SX_MNT_ID_UNIQUE) {
		sr->sr_mnt_id = m->me_unique_id;
		sr->sr_result_mask |= SX_MNT_ID_UNIQUE;
	} else {
		sr->sr_mnt_id = static_cast<u64>(m->me_id);
		sr->sr_result_mask |= SX_MNT_ID;
	}
	if (p->p_dentry == p->p_mount->mv_root)
		sr->sr_attributes |= SXA_MOUNT_ROOT;
	sr->sr_attributes_mask |= SXA_MOUNT_ROOT;
	return 0;
}

[[nodiscard]] int stat_fill_by_name(int dfd, path_name* name, u32 flags, stat_record* sr, u32 mask)
{
	if (flags & ~STAT_AT_FLAGS)
		return -EINVAL;
	return on_walked_name(dfd, name, lookup_of_stat_flags(flags),
			      [&](path* p) { return stat_fill_from_path(p, flags, sr, mask); });
}

// Whether a user path pointer is null or names the empty string.
[[nodiscard]] bool user_path_is_empty(const char* upath)
{
	if (!upath)
		return true;
	char c;
	return copy_from_user(&c, upath, 1) == 0 && c == '\0';
}

} // namespace

int stat_fill_by_fd(int fd, stat_record* sr)
{
	fd_ref ref = fd_get_raw(static_cast<unsigned int>(fd));
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	int err = vfs_getattr(&f->f_location, sr, SX_BASIC, 0);
	fd_put(ref);
	return err;
}

int stat_fill_at(int dfd, const char* upath, stat_record* sr, u32 flags)
{
	flags |= AT_NO_MOUNT_TRIGGER;
	if (dfd >= 0 && (flags & ~AT_NO_MOUNT_TRIGGER) == AT_EMPTY_NAME && user_path_is_empty(upath))
		return stat_fill_by_fd(dfd, sr);
	path_name* name = name_from_user_at(upath, flags);
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	int err = stat_fill_by_name(dfd, name, flags, sr, SX_BASIC);
	putname(name);
	return err;
}

int startup_stat(const char* kname, stat_record* sr, u32 flags)
{
	path_name* name = getname_kernel(kname);
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	int err = stat_fill_by_name(AT_FDCWD, name, flags | AT_NO_MOUNT_TRIGGER, sr, SX_BASIC);
	putname(name);
	return err;
}

namespace {

[[nodiscard]] long copy_stat_out(const stat_record* sr, unsigned long ubuf)
{
	user_stat st;
	stat_record_to_user_stat(sr, &st);
	return copy_to_user(reinterpret_cast<void*>(ubuf), &st, sizeof(st)) ? -EFAULT : 0;
}

[[nodiscard]] long stat_call(int dfd, const char* upath, unsigned long ubuf, u32 flags)
{
	stat_record sr;
	int err = stat_fill_at(dfd, upath, &sr, flags);
	return err ? err : copy_stat_out(&sr, ubuf);
}

} // namespace

long sys_stat(pt_regs* regs) { return stat_call(AT_FDCWD, arg_name(regs->di), regs->si, 0); }

long sys_lstat(pt_regs* regs) { return stat_call(AT_FDCWD, arg_name(regs->di), regs->si, AT_SYMLINK_NOFOLLOW); }

long sys_newfstatat(pt_regs* regs)
{
	return stat_call(static_cast<int>(regs->di), arg_name(regs->si), regs->dx, static_cast<u32>(regs->r10));
}

long sys_fstat(pt_regs* regs)
{
	stat_record sr;
	int err = stat_fill_by_fd(static_cast<int>(regs->di), &sr);
	return err ? err : copy_stat_out(&sr, regs->si);
}

long sys_statx(pt_regs* regs)
{
	int dfd = static_cast<int>(regs->di);
	const char* upath = arg_name(regs->si);
	u32 flags = static_cast<u32>(regs->dx);
	u32 mask = static_cast<u32>(regs->r10);
	void* ubuf = reinterpret_cast<void*>(regs->r8);
	if (mask & SX_RESERVED)
		return -EINVAL;
	if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	mask &= ~SX_CHANGE_COOKIE;
	stat_record sr;
	int err;
	bool by_fd = dfd >= 0 && (flags & ~(AT_NO_MOUNT_TRIGGER | AT_STATX_SYNC_TYPE)) == AT_EMPTY_NAME &&
		     user_path_is_empty(upath);
	if (by_fd) {
		fd_ref ref = fd_get_raw(static_cast<unsigned int>(dfd));
		file* f = fd_file(ref);
		if (!f)
			return -EBADF;
		err = stat_fill_from_path(&f->f_location, flags & ~AT_NO_MOUNT_TRIGGER, &sr, mask);
		fd_put(ref);
	} else {
		path_name* name = name_from_user_at(upath, flags);
		if (IS_ERR(name))
			return PTR_ERR(name);
		err = stat_fill_by_name(dfd, name, flags, &sr, mask);
		putname(name);
	}
	if (err)
		return err;
	user_statx sx;
	stat_record_to_user_statx(&sr, &sx);
	return copy_to_user(ubuf, &sx, sizeof(sx)) ? -EFAULT : 0;
}

// ---- Byte accounting ------------------------------------------------------------

void __inode_add_bytes(inode* ino, loff_t bytes)
{
	ino->blocks += static_cast<u64>(bytes >> 9);
	ino->bytes += static_cast<u16>(bytes & 511);
	if (ino->bytes >= 512) {
		ino->blocks++;
		ino->bytes -= 512;
	}
}

void inode_add_bytes(inode* ino, loff_t bytes)
{
	spin_lock(&ino->lock);
	__inode_add_bytes(ino, bytes);
	spin_unlock(&ino->lock);
}

void __inode_sub_bytes(inode* ino, loff_t bytes)
{
	ino->blocks -= static_cast<u64>(bytes >> 9);
	u16 rest = static_cast<u16>(bytes & 511);
	if (ino->bytes < rest) {
		ino->blocks--;
		ino->bytes += 512;
	}
	ino->bytes -= rest;
}

void inode_sub_bytes(inode* ino, loff_t bytes)
{
	spin_lock(&ino->lock);
	__inode_sub_bytes(ino, bytes);
	spin_unlock(&ino->lock);
}

loff_t inode_get_bytes(inode* ino)
{
	spin_lock(&ino->lock);
	loff_t bytes = static_cast<loff_t>(ino->blocks << 9) + ino->bytes;
	spin_unlock(&ino->lock);
	return bytes;
}

void inode_set_bytes(inode* ino, loff_t bytes)
{
	ino->blocks = static_cast<u64>(bytes >> 9);
	ino->bytes = static_cast<u16>(bytes & 511);
}

// ---- readlink -------------------------------------------------------------------

static long readlink_at(int dfd, const char* upath, char* ubuf, int size)
{
	if (size <= 0)
		return -EINVAL;
	path_name* name = name_copy_from_user(upath, LK_EMPTY);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = on_walked_name(dfd, name, 0, [&](path* p) {
		if (d_is_symlink(p->p_dentry) || d_inode(p->p_dentry)->ops->readlink) {
			touch_atime(p);
			return vfs_readlink(p->p_dentry, ubuf, size);
		}
		return name->pn_chars[0] ? -EINVAL : -ENOENT; // an empty name names the descriptor
	});
	putname(name);
	return err;
}

long sys_readlink(pt_regs* regs)
{
	return readlink_at(AT_FDCWD, arg_name(regs->di), reinterpret_cast<char*>(regs->si), static_cast<int>(regs->dx));
}

long sys_readlinkat(pt_regs* regs)
{
	return readlink_at(static_cast<int>(regs->di), arg_name(regs->si), reinterpret_cast<char*>(regs->dx),
			   static_cast<int>(regs->r10));
}

// ---- Time stamps ----------------------------------------------------------------

namespace {

constexpr long UTIME_NOW = 0x3fffffff;
constexpr long UTIME_OMIT = 0x3ffffffe;

[[nodiscard]] bool nsec_valid(long nsec) { return nsec == UTIME_NOW || nsec == UTIME_OMIT || (nsec >= 0 && nsec <= 999999999); }

} // namespace

int times_set_on_path(const path* p, const timespec64* times)
{
	if (times) {
		if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
			return -EINVAL;
		if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
			times = nullptr;
	}
	int err = mnt_want_write(p->p_mount);
	if (err)
		return err;
	attr_change attr = {};
	attr.valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	if (!times) {
		attr.valid |= ATTR_TOUCH;
	} else {
		if (times[0].tv_nsec == UTIME_OMIT) {
			attr.valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			attr.atime = times[0];
			attr.valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			attr.valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			attr.mtime = times[1];
			attr.valid |= ATTR_MTIME_SET;
		}
		attr.valid |= ATTR_TIMES_SET;
	}
	inode* ino = d_inode(p->p_dentry);
	inode_lock(ino);
	err = notify_change(mount_idmap_of(p->p_mount), p->p_dentry, &attr, nullptr);
	inode_unlock(ino);
	mnt_drop_write(p->p_mount);
	return err;
}

static long times_set_at(int dfd, const char* upath, const timespec64* times, u32 flags)
{
	if (!upath && dfd != AT_FDCWD) {
		if (flags)
			return -EINVAL;
		fd_ref ref = fdget(static_cast<unsigned int>(dfd));
		file* f = fd_file(ref);
		if (!f)
			return -EBADF;
		long err = times_set_on_path(&f->f_location, times);
		fd_put(ref);
		return err;
	}
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_NAME))
		return -EINVAL;
	u32 lookup = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
	path_name* name = name_copy_from_user(upath, (flags & AT_EMPTY_NAME) ? LK_EMPTY : 0);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = on_walked_name(dfd, name, lookup, [&](path* p) { return times_set_on_path(p, times); });
	putname(name);
	return err;
}

int startup_utimes(const char* kname, const timespec64* times)
{
	path_name* name = getname_kernel(kname);
	if (IS_ERR(name))
		return static_cast<int>(PTR_ERR(name));
	path p;
	int err = walk_lookup_name(AT_FDCWD, name, 0, &p, nullptr);
	if (!err) {
		err = times_set_on_path(&p, times);
		path_put(&p);
	}
	putname(name);
	return err;
}

long sys_utimensat(pt_regs* regs)
{
	const void* utimes = reinterpret_cast<const void*>(regs->dx);
	timespec64 times[2];
	if (utimes) {
		if (copy_from_user(times, utimes, sizeof(times)))
			return -EFAULT;
		if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return times_set_at(static_cast<int>(regs->di), arg_name(regs->si), utimes ? times : nullptr,
			    static_cast<u32>(regs->r10));
}

namespace {

// Two records of (seconds, microseconds), as utimes and futimesat take.
[[nodiscard]] long futimesat_common(int dfd, const char* upath, const void* utv)
{
	if (!utv)
		return times_set_at(dfd, upath, nullptr, 0);
	s64 tv[4];
	if (copy_from_user(tv, utv, sizeof(tv)))
		return -EFAULT;
	if (static_cast<u64>(tv[1]) > 999999 || static_cast<u64>(tv[3]) > 999999)
		return -EINVAL;
	timespec64 times[2] = {{tv[0], tv[1] * 1000}, {tv[2], tv[3] * 1000}};
	return times_set_at(dfd, upath, times, 0);
}

} // namespace

long sys_futimesat(pt_regs* regs)
{
	return futimesat_common(static_cast<int>(regs->di), arg_name(regs->si), reinterpret_cast<const void*>(regs->dx));
}

long sys_utimes(pt_regs* regs)
{
	return futimesat_common(AT_FDCWD, arg_name(regs->di), reinterpret_cast<const void*>(regs->si));
}

long sys_utime(pt_regs* regs)
{
	const void* ubuf = reinterpret_cast<const void*>(regs->si);
	if (!ubuf)
		return times_set_at(AT_FDCWD, arg_name(regs->di), nullptr, 0);
	s64 secs[2];
	if (copy_from_user(secs, ubuf, sizeof(secs)))
		return -EFAULT;
	timespec64 times[2] = {{secs[0], 0}, {secs[1], 0}};
	return times_set_at(AT_FDCWD, arg_name(regs->di), times, 0);
}

} // namespace tarvo
