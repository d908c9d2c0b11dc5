// The checks every transfer passes: the range, the per-call flags of
// preadv2 and pwritev2, the write limits and all-or-nothing writes.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/minmax.h>
#include <tarvo/open.h>
#include <tarvo/rlimit.h>
#include <tarvo/signal.h>
#include <tarvo/uio.h>

namespace tarvo {

int rw_verify_area(int direction, file* f, const s64* pos, size_t count)
{
	(void)direction;
	if (static_cast<ssize_t>(count) < 0)
		return -EINVAL;
	if (!pos)
		return 0;
	bool unsigned_offsets = f->f_op && (f->f_op->fop_flags & FOP_UNSIGNED_OFFSET);
	s64 p = *pos;
	if (p < 0) {
		if (!unsigned_offsets)
			return -EINVAL;
		return count >= static_cast<size_t>(-p) ? -EOVERFLOW : 0;
	}
	if (static_cast<s64>(static_cast<u64>(p) + count) < 0)
		return unsigned_offsets ? 0 : -EINVAL;
	return 0;
}

int kiocb_set_rw_flags(kiocb* kio, int rw_flags, int direction)
{
	if (!rw_flags)
		return 0;
	if (rw_flags & ~RWF_SUPPORTED)
		return -EOPNOTSUPP;
	if ((rw_flags & RWF_APPEND) && (rw_flags & RWF_NOAPPEND))
		return -EINVAL;
	file* f = kio->ki_file;
	if ((rw_flags & RWF_NOWAIT) && !(f->f_open_mode & FM_NOWAIT))
		return -EOPNOTSUPP;
	if ((rw_flags & RWF_ATOMIC) && (direction == READ || !(f->f_open_mode & FM_CAN_ATOMIC_WRITE)))
		return -EOPNOTSUPP;
	int flags = rw_flags & 0x7f;
	if (rw_flags & RWF_SYNC)
		flags |= IO_DSYNC;
	if ((rw_flags & RWF_NOAPPEND) && (kio->ki_io_flags & IO_APPEND)) {
		if (file_inode(f)->flags & S_APPEND)
			return -EPERM;
		kio->ki_io_flags &= ~IO_APPEND;
	}
	kio->ki_io_flags |= flags & ~RWF_NOAPPEND;
	return 0;
}

// --- Write limits ---

int generic_write_check_limits(file* f, s64 pos, s64* count)
{
	rlimit_pair fsize = task_rlimit(RLIMIT_FSIZE);
	if (fsize.cur != RLIM_INFINITY) {
		if (static_cast<unsigned long>(pos) >= fsize.cur) {
			send_sig_current(SIGXFSZ);
			return -EFBIG;
		}
		*count = min<s64>(*count, static_cast<s64>(fsize.cur) - pos);
	}
	s64 max = 0x7fffffff;
	if (f->f_open_flags & OPEN_LARGEFILE)
		max = file_inode(f)->sb->max_bytes;
	if (pos >= max)
		return -EFBIG;
	*count = min(*count, max - pos);
	return 0;
}

int generic_write_checks_count(kiocb* kio, s64* count)
{
	file* f = kio->ki_file;
	inode* node = file_inode(f);
	if (node->flags & S_SWAPFILE)
		return -ETXTBSY;
	if (!*count)
		return 0;
	if (kio->ki_io_flags & IO_APPEND)
		kio->ki_offset = i_size_read(node);
	if ((kio->ki_io_flags & IO_NOWAIT) && !(kio->ki_io_flags & IO_DIRECT) &&
	    !(f->f_op->fop_flags & FOP_BUFFER_WASYNC))
		return -EINVAL;
	return generic_write_check_limits(f, kio->ki_offset, count);
}

ssize_t generic_write_checks(kiocb* kio, iov_iter* from)
{
	s64 count = static_cast<s64>(iov_iter_count(from));
	int err = generic_write_checks_count(kio, &count);
	if (err)
		return err;
	iov_iter_truncate(from, static_cast<u64>(count));
	return count;
}

int atomic_write_check(kiocb* kio, iov_iter* iter)
{
	if (!iter_is_ubuf(iter))
		return -EINVAL;
	size_t len = iov_iter_count(iter);
	if (!len || (len & (len - 1)))
		return -EINVAL;
	if (kio->ki_offset & static_cast<s64>(len - 1))
		return -EINVAL;
	if (!(kio->ki_io_flags & IO_DIRECT))
		return -EOPNOTSUPP;
	return 0;
}

} // namespace tarvo
