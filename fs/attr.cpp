// Attribute changes: one entry point for every change of an inode's owner,
// group, mode, size or times, the checks file systems call before applying
// one, the removal of set-id privileges on writes, and bad inodes.
//
// The caller of notify_change holds the inode's lock exclusively; S_NOSEC
// changes only under it.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/attr.h>
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/pagemap.h>
#include <tarvo/rlimit.h>
#include <tarvo/signal.h>
#include <tarvo/uio.h>

namespace tarvo {

namespace {

[[nodiscard]] bool caller_owns(mount_idmap* idmap, const inode* ino)
{
	vfsuid_t owner = make_vfsuid(idmap, nullptr, ino->uid);
	return vfsid_valid(owner) && owner == current_cred()->fsuid;
}

[[nodiscard]] bool in_group_or_capable(mount_idmap* idmap, const inode* ino, vfsgid_t gid)
{
	return vfsgid_in_group_p(gid) || capable_wrt_inode_uidgid(idmap, ino, CAP_FSETID);
}

[[nodiscard]] bool chown_ok(mount_idmap* idmap, const inode* ino, u32 new_uid)
{
	vfsuid_t owner = make_vfsuid(idmap, nullptr, ino->uid);
	if (caller_owns(idmap, ino) && new_uid == owner)
		return true;
	if (capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN))
		return true;
	return !vfsid_valid(owner) && capable(CAP_CHOWN);
}

[[nodiscard]] bool chgrp_ok(mount_idmap* idmap, const inode* ino, u32 new_gid)
{
	vfsgid_t group = make_vfsgid(idmap, nullptr, ino->gid);
	if (caller_owns(idmap, ino) && (new_gid == group || vfsgid_in_group_p(new_gid)))
		return true;
	if (capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN))
		return true;
	return !vfsid_valid(group) && capable(CAP_CHOWN);
}


// What a file system without its own setattr gets.
[[nodiscard]] int default_setattr(mount_idmap* idmap, dentry* d, attr_change* attr)
{
	int err = setattr_prepare(idmap, d, attr);
	if (err)
		return err;
	inode* ino = d_inode(d);
	if ((attr->valid & ATTR_SIZE) && attr->size != i_size_read(ino))
		truncate_setsize(ino, attr->size);
	setattr_copy(idmap, ino, attr);
	return 0;
}

} // namespace

int may_setattr(mount_idmap* idmap, inode* ino, u32 valid)
{
	if (valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (ino->flags & (S_IMMUTABLE | S_APPEND))
			return -EPERM;
	}
	if (valid & ATTR_TOUCH) {
		if (ino->flags & S_IMMUTABLE)
			return -EPERM;
		if (!inode_owner_or_capable(idmap, ino))
			return inode_permission(idmap, ino, MAY_WRITE);
	}
	return 0;
}

int inode_newsize_ok(const inode* ino, s64 offset)
{
	if (offset < 0)
		return -EINVAL;
	if (offset > i_size_read(ino)) {
		unsigned long limit = task_rlimit(RLIMIT_FSIZE).cur;
		if (limit != RLIM_INFINITY && static_cast<unsigned long>(offset) > limit) {
			send_sig_current(SIGXFSZ);
			return -EFBIG;
		}
		if (offset > ino->sb->max_bytes)
			return -EFBIG;
	} else if (ino->flags & S_SWAPFILE) {
		return -ETXTBSY;
	}
	return 0;
}

int setattr_prepare(mount_idmap* idmap, dentry* d, attr_change* attr)
{
	inode* ino = d_inode(d);
	u32 valid = attr->valid;
	if (valid & ATTR_SIZE) {
		int err = inode_newsize_ok(ino, attr->size);
		if (err)
			return err;
	}
	if (!(valid & ATTR_FORCE)) {
		if ((valid & ATTR_UID) && !chown_ok(idmap, ino, attr->uid))
			return -EPERM;
		if ((valid & ATTR_GID) && !chgrp_ok(idmap, ino, attr->gid))
			return -EPERM;
		if (valid & ATTR_MODE) {
			if (!inode_owner_or_capable(idmap, ino))
				return -EPERM;
			vfsgid_t group = (valid & ATTR_GID) ? attr->gid : make_vfsgid(idmap, nullptr, ino->gid);
			if (!in_group_or_capable(idmap, ino, group))
				attr->mode &= ~S_ISGID;
		}
		if ((valid & (ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(idmap, ino))
			return -EPERM;
	}
	if (valid & ATTR_KILL_PRIV)
		return cap_attr_remove(idmap, d);
	return 0;
}

void setattr_copy(mount_idmap* idmap, inode* ino, const attr_change* attr)
{
	u32 valid = attr->valid;
	if (valid & ATTR_UID)
		ino->uid = from_vfsuid(idmap, nullptr, attr->uid);
	if (valid & ATTR_GID)
		ino->gid = from_vfsgid(idmap, nullptr, attr->gid);
	if (valid & ATTR_ATIME)
		inode_set_atime_to_ts(ino, attr->atime);
	if (valid & ATTR_MTIME)
		inode_set_mtime_to_ts(ino, attr->mtime);
	if (valid & ATTR_CTIME)
		inode_set_ctime_to_ts(ino, attr->ctime);
	if (valid & ATTR_MODE) {
		umode_t mode = attr->mode;
		if (!in_group_or_capable(idmap, ino, make_vfsgid(idmap, nullptr, ino->gid)))
			mode &= ~S_ISGID;
		ino->mode = mode;
	}
}

int notify_change(mount_idmap* idmap, dentry* d, attr_change* attr, inode** delegated)
{
	inode* ino = d_inode(d);
	WARN_ON_ONCE(!rwsem_is_locked(&ino->i_rwsem));
	int err = may_setattr(idmap, ino, attr->valid);
	if (err)
		return err;
	if (attr->valid & ATTR_MODE) {
		if (S_ISLNK(ino->mode))
			return -EOPNOTSUPP;
		if (attr->mode & (S_ISUID | S_ISGID))
			ino->flags &= ~S_NOSEC;
	}
	timespec64 now = current_time(ino);
	attr->ctime = now;
	attr->atime = (attr->valid & ATTR_ATIME_SET) ? timestamp_truncate(attr->atime, ino) : now;
	attr->mtime = (attr->valid & ATTR_MTIME_SET) ? timestamp_truncate(attr->mtime, ino) : now;
	if ((attr->valid & ATTR_KILL_PRIV) && !cap_attr_present(d))
		attr->valid &= ~ATTR_KILL_PRIV;

	// Asking to remove set-id bits and to set the mode at once is a bug
	// of the caller; refuse it rather than guess which one wins.
	if (WARN_ON_ONCE((attr->valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (attr->valid & ATTR_MODE)))
		return -EINVAL;
	if ((attr->valid & ATTR_KILL_SUID) && (ino->mode & S_ISUID)) {
		attr->valid |= ATTR_MODE;
		attr->mode = ino->mode & ~S_ISUID;
	}
	if ((attr->valid & ATTR_KILL_SGID) && (ino->mode & S_ISGID)) {
		if (!(attr->valid & ATTR_MODE)) {
			attr->valid |= ATTR_MODE;
			attr->mode = ino->mode;
		}
		attr->mode &= ~S_ISGID;
	}
	if (!(attr->valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	if ((attr->valid & ATTR_UID) && !vfsid_valid(from_vfsuid(idmap, nullptr, attr->uid)))
		return -EOVERFLOW;
	if ((attr->valid & ATTR_GID) && !vfsid_valid(from_vfsgid(idmap, nullptr, attr->gid)))
		return -EOVERFLOW;
	if (!(attr->valid & ATTR_UID) && !vfsid_valid(make_vfsuid(idmap, nullptr, ino->uid)))
		return -EOVERFLOW;
	if (!(attr->valid & ATTR_GID) && !vfsid_valid(make_vfsgid(idmap, nullptr, ino->gid)))
		return -EOVERFLOW;
	// No leases exist, so there is no delegation to break.
	(void)delegated;
	if (ino->ops->setattr)
		return ino->ops->setattr(idmap, d, attr);
	return default_setattr(idmap, d, attr);
}

u32 setattr_should_drop_sgid(mount_idmap* idmap, const inode* ino)
{
	umode_t mode = ino->mode;
	if (!(mode & S_ISGID))
		return 0;
	if (mode & S_IXGRP)
		return ATTR_KILL_SGID;
	if (!in_group_or_capable(idmap, ino, make_vfsgid(idmap, nullptr, ino->gid)))
		return ATTR_KILL_SGID;
	return 0;
}

u32 setattr_should_drop_suidgid(mount_idmap* idmap, const inode* ino)
{
	u32 kill = (ino->mode & S_ISUID) ? ATTR_KILL_SUID : 0;
	kill |= setattr_should_drop_sgid(idmap, ino);
	if (kill && !capable(CAP_FSETID) && S_ISREG(ino->mode))
		return kill;
	return 0;
}

u32 dentry_privs_to_kill(mount_idmap* idmap, dentry* d)
{
	inode* ino = d_inode(d);
	if (ino->flags & S_NOSEC)
		return 0;
	u32 kill = setattr_should_drop_suidgid(idmap, ino);
	if (cap_attr_present(d))
		kill |= ATTR_KILL_PRIV;
	return kill;
}

int file_remove_privs_flags(file* f, int io_flags)
{
	dentry* d = f->f_location.p_dentry;
	inode* ino = file_inode(f);
	WARN_ON_ONCE(d_inode(d) != ino);
	if ((ino->flags & S_NOSEC) || !S_ISREG(ino->mode))
		return 0;
	mount_idmap* idmap = f->f_location.p_mount->mv_idmap;
	u32 kill = dentry_privs_to_kill(idmap, d);
	if (kill) {
		if (io_flags & IO_NOWAIT)
			return -EAGAIN;
		attr_change attr = {};
		attr.valid = kill | ATTR_FORCE;
		int err = notify_change(idmap, d, &attr, nullptr);
		if (err)
			return err;
	}
	if (!(ino->mode & (S_ISUID | S_ISGID)) && (ino->sb->flags & SB_NOSEC))
		ino->flags |= S_NOSEC;
	return 0;
}

int file_remove_privs(file* f) { return file_remove_privs_flags(f, 0); }

namespace {

// The times a write would change now: modification and change time where
// they differ from the current time.
[[nodiscard]] int time_update_mask(inode* ino)
{
	timespec64 now = current_time(ino);
	int mask = 0;
	if (ino->mtime_sec != now.tv_sec || ino->mtime_nsec != static_cast<u32>(now.tv_nsec))
		mask |= S_MTIME;
	if (ino->ctime_sec != now.tv_sec || ino->ctime_nsec != static_cast<u32>(now.tv_nsec))
		mask |= S_CTIME;
	return mask;
}

[[nodiscard]] int file_modified_with_flags(file* f, int io_flags)
{
	int err = file_remove_privs_flags(f, io_flags);
	if (err)
		return err;
	if (f->f_open_mode & FM_KEEP_CMTIME)
		return 0;
	inode* ino = file_inode(f);
	int mask = time_update_mask(ino);
	if (!mask)
		return 0;
	if (io_flags & IO_NOWAIT)
		return -EAGAIN;
	// Without write access to the mount the times stay as they are.
	if (mnt_get_write_access(f->f_location.p_mount))
		return 0;
	err = inode_update_time(ino, mask);
	mnt_put_write_access(f->f_location.p_mount);
	return err;
}

} // namespace

int file_modified(file* f) { return file_modified_with_flags(f, 0); }

int kiocb_modified(kiocb* iocb) { return file_modified_with_flags(iocb->ki_file, iocb->ki_io_flags); }

// ---- Bad inodes ---------------------------------------------------------------

namespace {

template <typename... Args>
int bad_int(Args...)
{
	return -EIO;
}

dentry* bad_lookup(inode*, dentry*, unsigned int) { return ERR_PTR<dentry>(-EIO); }
const char* bad_get_link(dentry*, inode*, link_release*) { return ERR_PTR<const char>(-EIO); }
posix_acl* bad_get_inode_acl(inode*, int, bool) { return ERR_PTR<posix_acl>(-EIO); }
ssize_t bad_listxattr(dentry*, char*, size_t) { return -EIO; }

const inode_operations bad_inode_ops = {
	.lookup = bad_lookup,
	.get_link = bad_get_link,
	.permission = bad_int<mount_idmap*, inode*, int>,
	.get_inode_acl = bad_get_inode_acl,
	.readlink = bad_int<dentry*, char*, int>,
	.create = bad_int<mount_idmap*, inode*, dentry*, umode_t, bool>,
	.link = bad_int<dentry*, inode*, dentry*>,
	.unlink = bad_int<inode*, dentry*>,
	.symlink = bad_int<mount_idmap*, inode*, dentry*, const char*>,
	.mkdir = bad_int<mount_idmap*, inode*, dentry*, umode_t>,
	.rmdir = bad_int<inode*, dentry*>,
	.mknod = bad_int<mount_idmap*, inode*, dentry*, umode_t, dev_t>,
	.rename = bad_int<mount_idmap*, inode*, dentry*, inode*, dentry*, unsigned int>,
	.setattr = bad_int<mount_idmap*, dentry*, attr_change*>,
	.getattr = bad_int<mount_idmap*, const path*, stat_record*, u32, unsigned int>,
	.listxattr = bad_listxattr,
	.fiemap = bad_int<inode*, fiemap_extent_info*, u64, u64>,
	.update_time = bad_int<inode*, int>,
	.atomic_open = bad_int<inode*, dentry*, file*, unsigned int, umode_t>,
	.tmpfile = bad_int<mount_idmap*, inode*, file*, umode_t>,
	.get_acl = nullptr,
	.set_acl = bad_int<mount_idmap*, dentry*, posix_acl*, int>,
	.fileattr_set = nullptr,
	.fileattr_get = nullptr,
	.get_offset_ctx = nullptr,
};

const file_operations bad_file_ops = {
	.open = bad_int<inode*, file*>,
};

} // namespace

void make_bad_inode(inode* ino)
{
	remove_inode_hash(ino);
	ino->mode = S_IFREG;
	timespec64 now = current_time(ino);
	inode_set_atime_to_ts(ino, now);
	inode_set_mtime_to_ts(ino, now);
	inode_set_ctime_to_ts(ino, now);
	ino->op_flags &= ~IOP_XATTR;
	ino->ops = &bad_inode_ops;
	ino->fops = &bad_file_ops;
}

bool is_bad_inode(const inode* ino) { return ino->ops == &bad_inode_ops; }

} // namespace tarvo
