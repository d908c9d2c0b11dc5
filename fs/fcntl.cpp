// fcntl(2): descriptor flags, status flags, duplication, owners and I/O
// signals, and the commands handed to locks, leases, directory
// notification and pipes.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/seams/vfs_io.h>
#include <tarvo/syscalls.h>

namespace tarvo {

namespace {

enum fcntl_cmd : unsigned int {
	F_DUPFD = 0,
	F_GETFD = 1,
	F_SETFD = 2,
	F_GETFL = 3,
	F_SETFL = 4,
	F_GETLK = 5,
	F_SETLK = 6,
	F_SETLKW = 7,
	F_SETOWN = 8,
	F_GETOWN = 9,
	F_SETSIG = 10,
	F_GETSIG = 11,
	F_SETOWN_EX = 15,
	F_GETOWN_EX = 16,
	F_OFD_GETLK = 36,
	F_OFD_SETLK = 37,
	F_OFD_SETLKW = 38,
	F_SETLEASE = 1024,
	F_GETLEASE = 1025,
	F_NOTIFY = 1026,
	F_DUPFD_QUERY = 1027,
	F_CREATED_QUERY = 1028,
	F_DUPFD_CLOEXEC = 1030,
	F_SETPIPE_SZ = 1031,
	F_GETPIPE_SZ = 1032,
	F_ADD_SEALS = 1033,
	F_GET_SEALS = 1034,
	F_GET_RW_HINT = 1035,
	F_SET_RW_HINT = 1036,
};

constexpr unsigned int FD_CLOEXEC = 1;
// The status flags F_SETFL may change.
constexpr u32 SETFL_MASK = O_APPEND | O_NONBLOCK | OPEN_DIRECT | OPEN_NOATIME;
constexpr int MAX_SIGNAL = 64;
constexpr u64 RW_HINT_MAX = 5;

struct user_lock_record {
	u8 bytes[32];
};

bool cmd_allowed_on_path(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
	case F_DUPFD_QUERY:
	case F_CREATED_QUERY:
	case F_DUPFD_CLOEXEC:
		return true;
	default:
		return false;
	}
}

bool owner_or_capable(const inode* node)
{
	return current_cred()->fsuid == node->uid || capable(CAP_FOWNER);
}

long fcntl_setfl(file* f, unsigned long arg)
{
	inode* node = file_inode(f);
	u32 flags = static_cast<u32>(arg);
	if (((flags ^ f->f_open_flags) & O_APPEND) && (node->flags & S_APPEND))
		return -EPERM;
	if ((flags & OPEN_NOATIME) && !(f->f_open_flags & OPEN_NOATIME) && !owner_or_capable(node))
		return -EPERM;
	if (!S_ISFIFO(node->mode) && (flags & OPEN_DIRECT) && !(f->f_open_mode & FM_CAN_ODIRECT))
		return -EINVAL;
	if (f->f_op->check_flags) {
		int err = f->f_op->check_flags(static_cast<int>(flags));
		if (err)
			return err;
	}
	if (((flags ^ f->f_open_flags) & OPEN_ASYNC) && f->f_op->fasync) {
		int err = f->f_op->fasync(-1, f, (flags & OPEN_ASYNC) != 0);
		if (err < 0)
			return err;
	}
	SpinGuard guard(f->f_state_lock);
	f->f_open_flags = (flags & SETFL_MASK) | (f->f_open_flags & ~SETFL_MASK);
	f->f_io_flags = static_cast<u32>(open_flags_to_io_flags(f->f_open_flags));
	return 0;
}

long fcntl_lock(unsigned int fd, file* f, unsigned int cmd, unsigned long arg)
{
	user_lock_record rec;
	if (copy_from_user(&rec, reinterpret_cast<void*>(arg), sizeof(rec)))
		return -EFAULT;
	bool query = cmd == F_GETLK || cmd == F_OFD_GETLK;
	if (query) {
		if (!fcntl_lock_query)
			return -EINVAL;
		int err = fcntl_lock_query(f, cmd, rec.bytes);
		if (!err && copy_to_user(reinterpret_cast<void*>(arg), &rec, sizeof(rec)))
			return -EFAULT;
		return err;
	}
	if (!fcntl_lock_set)
		return -EINVAL;
	return fcntl_lock_set(fd, f, cmd, rec.bytes);
}

long fcntl_getown_ex(file* f, unsigned long arg)
{
	int rec[2];
	f_owner_get_ex(f, &rec[0], &rec[1]);
	return copy_to_user(reinterpret_cast<void*>(arg), rec, sizeof(rec)) ? -EFAULT : 0;
}

long fcntl_setown_ex(file* f, unsigned long arg)
{
	int rec[2];
	if (copy_from_user(rec, reinterpret_cast<void*>(arg), sizeof(rec)))
		return -EFAULT;
	return f_setown_ex(f, rec[0], rec[1]);
}

long fcntl_rw_hint(file* f, unsigned int cmd, unsigned long arg)
{
	inode* node = file_inode(f);
	auto* uptr = reinterpret_cast<u64*>(arg);
	if (cmd == F_GET_RW_HINT) {
		u64 hint = node->write_hint;
		return copy_to_user(uptr, &hint, sizeof(hint)) ? -EFAULT : 0;
	}
	u64 hint;
	if (copy_from_user(&hint, uptr, sizeof(hint)))
		return -EFAULT;
	if (hint > RW_HINT_MAX)
		return -EINVAL;
	WRITE_ONCE(node->write_hint, static_cast<u8>(hint));
	inode* data_owner = f->f_data_mapping ? f->f_data_mapping->owner_inode : nullptr;
	if (data_owner && data_owner != node)
		WRITE_ONCE(data_owner->write_hint, static_cast<u8>(hint));
	return 0;
}

long fcntl_dupfd_query(file* f, unsigned long arg)
{
	file* other = fget_raw(static_cast<unsigned int>(arg));
	if (!other)
		return -EBADF;
	long same = other == f;
	fput(other);
	return same;
}

} // namespace

long fcntl_file(unsigned int fd, file* f, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_DUPFD:
		return fd_dup_from(static_cast<unsigned int>(arg), f, 0);
	case F_DUPFD_CLOEXEC:
		return fd_dup_from(static_cast<unsigned int>(arg), f, O_CLOEXEC);
	case F_GETFD:
		return fd_get_cloexec(fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		fd_set_cloexec(fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return f->f_open_flags;
	case F_SETFL:
		return fcntl_setfl(f, arg);
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_GETLK:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		return fcntl_lock(fd, f, cmd, arg);
	case F_SETOWN:
		return f_setown(f, static_cast<int>(arg), true);
	case F_GETOWN:
		return f_owner_get_pid(f);
	case F_SETSIG: {
		int sig = static_cast<int>(arg);
		if (sig < 0 || sig > MAX_SIGNAL)
			return -EINVAL;
		int err = file_f_owner_allocate(f);
		if (err)
			return err;
		WRITE_ONCE(f->f_owner_rec->signum, sig);
		return 0;
	}
	case F_GETSIG:
		return f->f_owner_rec ? READ_ONCE(f->f_owner_rec->signum) : 0;
	case F_SETOWN_EX:
		return fcntl_setown_ex(f, arg);
	case F_GETOWN_EX:
		return fcntl_getown_ex(f, arg);
	case F_SETLEASE:
		return lease_set_by_fd ? lease_set_by_fd(fd, f, static_cast<int>(arg)) : -EINVAL;
	case F_GETLEASE:
		return lease_get_type ? lease_get_type(f) : -EINVAL;
	case F_NOTIFY:
		return dir_notify_request ? dir_notify_request(fd, f, static_cast<unsigned int>(arg)) : -EINVAL;
	case F_DUPFD_QUERY:
		return fcntl_dupfd_query(f, arg);
	case F_CREATED_QUERY:
		return (f->f_open_mode & FM_CREATED) ? 1 : 0;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_size_fcntl(f, cmd, static_cast<unsigned int>(arg));
	case F_GET_RW_HINT:
	case F_SET_RW_HINT:
		return fcntl_rw_hint(f, cmd, arg);
	case F_ADD_SEALS:
	case F_GET_SEALS:
	default:
		// No memory files carry seals in this system.
		return -EINVAL;
	}
}

long sys_fcntl(pt_regs* regs)
{
	auto fd = static_cast<unsigned int>(regs->di);
	auto cmd = static_cast<unsigned int>(regs->si);
	fd_ref ref = fd_get_raw(fd);
	file* f = fd_file(ref);
	if (!f)
		return -EBADF;
	long ret = -EBADF;
	if (!(f->f_open_mode & FM_PATH_ONLY) || cmd_allowed_on_path(cmd))
		ret = fcntl_file(fd, f, cmd, regs->dx);
	fd_put(ref);
	return ret;
}

} // namespace tarvo
