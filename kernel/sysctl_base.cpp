// The "kernel" and "vm" base tables: the settings of the process core and
// of the sysctl handlers themselves. Other subsystems register their own
// tables next to their code.
#include <tarvo/sysctl.h>

#include <tarvo/init.h>
#include <tarvo/kobject.h>

namespace tarvo {

namespace {

const int writes_strict_min = -1;

const sysctl_table_entry kern_table[] = {
	{"sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 &writes_strict_min, SYSCTL_ONE},
	{"tainted", nullptr, sizeof(unsigned long), 0644, taint_mask_handler, nullptr, nullptr, nullptr},
	{"hotplug", uevent_helper, UEVENT_HELPER_PATH_LEN, 0644, proc_dostring, nullptr, nullptr, nullptr},
};

} // namespace

void sysctl_base_tables_register()
{
	register_sysctl_init("kernel", kern_table);
}

} // namespace tarvo
