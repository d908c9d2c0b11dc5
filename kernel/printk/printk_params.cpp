// The boot parameters of the log and of the panic path.
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kmsg_dump.h>
#include <tarvo/kstrtox.h>
#include <tarvo/moduleparam.h>
#include <tarvo/panic.h>
#include <tarvo/string.h>

#include "earlycon.h"
#include "internal.h"
#include "kmsg.h"
#include "log_buffer.h"

namespace tarvo {

extern bool keep_bootcon;

namespace {

int __init ignore_loglevel_setup(char*)
{
	ignore_loglevel = true;
	pr_info("printk: debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

int __init keep_bootcon_setup(char*)
{
	keep_bootcon = true;
	pr_info("printk: debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

int __init log_buf_len_setup(char* value) { return log_buf_len_param(value); }
early_param("log_buf_len", log_buf_len_setup);

int __init earlycon_setup_param(char* value) { return earlycon_param(value); }
early_param("earlycon", earlycon_setup_param);

int __init console_setup(char* value)
{
	(void)console_param(value);
	return 1;
}
__setup("console=", console_setup);

int __init console_msg_format_setup(char* value)
{
	if (!strcmp(value, "syslog"))
		console_line_format = console_line_format_kind::syslog;
	else if (!strcmp(value, "default"))
		console_line_format = console_line_format_kind::plain;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

int __init devkmsg_setup(char* value) { return devkmsg_param(value); }
__setup("printk.devkmsg=", devkmsg_setup);

int __init no_console_suspend_setup(char*)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", no_console_suspend_setup);

int __init oops_setup(char* value)
{
	if (!value)
		return -EINVAL;
	if (!strcmp(value, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

int __init panic_on_taint_setup(char* value)
{
	if (!value)
		return -EINVAL;
	char* comma = strchr(value, ',');
	bool nousertaint = false;
	if (comma) {
		*comma = '\0';
		nousertaint = !strcmp(comma + 1, "nousertaint");
	}
	unsigned long mask;
	if (kstrtoul(value, 16, &mask) || !mask)
		return -EINVAL;
	set_panic_on_taint(mask);
	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", mask, nousertaint ? "enabled" : "disabled");
	return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

} // namespace

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);
module_param_named("printk.", always_kmsg_dump, always_kmsg_dump, bool, 0644);
module_param_named("printk.", time, print_time_stamps, bool, 0644);
module_param_named("printk.", ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_named("printk.", console_no_auto_verbose, console_no_auto_verbose, bool, 0644);

} // namespace tarvo
