// The isolation boot parameters on the kernel's own record, and the query
// that depends on the boot state.
#include <asm/topology_reg.h>
#include <tarvo/bug.h>
#include <tarvo/init.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/smp.h>
#include <tarvo/start.h>

#include "isolation.h"

namespace tarvo {

unsigned int housekeeping_any_cpu(int type)
{
	if (housekeeping_type_active(type)) {
		unsigned int cpu = cpumask_first_and(&housekeeping.cpus[type], cpu_online_mask);
		if (cpu < nr_cpu_ids)
			return cpu;
		WARN_ON_ONCE(system_state == SYSTEM_RUNNING || type != HK_TYPE_TIMER);
	}
	return smp_processor_id();
}

static int isolcpus_param(char* value)
{
	housekeeping_isolcpus_parse(&housekeeping, value ? value : "", smp_processor_id(), setup_max_cpus);
	return 1;
}
__setup("isolcpus=", isolcpus_param);

static int nohz_full_param(char* value)
{
	housekeeping_nohz_full_parse(&housekeeping, value ? value : "", smp_processor_id(), setup_max_cpus);
	return 1;
}
__setup("nohz_full=", nohz_full_param);

} // namespace tarvo
