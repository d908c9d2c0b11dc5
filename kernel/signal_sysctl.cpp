// The signal settings under /proc/sys: "kernel.print-fatal-signals" (the
// report of a fatal core-class signal) and "debug.exception-trace" (the
// trap handlers' line for a user fault that kills its program).
#include <tarvo/init.h>
#include <tarvo/signal.h>
#include <tarvo/sysctl.h>

namespace tarvo {

int show_unhandled_signals = 1;

namespace {

const sysctl_table_entry signal_kernel_table[] = {
	{"print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, proc_dointvec},
};

const sysctl_table_entry signal_debug_table[] = {
	{"exception-trace", &show_unhandled_signals, sizeof(int), 0644, proc_dointvec},
};

int __init signal_sysctl_init()
{
	register_sysctl_init("kernel", signal_kernel_table);
	register_sysctl_init("debug", signal_debug_table);
	return 0;
}
subsys_initcall(signal_sysctl_init);

} // namespace

} // namespace tarvo
