// "dev/tty": whether unprivileged callers may insert input characters and
// whether an unknown line discipline may be loaded on demand.
#include <tarvo/init.h>
#include <tarvo/sysctl.h>

#include "tty_internal.h"

namespace tarvo {

namespace {

const sysctl_table_entry tty_table[] = {
	{"legacy_tiocsti", &tty_legacy_tiocsti, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
	{"ldisc_autoload", &tty_ldisc_autoload, sizeof(int), 0644, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
};

int __init tty_sysctl_init()
{
	register_sysctl_init("dev/tty", tty_table);
	return 0;
}
device_initcall(tty_sysctl_init);

} // namespace

} // namespace tarvo
