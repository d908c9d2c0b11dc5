// The syslog system call: the log's reader actions from user space, with
// the access rule of "dmesg_restrict" (set: only holders of the syslog
// capability; clear: anyone may read the whole log and ask its size).
// /proc/kmsg and /dev/kmsg apply the same rule when they are opened.
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/syscalls.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

#include "printk/kmsg.h"

namespace tarvo {

int syslog_permission_check(int action, int source)
{
	// An open /proc/kmsg was checked when it was opened.
	if (source == SYSLOG_FROM_PROC && action != SYSLOG_ACTION_OPEN)
		return 0;
	if (!READ_ONCE(dmesg_restrict) && (action == SYSLOG_ACTION_READ_ALL || action == SYSLOG_ACTION_SIZE_BUFFER))
		return 0;
	return capable(CAP_SYSLOG) ? 0 : -EPERM;
}

namespace {

bool action_reads(int action)
{
	return action == SYSLOG_ACTION_READ || action == SYSLOG_ACTION_READ_ALL || action == SYSLOG_ACTION_READ_CLEAR;
}

} // namespace

long sys_syslog(pt_regs* regs)
{
	int action = int(regs->di);
	char* ubuf = reinterpret_cast<char*>(regs->si);
	int len = int(regs->dx);
	if (int err = syslog_permission_check(action, SYSLOG_FROM_READER))
		return err;
	if (!action_reads(action))
		return syslog_action_run(action, nullptr, len, SYSLOG_FROM_READER);
	if (!ubuf || len < 0)
		return -EINVAL;
	if (len == 0)
		return 0;
	if (!access_ok(ubuf, size_t(len)))
		return -EFAULT;
	long limit = syslog_action_run(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER);
	if (limit > 0 && len > limit)
		len = int(limit);
	char* buf = static_cast<char*>(kmalloc(size_t(len), GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	long n = syslog_action_run(action, buf, len, SYSLOG_FROM_READER);
	if (n > 0 && copy_to_user(ubuf, buf, size_t(n)))
		n = -EFAULT;
	kfree(buf);
	return n;
}

} // namespace tarvo
