// The log's "kernel" files: the four console levels, the shared rate limit
// of printk_ratelimit(), the print delay, the /dev/kmsg write mode, who may
// read the log and whether printed kernel addresses are hidden.
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/sysctl.h>

#include "printk/kmsg.h"

namespace tarvo {

namespace {

const int print_delay_max = 10000;

// Who may read the log and see addresses is for the administrator to say.
int admin_int_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(e, write, buffer, length, pos);
}

// The /dev/kmsg write mode as one of its three words. A mode given on the
// command line is locked; any other text leaves word and mode as they were.
int devkmsg_sysctl(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (!write)
		return proc_dostring(e, write, buffer, length, pos);
	if (devkmsg_mode & DEVKMSG_LOCKED)
		return -EINVAL;
	char old_text[sizeof(devkmsg_mode_text)];
	memcpy(old_text, devkmsg_mode_text, sizeof(old_text));
	size_t written = *length;
	int err = proc_dostring(e, write, buffer, length, pos);
	if (err)
		return err;
	unsigned int mode;
	int matched = devkmsg_mode_parse(devkmsg_mode_text, &mode);
	// The word and the newline that ends it, nothing more.
	if (matched < 0 || size_t(matched) + 1 != written) {
		memcpy(devkmsg_mode_text, old_text, sizeof(old_text));
		return -EINVAL;
	}
	devkmsg_mode = mode;
	return 0;
}

const sysctl_table_entry printk_sysctls[] = {
	{"printk", console_printk, sizeof(console_printk), 0644, proc_dointvec},
	{"printk_ratelimit", &log_ratelimit.interval, sizeof(int), 0644, proc_dointvec_jiffies},
	{"printk_ratelimit_burst", &log_ratelimit.burst, sizeof(int), 0644, proc_dointvec},
	{"printk_delay", &printk_delay_msec, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 &print_delay_max},
	{"printk_devkmsg", devkmsg_mode_text, sizeof(devkmsg_mode_text), 0644, devkmsg_sysctl},
	{"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, admin_int_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"kptr_restrict", &kptr_restrict, sizeof(int), 0644, admin_int_minmax, nullptr, SYSCTL_ZERO, SYSCTL_TWO},
};

int __init printk_sysctl_init()
{
	register_sysctl_init("kernel", printk_sysctls);
	return 0;
}
late_initcall(printk_sysctl_init);

} // namespace

} // namespace tarvo
