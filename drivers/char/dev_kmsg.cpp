// /dev/kmsg (memory-device minor 11): the kernel log as one extended record
// per read, and a way for programs to store their own messages in it.
// Every open file has its own reading position and write rate limit.
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/open.h>
#include <tarvo/poll.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/uio.h>

#include "../../kernel/printk/internal.h"
#include "../../kernel/printk/kmsg.h"
#include "dev_kmsg.h"

namespace tarvo {

namespace {

[[nodiscard]] kmsg_reader* reader_of(const file* f) { return static_cast<kmsg_reader*>(f->f_private); }

int devkmsg_open(inode*, file* f)
{
	if ((READ_ONCE(devkmsg_mode) & ~DEVKMSG_LOCKED) == DEVKMSG_OFF)
		return -EPERM;
	// Writing needs no permission: any program may log.
	if ((f->f_open_flags & O_ACCMODE) != O_WRONLY) {
		if (int err = syslog_permission_check(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER))
			return err;
	}
	auto* reader = static_cast<kmsg_reader*>(kmalloc(sizeof(kmsg_reader), GFP_KERNEL));
	if (!reader)
		return -ENOMEM;
	kmsg_reader_init(reader);
	f->f_private = reader;
	return 0;
}

ssize_t devkmsg_read(kiocb* iocb, iov_iter* to)
{
	file* f = iocb->ki_file;
	kmsg_reader* reader = reader_of(f);
	bool nonblock = (f->f_open_flags & O_NONBLOCK) || (iocb->ki_io_flags & IO_NOWAIT);
	if (int err = mutex_lock_interruptible(&reader->reader_lock))
		return err;
	ssize_t len = kmsg_read_record(reader, iov_iter_count(to), nonblock);
	if (len > 0 && copy_to_iter(reader->buffers.outbuf, size_t(len), to) != size_t(len))
		len = -EFAULT;
	mutex_unlock(&reader->reader_lock);
	return len;
}

ssize_t devkmsg_write(kiocb* iocb, iov_iter* from)
{
	size_t count = iov_iter_count(from);
	long verdict = kmsg_write_admit(reader_of(iocb->ki_file), count, task_comm(get_current()));
	if (verdict)
		return verdict;
	char* text = static_cast<char*>(kmalloc(count + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	size_t copied = copy_from_iter(text, count, from);
	if (copied != count) {
		iov_iter_revert(from, copied);
		kfree(text);
		return -EFAULT;
	}
	text[count] = '\0';
	kmsg_store_text(text);
	kfree(text);
	return static_cast<ssize_t>(count);
}

s64 devkmsg_llseek(file* f, s64 offset, int whence) { return kmsg_seek(reader_of(f), offset, whence); }

unsigned int devkmsg_poll(file* f, poll_wait_table* pt)
{
	poll_wait(f, &log_readers_wait, pt);
	// Pairs with the barrier of the wake-up after a record is stored.
	smp_mb();
	kmsg_ready ready = kmsg_poll_state(reader_of(f));
	if (!ready.readable)
		return 0;
	unsigned int mask = POLLIN | POLLRDNORM;
	if (ready.lost)
		mask |= POLLERR | POLLPRI;
	return mask;
}

int devkmsg_release(inode*, file* f)
{
	kmsg_reader* reader = reader_of(f);
	kmsg_reader_release(reader, task_comm(get_current()));
	kfree(reader);
	return 0;
}

} // namespace

const file_operations kmsg_fops = {
	.llseek = devkmsg_llseek,
	.read_iter = devkmsg_read,
	.write_iter = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};

} // namespace tarvo
