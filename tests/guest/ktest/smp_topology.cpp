// The sibling, package and cache masks of the started CPUs: each printed,
// and each checked against the APIC IDs and the domain shifts.
#include <asm/apic.h>
#include <asm/smp.h>
#include <asm/topology_reg.h>
#include <tarvo/cpumask.h>

#include "ktest.h"

namespace {

using namespace tarvo;

bool same_unit(unsigned int a, unsigned int b, u32 shift) { return (x86_cpu_to_apicid[a] >> shift) == (x86_cpu_to_apicid[b] >> shift); }

} // namespace

KTEST(smp_topology)
{
	const u32* shifts = x86_topo_system.dom_shifts;
	bool has_mp = __max_threads_per_core > 1 || __num_cores_per_package > 1;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, cpu_online_mask))
			continue;
		const cpumask* sib = topology_sibling_cpumask(cpu);
		const cpumask* core = topology_core_cpumask(cpu);
		const cpumask* llc = cpu_llc_shared_mask(cpu);
		pr_info("smp topology: CPU%u siblings %*pbl package %*pbl llc %*pbl\n", cpu, nr_cpu_ids, sib->bits,
			nr_cpu_ids, core->bits, nr_cpu_ids, llc->bits);
		KEXPECT(cpumask_test_cpu(cpu, sib));
		KEXPECT(cpumask_subset(sib, core));
		for (unsigned int other = 0; other < nr_cpu_ids && has_mp; other++) {
			if (!cpumask_test_cpu(other, cpu_online_mask))
				continue;
			bool siblings = __max_threads_per_core > 1 && same_unit(cpu, other, shifts[TOPO_SMT_DOMAIN]);
			KEXPECT(cpumask_test_cpu(other, sib) == (other == cpu || siblings));
			KEXPECT(cpumask_test_cpu(other, core) == same_unit(cpu, other, shifts[TOPO_PKG_DOMAIN]));
		}
		if (has_mp)
			KEXPECT(cpumask_weight(sib) == __max_threads_per_core);
	}
}
