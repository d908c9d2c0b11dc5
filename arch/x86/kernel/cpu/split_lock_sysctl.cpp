// kernel.split_lock_mitigate: whether a task that takes a split-lock trap
// waits its turn to run with detection off (1) or not (0).
#include <asm/cpu_policy.h>
#include <tarvo/init.h>
#include <tarvo/sysctl.h>

namespace tarvo {

namespace {

const unsigned int mitigate_min = 0, mitigate_max = 1;

const sysctl_table_entry sld_sysctls[] = {
	{"split_lock_mitigate", &split_lock_mitigate, sizeof(u32), 0644, proc_douintvec_minmax, nullptr, &mitigate_min,
	 &mitigate_max},
};

int split_lock_sysctl_init()
{
	(void)register_sysctl("kernel", sld_sysctls);
	return 0;
}
late_initcall(split_lock_sysctl_init);

} // namespace

} // namespace tarvo
