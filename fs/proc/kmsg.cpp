// /proc/kmsg: the kernel log read as a stream, each record once, through
// the log's own reader (the one the syslog call uses). Opening it needs the
// syslog capability; reads are not checked again.
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/poll.h>
#include <tarvo/slab.h>
#include <asm/uaccess.h>

#include "../../kernel/printk/internal.h"
#include "../../kernel/printk/kmsg.h"
#include "proc_base.h"

namespace tarvo {

namespace {

constexpr size_t KMSG_CHUNK = 8192;

int kmsg_open(inode*, file*)
{
	if (int err = syslog_permission_check(SYSLOG_ACTION_OPEN, SYSLOG_FROM_PROC))
		return err;
	return int(syslog_action_run(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC));
}

int kmsg_release(inode*, file*)
{
	(void)syslog_action_run(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

ssize_t kmsg_read(file* f, char* ubuf, size_t count, s64*)
{
	if ((f->f_open_flags & O_NONBLOCK) && syslog_action_run(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) == 0)
		return -EAGAIN;
	size_t len = count < KMSG_CHUNK ? count : KMSG_CHUNK;
	char* buf = static_cast<char*>(kmalloc(len ? len : 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	long n = syslog_action_run(SYSLOG_ACTION_READ, buf, int(len), SYSLOG_FROM_PROC);
	if (n > 0 && copy_to_user(ubuf, buf, size_t(n)))
		n = -EFAULT;
	kfree(buf);
	return n;
}

unsigned int kmsg_poll(file* f, poll_wait_table* pt)
{
	poll_wait(f, &log_readers_wait, pt);
	if (syslog_action_run(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) > 0)
		return POLLIN | POLLRDNORM;
	return 0;
}

const proc_entry_ops kmsg_ops = {
	.flags = PROC_ENTRY_PERMANENT,
	.open = kmsg_open,
	.read = kmsg_read,
	.llseek = generic_file_llseek,
	.release = kmsg_release,
	.poll = kmsg_poll,
};

} // namespace

void proc_kmsg_start() { proc_create("kmsg", 0400, nullptr, &kmsg_ops); }

} // namespace tarvo
