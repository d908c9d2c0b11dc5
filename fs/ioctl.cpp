// ioctl(2): the generic commands the file layer answers itself
// (close-on-exec, non-blocking and asynchronous modes, sizes, inode
// attribute flags, file-system identity, freezing), then the file's own
// ioctl operation.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fileattr.h>
#include <tarvo/minmax.h>
#include <tarvo/open.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>

#include "ioctl_internal.h"

namespace tarvo {

namespace {

constexpr unsigned int FIONCLEX = 0x5450;
constexpr unsigned int FIOCLEX = 0x5451;
constexpr unsigned int FIONBIO = 0x5421;
constexpr unsigned int FIOASYNC = 0x5452;
constexpr unsigned int FIOQSIZE = 0x5460;
constexpr unsigned int FIONREAD = 0x541b;
constexpr unsigned int FIGETBSZ = 0x2;
constexpr unsigned int FIFREEZE = 0xc0045877;
constexpr unsigned int FITHAW = 0xc0045878;
constexpr unsigned int FS_IOC_GETFLAGS = 0x80086601;
constexpr unsigned int FS_IOC_SETFLAGS = 0x40086602;
constexpr unsigned int FS_IOC_FSGETXATTR = 0x801c581f;
constexpr unsigned int FS_IOC_FSSETXATTR = 0x401c5820;
constexpr unsigned int FS_IOC_GETFSUUID = 0x80111500;
constexpr unsigned int FS_IOC_GETFSSYSFSPATH = 0x80811501;
constexpr unsigned int FS_IOC_FIEMAP = 0xc020660b;
constexpr int FREEZE_HOLDER_USERSPACE = 2;

constexpr struct {
	u32 flag;
	u32 xflag;
} flag_pairs[] = {
	{FS_SYNC_FL, FS_XFLAG_SYNC},	 {FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE}, {FS_APPEND_FL, FS_XFLAG_APPEND},
	{FS_NODUMP_FL, FS_XFLAG_NODUMP}, {FS_NOATIME_FL, FS_XFLAG_NOATIME},	{FS_DAX_FL, FS_XFLAG_DAX},
	{FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT},
};

int get_user_int(unsigned long arg, int* value)
{
	return copy_from_user(value, reinterpret_cast<void*>(arg), sizeof(*value)) ? -EFAULT : 0;
}

int put_user_int(unsigned long arg, int value)
{
	return copy_to_user(reinterpret_cast<void*>(arg), &value, sizeof(value)) ? -EFAULT : 0;
}

long ioctl_fionbio(file* f, unsigned long arg)
{
	int on;
	int err = get_user_int(arg, &on);
	if (err)
		return err;
	SpinGuard guard(f->f_state_lock);
	if (on)
		f->f_open_flags |= O_NONBLOCK;
	else
		f->f_open_flags &= ~O_NONBLOCK;
	return 0;
}

long ioctl_fioasync(file* f, unsigned int fd, unsigned long arg)
{
	int on;
	int err = get_user_int(arg, &on);
	if (err)
		return err;
	bool want = on != 0;
	if (want == ((f->f_open_flags & OPEN_ASYNC) != 0))
		return 0;
	if (!f->f_op->fasync)
		return -ENOTTY;
	err = f->f_op->fasync(static_cast<int>(fd), f, want);
	return err < 0 ? err : 0;
}

long ioctl_fioqsize(file* f, unsigned long arg)
{
	inode* node = file_inode(f);
	if (!S_ISDIR(node->mode) && !S_ISREG(node->mode) && !S_ISLNK(node->mode))
		return -ENOTTY;
	s64 size = i_size_read(node);
	return copy_to_user(reinterpret_cast<void*>(arg), &size, sizeof(size)) ? -EFAULT : 0;
}

long ioctl_freeze(file* f, bool freeze)
{
	vfs_superblock* sb = file_inode(f)->sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	const superblock_ops* ops = sb->ops;
	if (freeze) {
		if (!ops || !ops->freeze_super)
			return -EOPNOTSUPP;
		return ops->freeze_super(sb, FREEZE_HOLDER_USERSPACE, nullptr);
	}
	if (!ops || !ops->thaw_super)
		return -EOPNOTSUPP;
	return ops->thaw_super(sb, FREEZE_HOLDER_USERSPACE, nullptr);
}

long ioctl_fsuuid(file* f, unsigned long arg)
{
	vfs_superblock* sb = file_inode(f)->sb;
	if (!sb->uuid_len)
		return -ENOTTY;
	u8 rec[17] = {};
	rec[0] = min<u8>(sb->uuid_len, 16);
	memcpy(rec + 1, sb->uuid, rec[0]);
	return copy_to_user(reinterpret_cast<void*>(arg), rec, sizeof(rec)) ? -EFAULT : 0;
}

long ioctl_sysfs_path(file* f, unsigned long arg)
{
	vfs_superblock* sb = file_inode(f)->sb;
	if (!sb->sysfs_name[0])
		return -ENOTTY;
	u8 rec[129] = {};
	int n = snprintf(reinterpret_cast<char*>(rec + 1), 128, "%s/%s", sb->fs_type->name, sb->sysfs_name);
	rec[0] = static_cast<u8>(min(n, 127));
	return copy_to_user(reinterpret_cast<void*>(arg), rec, sizeof(rec)) ? -EFAULT : 0;
}

long ioctl_fileattr_get(file* f, unsigned int cmd, unsigned long arg)
{
	fileattr fa{};
	if (cmd == FS_IOC_GETFLAGS)
		fa.flags_valid = true;
	else
		fa.fsx_valid = true;
	int err = vfs_fileattr_get(file_dentry_of(f), &fa);
	if (err)
		return err;
	if (cmd == FS_IOC_GETFLAGS)
		return put_user_int(arg, static_cast<int>(fa.flags));
	return copy_fsxattr_to_user(&fa, reinterpret_cast<void*>(arg));
}

long ioctl_fileattr_set(file* f, unsigned int cmd, unsigned long arg)
{
	fileattr fa{};
	if (cmd == FS_IOC_SETFLAGS) {
		int flags;
		int err = get_user_int(arg, &flags);
		if (err)
			return err;
		fileattr_fill_flags(&fa, static_cast<u32>(flags));
	} else {
		u32 rec[7];
		if (copy_from_user(rec, reinterpret_cast<void*>(arg), 28))
			return -EFAULT;
		fileattr_fill_xflags(&fa, rec[0]);
		fa.fsx_extsize = rec[1];
		fa.fsx_nextents = rec[2];
		fa.fsx_projid = rec[3];
		fa.fsx_cowextsize = rec[4];
	}
	int err = mnt_want_write_file(f);
	if (err)
		return err;
	err = vfs_fileattr_set(f->f_location.p_mount->mv_idmap, file_dentry_of(f), &fa);
	mnt_drop_write_file(f);
	return err;
}

// The generic commands; -ENOIOCTLCMD passes the command on to the file.
long do_vfs_ioctl(file* f, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	inode* node = file_inode(f);
	switch (cmd) {
	case FIOCLEX:
		fd_set_cloexec(fd, true);
		return 0;
	case FIONCLEX:
		fd_set_cloexec(fd, false);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(f, arg);
	case FIOASYNC:
		return ioctl_fioasync(f, fd, arg);
	case FIOQSIZE:
		return ioctl_fioqsize(f, arg);
	case FIFREEZE:
		return ioctl_freeze(f, true);
	case FITHAW:
		return ioctl_freeze(f, false);
	case FIGETBSZ:
		if (!node->sb->block_size)
			return -EINVAL;
		return put_user_int(arg, static_cast<int>(node->sb->block_size));
	case FIONREAD:
		if (!S_ISREG(node->mode))
			return vfs_ioctl(f, cmd, arg);
		// Bytes left to read, saturated to what an int holds (past the
		// end of the file there is nothing left).
		return put_user_int(arg, static_cast<int>(clamp<s64>(i_size_read(node) - f->f_position, 0,
								     0x7fffffff)));
	case FS_IOC_GETFLAGS:
	case FS_IOC_FSGETXATTR:
		return ioctl_fileattr_get(f, cmd, arg);
	case FS_IOC_SETFLAGS:
	case FS_IOC_FSSETXATTR:
		return ioctl_fileattr_set(f, cmd, arg);
	case FS_IOC_GETFSUUID:
		return ioctl_fsuuid(f, arg);
	case FS_IOC_GETFSSYSFSPATH:
		return ioctl_sysfs_path(f, arg);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(f, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

} // namespace

long vfs_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	if (!f->f_op || !f->f_op->unlocked_ioctl)
		return -ENOTTY;
	long err = f->f_op->unlocked_ioctl(f, cmd, arg);
	return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

void fileattr_fill_flags(fileattr* fa, u32 flags)
{
	*fa = fileattr{};
	fa->flags_valid = true;
	fa->flags = flags;
	for (const auto& pair : flag_pairs)
		if (flags & pair.flag)
			fa->fsx_xflags |= pair.xflag;
}

void fileattr_fill_xflags(fileattr* fa, u32 xflags)
{
	*fa = fileattr{};
	fa->fsx_valid = true;
	fa->fsx_xflags = xflags;
	for (const auto& pair : flag_pairs)
		if (xflags & pair.xflag)
			fa->flags |= pair.flag;
}

int copy_fsxattr_to_user(const fileattr* fa, void* uaddr)
{
	u32 rec[7] = {fa->fsx_xflags, fa->fsx_extsize, fa->fsx_nextents, fa->fsx_projid, fa->fsx_cowextsize, 0, 0};
	return copy_to_user(uaddr, rec, 28) ? -EFAULT : 0;
}

int vfs_fileattr_get(dentry* d, fileattr* fa)
{
	inode* node = d_inode(d);
	if (!node->ops || !node->ops->fileattr_get)
		return -ENOIOCTLCMD;
	return node->ops->fileattr_get(d, fa);
}

namespace {

int fileattr_set_prepare(inode* node, const fileattr* old, fileattr* fa)
{
	if ((old->flags ^ fa->flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL))
		if (!capable(CAP_IMMUTABLE))
			return -EPERM;
	if (fa->fsx_projid == 4294967295u && old->fsx_projid != fa->fsx_projid)
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(node->mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(node->mode))
		return -EINVAL;
	if ((fa->fsx_xflags & (FS_XFLAG_COWEXTSIZE | FS_XFLAG_DAX)) && !S_ISREG(node->mode) && !S_ISDIR(node->mode))
		return -EINVAL;
	if (fa->fsx_extsize == 0)
		fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
	if (fa->fsx_cowextsize == 0)
		fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
	return 0;
}

} // namespace

int vfs_fileattr_set(mount_idmap* idmap, dentry* d, fileattr* fa)
{
	inode* node = d_inode(d);
	if (!node->ops || !node->ops->fileattr_set)
		return -ENOIOCTLCMD;
	if (current_cred()->fsuid != node->uid && !capable(CAP_FOWNER))
		return -EPERM;
	inode_lock(node);
	fileattr old{};
	int err = vfs_fileattr_get(d, &old);
	if (!err) {
		if (fa->flags_valid) {
			fa->fsx_xflags |= old.fsx_xflags & ~FS_XFLAG_COMMON;
			fa->fsx_extsize = old.fsx_extsize;
			fa->fsx_nextents = old.fsx_nextents;
			fa->fsx_projid = old.fsx_projid;
			fa->fsx_cowextsize = old.fsx_cowextsize;
		} else {
			fa->flags |= old.flags & ~FS_COMMON_FL;
		}
		err = fileattr_set_prepare(node, &old, fa);
	}
	if (!err)
		err = node->ops->fileattr_set(idmap, d, fa);
	inode_unlock(node);
	return err;
}

long sys_ioctl(pt_regs* regs)
{
	auto fd = static_cast<unsigned int>(regs->di);
	auto cmd = static_cast<unsigned int>(regs->si);
	unsigned long arg = regs->dx;
	fd_ref ref = fdget(fd);
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long err = do_vfs_ioctl(f, fd, cmd, arg);
	if (err == -ENOIOCTLCMD)
		err = vfs_ioctl(f, cmd, arg);
	fd_put(ref);
	return err;
}

} // namespace tarvo
