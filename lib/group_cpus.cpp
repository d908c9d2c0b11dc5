// Spreading CPUs over groups evenly. All CPUs belong to one memory node
// here, so the per-node share computation reduces to that node's share.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/group_cpus.h>
#include <tarvo/minmax.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

unsigned int first_in(const cpumask* m)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (cpumask_test_cpu(cpu, m))
			return cpu;
	}
	return nr_cpu_ids;
}

// Moves up to cpus_per_grp CPUs from nmsk into dst: the lowest CPU, then
// its siblings, and again.
void grp_spread_init_one(cpumask* dst, cpumask* nmsk, unsigned int cpus_per_grp)
{
	while (cpus_per_grp > 0) {
		unsigned int cpu = first_in(nmsk);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, dst);
		cpus_per_grp--;
		if (!topology_sibling_cpumask)
			continue;
		const cpumask* siblings = topology_sibling_cpumask(cpu);
		for (unsigned int sibl = 0; sibl < nr_cpu_ids && cpus_per_grp > 0; sibl++) {
			if (!cpumask_test_cpu(sibl, siblings) || !cpumask_test_cpu(sibl, nmsk))
				continue;
			cpumask_clear_cpu(sibl, nmsk);
			cpumask_set_cpu(sibl, dst);
			cpus_per_grp--;
		}
	}
}

// Spreads the CPUs of cpu_mask over numgrps groups from startgrp on;
// returns the groups handed out.
unsigned int group_one_set(unsigned int startgrp, unsigned int numgrps, const cpumask* cpu_mask, cpumask* masks)
{
	cpumask nmsk = *cpu_mask;
	unsigned int ncpus = cpumask_weight(&nmsk);
	if (!ncpus)
		return 0;
	unsigned int curgrp = startgrp;
	unsigned int last_grp = numgrps;
	// One node: a single group takes all of its CPUs.
	if (numgrps <= 1) {
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			if (cpumask_test_cpu(cpu, &nmsk))
				cpumask_set_cpu(cpu, &masks[curgrp]);
		}
		return numgrps;
	}

	unsigned int ngroups = min(numgrps, ncpus);
	unsigned int extra_grps = ncpus % ngroups;
	for (unsigned int v = ngroups; v > 0; v--) {
		unsigned int cpus_per_grp = ncpus / ngroups;
		// The first (ncpus mod ngroups) groups take one more.
		if (extra_grps) {
			cpus_per_grp++;
			extra_grps--;
		}
		if (curgrp >= last_grp)
			curgrp = 0;
		grp_spread_init_one(&masks[curgrp], &nmsk, cpus_per_grp);
		curgrp++;
	}
	return ngroups;
}

} // namespace

cpumask* group_cpus_evenly(unsigned int numgrps)
{
	if (!numgrps)
		return nullptr;
	auto* masks = static_cast<cpumask*>(kcalloc(numgrps, sizeof(cpumask), GFP_KERNEL));
	if (!masks)
		return nullptr;

	// One copy of the present mask serves both stages.
	cpumask present = *cpu_present_mask;
	unsigned int nr_present = group_one_set(0, numgrps, &present, masks);

	cpumask others;
	cpumask_clear(&others);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (cpumask_test_cpu(cpu, cpu_possible_mask) && !cpumask_test_cpu(cpu, &present))
			cpumask_set_cpu(cpu, &others);
	}
	unsigned int start = nr_present >= numgrps ? 0 : nr_present;
	unsigned int nr_others = group_one_set(start, numgrps, &others, masks);

	WARN_ON(nr_present + nr_others < numgrps);
	return masks;
}

} // namespace tarvo
