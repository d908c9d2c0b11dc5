// "kernel.pid_max": the ceiling of process numbers, within the limits set
// at start-up for the number of possible CPUs.
#include <tarvo/init.h>
#include <tarvo/pid.h>
#include <tarvo/sysctl.h>

namespace tarvo {

namespace {

const sysctl_table_entry pid_table[] = {
	{"pid_max", &pid_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &pid_max_lowest, &pid_max_highest},
};

int __init pid_sysctl_init()
{
	register_sysctl_init("kernel", pid_table);
	return 0;
}
subsys_initcall(pid_sysctl_init);

} // namespace

} // namespace tarvo
