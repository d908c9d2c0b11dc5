// A CPU coming or going: what the log holds goes out to the consoles now
// (a CPU going down may have been the one due to print it). Not while the
// machine is suspending or resuming: consoles may be asleep.
#include <tarvo/console.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/init.h>

#include "internal.h"

namespace tarvo {

static int console_cpu_event(unsigned int)
{
	if (cpuhp_tasks_frozen)
		return 0;
	console_flush_plan plan = get_console_flush_plan();
	if (plan.flush_nbcon_atomic)
		nbcon_flush_all_atomic();
	if (plan.flush_legacy_direct && console_trylock())
		console_unlock();
	return 0;
}

static int __init console_hotplug_init()
{
	(void)__cpuhp_setup_state(CPUHP_PRINTK_DEAD, "printk:dead", false, nullptr, console_cpu_event);
	(void)__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "printk:online", false, console_cpu_event, nullptr);
	return 0;
}
late_initcall(console_hotplug_init);

} // namespace tarvo
