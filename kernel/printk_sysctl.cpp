// The log's "kernel" files: the four console levels, who may read the log
// and whether printed kernel addresses are hidden.
#include <tarvo/init.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/sysctl.h>

#include "printk/kmsg.h"

namespace tarvo {

namespace {

const sysctl_table_entry printk_table[] = {
	{"printk", console_printk, sizeof(console_printk), 0644, proc_dointvec},
	{"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
	{"kptr_restrict", &kptr_restrict, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_TWO},
};

int __init printk_sysctl_init()
{
	register_sysctl_init("kernel", printk_table);
	return 0;
}
late_initcall(printk_sysctl_init);

} // namespace

} // namespace tarvo
