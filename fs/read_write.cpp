// The generic path of every data transfer on an open file: range checks,
// the synchronous I/O control block, plain, positioned and vectored reads
// and writes, and the kernel's own reads and writes. The descriptor-level
// system calls are in fs/read_write_calls.cpp, the seek helpers in
// fs/read_write_seek.cpp.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/percpu-rwsem.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sched.h>
#include <tarvo/seams/rlimit.h>
#include <tarvo/signal.h>
#include <tarvo/seams/vfs_io.h>
#include <tarvo/slab.h>
#include <tarvo/uio.h>


namespace tarvo {

int open_flags_to_io_flags(unsigned int open_flags)
{
	int flags = 0;
	if (open_flags & O_APPEND)
		flags |= IO_APPEND;
	if (open_flags & OPEN_DIRECT)
		flags |= IO_DIRECT;
	if (open_flags & O_DSYNC)
		flags |= IO_DSYNC;
	if (open_flags & OPEN_SYNC_BIT)
		flags |= IO_SYNC;
	return flags;
}

namespace {

// The caller's I/O priority: class << 13 | level, from its scheduling
// class and nice value (best effort for ordinary tasks).
u16 current_io_priority()
{
	task_struct* t = get_current();
	int level = (task_nice(t) + 20) / 5;
	if (level < 0 || level > 7)
		return 0xe000;
	return static_cast<u16>(2 << 13 | level);
}

} // namespace

void init_sync_kiocb(kiocb* iocb, file* f)
{
	*iocb = kiocb{};
	iocb->ki_file = f;
	iocb->ki_io_flags = static_cast<int>(f->f_io_flags);
	iocb->ki_io_priority = current_io_priority();
}

void file_freeze_enter(file* f)
{
	inode* node = file_inode(f);
	if (S_ISREG(node->mode) && node->sb)
		percpu_down_read(&node->sb->freeze_state.rw_sem[0]);
}

void file_freeze_exit(file* f)
{
	inode* node = file_inode(f);
	if (S_ISREG(node->mode) && node->sb)
		percpu_up_read(&node->sb->freeze_state.rw_sem[0]);
}

namespace {

void kiocb_freeze_enter(file* f)
{
	inode* node = file_inode(f);
	if (node->sb)
		percpu_down_read(&node->sb->freeze_state.rw_sem[0]);
}

void kiocb_freeze_exit(file* f)
{
	inode* node = file_inode(f);
	if (node->sb)
		percpu_up_read(&node->sb->freeze_state.rw_sem[0]);
}

void event_access(file* f)
{
	if (notify_file_access)
		notify_file_access(f);
}

void event_modify(file* f)
{
	if (notify_file_modify)
		notify_file_modify(f);
}

ssize_t call_read_iter(file* f, kiocb* kio, iov_iter* iter) { return f->f_op->read_iter(kio, iter); }
ssize_t call_write_iter(file* f, kiocb* kio, iov_iter* iter) { return f->f_op->write_iter(kio, iter); }

} // namespace

ssize_t vfs_user_read(file* f, char* buf, size_t count, s64* pos)
{
	if (!(f->f_open_mode & FM_READ))
		return -EBADF;
	if (!(f->f_open_mode & FM_CAN_READ))
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	int err = rw_verify_area(READ, f, pos, count);
	if (err)
		return err;
	count = min(count, RW_COUNT_LIMIT);

	ssize_t ret;
	if (f->f_op->read) {
		ret = f->f_op->read(f, buf, count, pos);
	} else if (f->f_op->read_iter) {
		kiocb kio;
		iov_iter iter;
		init_sync_kiocb(&kio, f);
		kio.ki_offset = pos ? *pos : 0;
		if (import_ubuf(ITER_DEST, buf, count, &iter))
			return -EFAULT;
		ret = call_read_iter(f, &kio, &iter);
		BUG_ON(ret == -EIOCBQUEUED);
		if (pos)
			*pos = kio.ki_offset;
	} else {
		ret = -EINVAL;
	}
	if (ret > 0)
		event_access(f);
	return ret;
}

ssize_t vfs_user_write(file* f, const char* buf, size_t count, s64* pos)
{
	if (!(f->f_open_mode & FM_WRITE))
		return -EBADF;
	if (!(f->f_open_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	int err = rw_verify_area(WRITE, f, pos, count);
	if (err)
		return err;
	count = min(count, RW_COUNT_LIMIT);

	file_freeze_enter(f);
	ssize_t ret;
	if (f->f_op->write) {
		ret = f->f_op->write(f, buf, count, pos);
	} else if (f->f_op->write_iter) {
		kiocb kio;
		iov_iter iter;
		init_sync_kiocb(&kio, f);
		kio.ki_offset = pos ? *pos : 0;
		if (import_ubuf(ITER_SOURCE, const_cast<char*>(buf), count, &iter)) {
			file_freeze_exit(f);
			return -EFAULT;
		}
		ret = call_write_iter(f, &kio, &iter);
		BUG_ON(ret == -EIOCBQUEUED);
		if (ret > 0 && pos)
			*pos = kio.ki_offset;
	} else {
		ret = -EINVAL;
	}
	if (ret > 0)
		event_modify(f);
	file_freeze_exit(f);
	return ret;
}

namespace {

ssize_t vfs_iter_transfer(file* f, iov_iter* iter, s64* pos, int direction, int rw_flags)
{
	kiocb kio;
	init_sync_kiocb(&kio, f);
	int err = kiocb_set_rw_flags(&kio, rw_flags, direction);
	if (err)
		return err;
	kio.ki_offset = pos ? *pos : 0;
	ssize_t ret = direction == READ ? call_read_iter(f, &kio, iter) : call_write_iter(f, &kio, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (pos)
		*pos = kio.ki_offset;
	return ret;
}

// The segment loop for files with only plain read/write operations.
ssize_t vfs_loop_transfer(file* f, iov_iter* iter, s64* pos, int direction, int rw_flags)
{
	if (rw_flags & ~RWF_HIPRI)
		return -EOPNOTSUPP;
	ssize_t total = 0;
	while (iov_iter_count(iter)) {
		const io_segment* seg = iter_iovec(iter);
		size_t len = min<size_t>(seg->length - iter->seg_offset, iov_iter_count(iter));
		char* base = reinterpret_cast<char*>(seg->base + iter->seg_offset);
		ssize_t n = direction == READ ? f->f_op->read(f, base, len, pos) : f->f_op->write(f, base, len, pos);
		if (n < 0) {
			if (!total)
				total = n;
			break;
		}
		total += n;
		iov_iter_advance(iter, static_cast<size_t>(n));
		if (static_cast<size_t>(n) != len)
			break;
	}
	return total;
}

} // namespace

ssize_t vfs_user_vector(file* f, const io_segment* uvec, unsigned int nr, s64* pos, int rw_flags, int direction)
{
	u32 need = direction == READ ? FM_READ : FM_WRITE;
	u32 can = direction == READ ? FM_CAN_READ : FM_CAN_WRITE;
	if (!(f->f_open_mode & need))
		return -EBADF;
	if (!(f->f_open_mode & can))
		return -EINVAL;

	io_segment fast[UIO_FASTIOV];
	io_segment* vec = fast;
	iov_iter iter;
	ssize_t total = import_iovec(direction == READ ? ITER_DEST : ITER_SOURCE, uvec, nr, UIO_FASTIOV, &vec, &iter);
	if (total < 0)
		return total;
	ssize_t ret = 0;
	if (total == 0) {
		if (direction == READ)
			event_access(f);
		kfree(vec);
		return 0;
	}
	ret = rw_verify_area(direction, f, pos, static_cast<size_t>(total));
	if (ret) {
		kfree(vec);
		return ret;
	}
	if (direction == WRITE)
		file_freeze_enter(f);
	bool has_iter = direction == READ ? f->f_op->read_iter : f->f_op->write_iter;
	if (has_iter)
		ret = vfs_iter_transfer(f, &iter, pos, direction, rw_flags);
	else
		ret = vfs_loop_transfer(f, &iter, pos, direction, rw_flags);
	if (direction == READ && ret >= 0)
		event_access(f);
	if (direction == WRITE && ret > 0)
		event_modify(f);
	if (direction == WRITE)
		file_freeze_exit(f);
	kfree(vec);
	return ret;
}

namespace {

// The checks of the kernel's iterator transfers: the operation, the open
// mode, and whether the table can do it. Writes through a ready iterator
// check the operation last.
int iter_transfer_checks(file* f, int direction, bool op_last)
{
	bool has_op = direction == READ ? f->f_op->read_iter : f->f_op->write_iter;
	if (!has_op && !op_last)
		return -EINVAL;
	if (!(f->f_open_mode & (direction == READ ? FM_READ : FM_WRITE)))
		return -EBADF;
	if (!(f->f_open_mode & (direction == READ ? FM_CAN_READ : FM_CAN_WRITE)))
		return -EINVAL;
	return has_op ? 0 : -EINVAL;
}

// Runs a transfer already checked; events and freeze protection around it.
ssize_t iter_transfer_run(file* f, kiocb* kio, iov_iter* iter, s64* pos, int rw_flags, int direction)
{
	size_t total = iov_iter_count(iter);
	if (!total) {
		if (direction == READ)
			event_access(f);
		return 0;
	}
	s64 offset = kio ? kio->ki_offset : 0;
	int err = rw_verify_area(direction, f, kio ? &offset : pos, total);
	if (err)
		return err;
	if (direction == WRITE) {
		if (kio)
			kiocb_freeze_enter(f);
		else
			file_freeze_enter(f);
	}
	ssize_t ret;
	if (kio)
		ret = direction == READ ? call_read_iter(f, kio, iter) : call_write_iter(f, kio, iter);
	else
		ret = vfs_iter_transfer(f, iter, pos, direction, rw_flags);
	if (direction == READ && ret >= 0)
		event_access(f);
	if (direction == WRITE && ret > 0)
		event_modify(f);
	if (direction == WRITE) {
		if (!kio)
			file_freeze_exit(f);
		else if (ret != -EIOCBQUEUED)
			kiocb_freeze_exit(f);
	}
	return ret;
}

} // namespace

ssize_t vfs_iter_read(file* f, iov_iter* iter, s64* pos, int rw_flags)
{
	int err = iter_transfer_checks(f, READ, false);
	return err ? err : iter_transfer_run(f, nullptr, iter, pos, rw_flags, READ);
}

ssize_t vfs_iter_write(file* f, iov_iter* iter, s64* pos, int rw_flags)
{
	int err = iter_transfer_checks(f, WRITE, true);
	return err ? err : iter_transfer_run(f, nullptr, iter, pos, rw_flags, WRITE);
}

ssize_t vfs_iocb_iter_read(file* f, kiocb* kio, iov_iter* iter)
{
	int err = iter_transfer_checks(f, READ, false);
	return err ? err : iter_transfer_run(f, kio, iter, nullptr, 0, READ);
}

ssize_t vfs_iocb_iter_write(file* f, kiocb* kio, iov_iter* iter)
{
	int err = iter_transfer_checks(f, WRITE, false);
	return err ? err : iter_transfer_run(f, kio, iter, nullptr, 0, WRITE);
}

// --- Kernel reads and writes ---

namespace {

rate_limit_state warn_unsupported_state = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

bool kernel_io_unsupported(file* f, const char* op, bool has_plain, bool has_iter)
{
	if (has_iter && !has_plain)
		return false;
	if (___ratelimit(&warn_unsupported_state, "warn_unsupported")) {
		task_struct* t = get_current();
		pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, f, t->pid,
			t->command_name);
	}
	return true;
}

} // namespace

ssize_t kernel_read_unchecked(file* f, void* buf, size_t count, s64* pos)
{
	count = min(count, RW_COUNT_LIMIT);
	if (WARN_ON_ONCE(!(f->f_open_mode & FM_READ)))
		return -EINVAL;
	if (!(f->f_open_mode & FM_CAN_READ))
		return -EINVAL;
	if (kernel_io_unsupported(f, "read", f->f_op->read, f->f_op->read_iter))
		return -EINVAL;
	kiocb kio;
	init_sync_kiocb(&kio, f);
	kio.ki_offset = pos ? *pos : 0;
	io_segment seg;
	iov_iter iter;
	iov_iter_kbuf(&iter, ITER_DEST, &seg, buf, count);
	ssize_t ret = call_read_iter(f, &kio, &iter);
	if (ret > 0) {
		if (pos)
			*pos = kio.ki_offset;
		event_access(f);
	}
	return ret;
}

ssize_t kernel_write_iter_unchecked(file* f, iov_iter* from, s64* pos)
{
	if (WARN_ON_ONCE(!(f->f_open_mode & FM_WRITE)))
		return -EBADF;
	if (!(f->f_open_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (kernel_io_unsupported(f, "write", f->f_op->write, f->f_op->write_iter))
		return -EINVAL;
	kiocb kio;
	init_sync_kiocb(&kio, f);
	kio.ki_offset = pos ? *pos : 0;
	ssize_t ret = call_write_iter(f, &kio, from);
	if (ret > 0) {
		if (pos)
			*pos = kio.ki_offset;
		event_modify(f);
	}
	return ret;
}

ssize_t __kernel_write(file* f, const void* buf, size_t count, s64* pos)
{
	io_segment seg;
	iov_iter iter;
	iov_iter_kbuf(&iter, ITER_SOURCE, &seg, const_cast<void*>(buf), min(count, RW_COUNT_LIMIT));
	return kernel_write_iter_unchecked(f, &iter, pos);
}

ssize_t kernel_read(file* f, void* buf, size_t count, s64* pos)
{
	int err = rw_verify_area(READ, f, pos, count);
	if (err)
		return err;
	return kernel_read_unchecked(f, buf, count, pos);
}

ssize_t kernel_write(file* f, const void* buf, size_t count, s64* pos)
{
	int err = rw_verify_area(WRITE, f, pos, count);
	if (err)
		return err;
	file_freeze_enter(f);
	ssize_t ret = __kernel_write(f, buf, count, pos);
	file_freeze_exit(f);
	return ret;
}

} // namespace tarvo
