// The "kernel" files of unclaimed NMIs: whether an unknown NMI, an
// unrecovered one (system error) or an I/O-check NMI ends in a panic.
#include <asm/nmi.h>
#include <tarvo/init.h>
#include <tarvo/sysctl.h>

namespace tarvo {

namespace {

const sysctl_table_entry nmi_sysctls[] = {
	{"unknown_nmi_panic", &unknown_nmi_panic, sizeof(int), 0644, proc_dointvec},
	{"panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi, sizeof(int), 0644, proc_dointvec},
	{"panic_on_io_nmi", &panic_on_io_nmi, sizeof(int), 0644, proc_dointvec},
};

int __init nmi_sysctl_init()
{
	register_sysctl_init("kernel", nmi_sysctls);
	return 0;
}
late_initcall(nmi_sysctl_init);

} // namespace

} // namespace tarvo
