// Which CPUs share a last-level cache and which share other resources, as
// the wake-up path asks it. Until a domain builder describes the machine,
// every CPU counts as one cache domain: a wake-up then goes through the
// target's wake list only when the target is idle.
#include <tarvo/sched.h>

#include "sched.h"

namespace tarvo {

static int llc_id[NR_CPUS];
static int share_id[NR_CPUS];

void sched_set_cache_ids(int cpu, int llc, int share)
{
	WRITE_ONCE(llc_id[cpu], llc);
	WRITE_ONCE(share_id[cpu], share);
}

bool cpus_share_cache_check(int a, int b)
{
	return a == b || READ_ONCE(llc_id[a]) == READ_ONCE(llc_id[b]);
}

bool cpus_share_resources_check(int a, int b)
{
	return a == b || READ_ONCE(share_id[a]) == READ_ONCE(share_id[b]);
}

} // namespace tarvo
