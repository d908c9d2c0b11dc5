// The scheduling-domain chains of the started CPUs that keep domain
// housekeeping, built from the x86 topology masks: each chain printed, its
// lowest level the CPU's siblings (or its cache group without SMT), each
// level's span the sibling, cache or on-line mask within those CPUs, the
// isolated CPUs without domains, and the published chains the same as a
// fresh build.
#include <asm/smp.h>
#include <tarvo/cpu.h>
#include <tarvo/cpumask.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched_isolation.h>
#include <tarvo/sched_topology.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "ktest.h"

namespace {

using namespace tarvo;

cpumask domain_cpus;

// The on-line CPUs a level of the x86 table gives cpu; the domain spans
// those that keep domain housekeeping, its intervals follow all of them.
cpumask level_cpus(const char* level, unsigned int cpu)
{
	cpumask m{};
	if (!strcmp(level, "SMT"))
		cpumask_and(&m, topology_sibling_cpumask(cpu), cpu_online_mask);
	else if (!strcmp(level, "MC"))
		cpumask_and(&m, cpu_llc_shared_mask(cpu), cpu_online_mask);
	else
		cpumask_copy(&m, cpu_online_mask);
	return m;
}

cpumask expected_span(const char* level, unsigned int cpu)
{
	cpumask m = level_cpus(level, cpu);
	cpumask_and(&m, &m, &domain_cpus);
	return m;
}

void check_chain(const sched_domain* sd, unsigned int cpu)
{
	cpumask smt = expected_span("SMT", cpu);
	unsigned int siblings = cpumask_weight(&smt);
	if (!cpumask_test_cpu(cpu, &domain_cpus) || cpumask_weight(&domain_cpus) == 1) {
		KEXPECT(!sd);
		return;
	}
	KEXPECT(sd);
	if (!sd)
		return;
	KEXPECT(!strcmp(sd->name, siblings > 1 ? "SMT" : "MC") || !strcmp(sd->name, "PKG"));
	for (; sd; sd = sd->parent) {
		cpumask want = expected_span(sd->name, cpu);
		KEXPECT(cpumask_equal(&sd->span, &want));
		KEXPECT(sd->span_weight > 1);
		KEXPECT(sd->imbalance_pct == (!strcmp(sd->name, "SMT") ? 110u : 117u));
		cpumask all = level_cpus(sd->name, cpu);
		unsigned int w = cpumask_weight(&all);
		KEXPECT(sd->min_interval == w && sd->max_interval == 2 * w);
		KEXPECT(cpumask_test_cpu(cpu, &sd->groups->span));
		if (!sd->parent)
			KEXPECT(cpumask_equal(&sd->span, &domain_cpus));
	}
}

} // namespace

KTEST(sched_domains)
{
	cpumask_and(&domain_cpus, cpu_online_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
	pr_info("sched domains: CPUs %*pbl\n", nr_cpu_ids, domain_cpus.bits);
	domain_set* set = nullptr;
	KEXPECT(domains_build(&domain_cpus, default_topology(), -1, &set) == 0);
	char* buf = static_cast<char*>(kmalloc(2048, GFP_KERNEL));
	KEXPECT(buf);
	if (!set || !buf)
		return;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		(void)domains_format(set->base[cpu], static_cast<int>(cpu), buf, 2048);
		pr_info("%s", buf);
		check_chain(set->base[cpu], cpu);
	}
	// Once every on-line CPU takes tasks, the published chains are the same.
	if (cpumask_equal(cpu_active_mask, cpu_online_mask)) {
		partition_domains();
		rcu_read_lock();
		for_each_cpu(cpu, cpu_online_mask) {
			const sched_domain* mine = cpu_domain(static_cast<int>(cpu));
			const sched_domain* fresh = set->base[cpu];
			for (; mine && fresh; mine = mine->parent, fresh = fresh->parent)
				KEXPECT(cpumask_equal(&mine->span, &fresh->span) && mine->flags == fresh->flags);
			KEXPECT(!mine && !fresh);
			if (cpumask_test_cpu(cpu, &domain_cpus)) {
				KEXPECT(cpumask_equal(&cpu_root_domain(static_cast<int>(cpu))->span, &domain_cpus));
			}
		}
		rcu_read_unlock();
	}
	kfree(buf);
	domains_free(set);
}
