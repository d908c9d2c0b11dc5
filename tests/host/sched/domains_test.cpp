// The scheduling-domain builder on synthetic topologies: the levels each
// CPU keeps, their balancing parameters and groups, the degenerate levels
// cut out, the relax level, and masks that do not nest.
#include <gtest/gtest.h>

#include <tarvo/errno.h>
#include <tarvo/sched_topology.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarvo_host.h"

namespace tarvo {
namespace {

// A machine: CPUs per SMT core, cores per cache, caches per package.
struct machine {
	unsigned int threads;
	unsigned int cores;
	unsigned int packages;
};

cpumask smt_masks[16];
cpumask llc_masks[16];
cpumask pkg_masks[16];

const cpumask* smt_mask(unsigned int cpu) { return &smt_masks[cpu]; }
const cpumask* llc_mask(unsigned int cpu) { return &llc_masks[cpu]; }
const cpumask* pkg_mask(unsigned int cpu) { return &pkg_masks[cpu]; }
int smt_flags() { return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC; }
int llc_flags() { return SD_SHARE_LLC; }

const sched_domain_topology_level levels[] = {
	{smt_mask, smt_flags, 0, "SMT"},
	{llc_mask, llc_flags, 0, "MC"},
	{pkg_mask, nullptr, 0, "PKG"},
	{},
};

// CPUs are numbered thread-first, as QEMU numbers them; every package is
// one cache and the top level spans every CPU.
cpumask describe(machine m)
{
	unsigned int n = m.threads * m.cores * m.packages;
	nr_cpu_ids = n;
	cpumask all{};
	for (unsigned int cpu = 0; cpu < n; cpu++) {
		smt_masks[cpu] = llc_masks[cpu] = pkg_masks[cpu] = cpumask{};
		cpumask_set_cpu(cpu, &all);
	}
	for (unsigned int cpu = 0; cpu < n; cpu++) {
		for (unsigned int j = 0; j < n; j++) {
			if (j / m.threads == cpu / m.threads)
				cpumask_set_cpu(j, &smt_masks[cpu]);
			if (j / (m.threads * m.cores) == cpu / (m.threads * m.cores))
				cpumask_set_cpu(j, &llc_masks[cpu]);
		}
		pkg_masks[cpu] = all;
	}
	return all;
}

struct level_expect {
	const char* name;
	unsigned int weight;
	unsigned long min_interval, max_interval;
	unsigned int imbalance_pct, cache_nice_tries;
	unsigned int groups, group_weight, group_cores;
};

std::vector<level_expect> chain_of(const sched_domain* sd)
{
	std::vector<level_expect> out;
	for (; sd; sd = sd->parent) {
		unsigned int n = 0;
		const sched_group* sg = sd->groups;
		do {
			n++;
			sg = sg->next;
		} while (sg != sd->groups);
		out.push_back({sd->name, sd->span_weight, sd->min_interval, sd->max_interval, sd->imbalance_pct,
			       sd->cache_nice_tries, n, sd->groups->group_weight, sd->groups->cores});
	}
	return out;
}

bool operator==(const level_expect& a, const level_expect& b)
{
	return !strcmp(a.name, b.name) && a.weight == b.weight && a.min_interval == b.min_interval &&
	       a.max_interval == b.max_interval && a.imbalance_pct == b.imbalance_pct &&
	       a.cache_nice_tries == b.cache_nice_tries && a.groups == b.groups && a.group_weight == b.group_weight &&
	       a.group_cores == b.group_cores;
}

void PrintTo(const level_expect& e, std::ostream* os)
{
	*os << e.name << " w" << e.weight << " " << e.min_interval << ".." << e.max_interval << " imb" << e.imbalance_pct
	    << " cnt" << e.cache_nice_tries << " groups " << e.groups << "x" << e.group_weight << " cores "
	    << e.group_cores;
}

struct chain_case {
	const char* what;
	machine m;
	std::vector<level_expect> chain; // the same for every CPU
};

TEST(Domains, ChainsPerTopology)
{
	const chain_case cases[] = {
		// The package level spans what the cache level spans: cut out.
		{"4 cores x 2 threads",
		 {2, 4, 1},
		 {{"SMT", 2, 2, 4, 110, 0, 2, 1, 1}, {"MC", 8, 8, 16, 117, 1, 4, 2, 1}}},
		// Single-CPU sibling sets are cut, so the cache level is the lowest.
		{"4 cores, no SMT", {1, 4, 1}, {{"MC", 4, 4, 8, 117, 1, 4, 1, 1}}},
		{"2 packages x 2 cores x 2 threads",
		 {2, 2, 2},
		 {{"SMT", 2, 2, 4, 110, 0, 2, 1, 1}, {"MC", 4, 4, 8, 117, 1, 2, 2, 1}, {"PKG", 8, 8, 16, 117, 1, 2, 4, 2}}},
		{"one CPU", {1, 1, 1}, {}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		cpumask all = describe(c.m);
		domain_set* set = nullptr;
		ASSERT_EQ(domains_build(&all, levels, -1, &set), 0);
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			SCOPED_TRACE(cpu);
			const sched_domain* sd = set->base[cpu];
			EXPECT_EQ(chain_of(sd), c.chain);
			for (; sd; sd = sd->parent) {
				EXPECT_TRUE(cpumask_test_cpu(cpu, &sd->groups->span)) << "first group holds the CPU";
				EXPECT_EQ(sd->flags & (SD_BALANCE_NEWIDLE | SD_WAKE_AFFINE), SD_BALANCE_NEWIDLE | SD_WAKE_AFFINE);
				EXPECT_EQ(sd->flags & SD_ASYM_CPUCAPACITY, 0);
				if (sd->child) {
					EXPECT_EQ(sd->child->parent, sd);
				}
			}
		}
		domains_free(set);
	}
}

TEST(Domains, GroupsAreSharedAndCoverTheSpan)
{
	cpumask all = describe({2, 2, 2});
	domain_set* set = nullptr;
	ASSERT_EQ(domains_build(&all, levels, -1, &set), 0);
	// CPUs 0 and 5 see the same two package groups, each from its own side.
	const sched_domain* pkg0 = set->base[0]->parent->parent;
	const sched_domain* pkg5 = set->base[5]->parent->parent;
	EXPECT_EQ(pkg0->groups->next, pkg5->groups);
	EXPECT_EQ(pkg5->groups->next, pkg0->groups);
	EXPECT_EQ(pkg0->groups->sgc->capacity, 4096u);
	cpumask covered{};
	const sched_group* sg = pkg0->groups;
	do {
		EXPECT_FALSE(cpumask_intersects(&covered, &sg->span));
		cpumask_or(&covered, &covered, &sg->span);
		EXPECT_EQ(sg->flags, set->base[0]->parent->flags) << "a group carries its child's flags";
		sg = sg->next;
	} while (sg != pkg0->groups);
	EXPECT_TRUE(cpumask_equal(&covered, &all));
	// The cache level shares one record among its CPUs, busy count = span.
	EXPECT_EQ(set->base[0]->parent->shared, set->base[3]->parent->shared);
	EXPECT_NE(set->base[0]->parent->shared, set->base[4]->parent->shared);
	EXPECT_EQ(set->base[0]->parent->shared->nr_busy_cpus, 4);
	// Above the cache, one task per cache may stay unbalanced.
	EXPECT_EQ(pkg0->imb_numa_nr, 2u);
	EXPECT_TRUE(cpumask_equal(&set->rd->span, &all));
	domains_free(set);
}

TEST(Domains, RelaxLevelTurnsOffWakeAndNewlyIdleBalancing)
{
	cpumask all = describe({2, 2, 2});
	const int relax[] = {-1, 0, 1, 2};
	for (int r : relax) {
		SCOPED_TRACE(r);
		domain_set* set = nullptr;
		ASSERT_EQ(domains_build(&all, levels, r, &set), 0);
		for (const sched_domain* sd = set->base[2]; sd; sd = sd->parent) {
			bool relaxed = r >= 0 && sd->level >= r;
			EXPECT_EQ(sd->flags & SD_BALANCE_NEWIDLE, relaxed ? 0 : SD_BALANCE_NEWIDLE) << sd->name;
		}
		domains_free(set);
	}
}

TEST(Domains, PartialMapLeavesOtherCpusWithoutDomains)
{
	cpumask all = describe({2, 4, 1});
	cpumask map = all;
	cpumask_clear_cpu(6, &map);
	cpumask_clear_cpu(7, &map);
	domain_set* set = nullptr;
	ASSERT_EQ(domains_build(&map, levels, -1, &set), 0);
	EXPECT_EQ(set->base[6], nullptr);
	EXPECT_EQ(set->base[7], nullptr);
	EXPECT_EQ(chain_of(set->base[0]).back().weight, 6u);
	domains_free(set);
}

TEST(Domains, OverlappingMasksAbandonTheBuild)
{
	cpumask all = describe({2, 4, 1});
	cpumask_set_cpu(2, &smt_masks[1]); // CPU1's siblings {0,1,2} against CPU2's {2,3}
	domain_set* set = reinterpret_cast<domain_set*>(1);
	EXPECT_EQ(domains_build(&all, levels, -1, &set), -ENOMEM);
	EXPECT_EQ(set, nullptr);
}

TEST(Domains, FormatNamesEveryLevelAndGroup)
{
	cpumask all = describe({2, 4, 1});
	domain_set* set = nullptr;
	ASSERT_EQ(domains_build(&all, levels, -1, &set), 0);
	char buf[512];
	size_t len = domains_format(set->base[3], 3, buf, sizeof(buf));
	std::string text(buf, len);
	EXPECT_EQ(text, "CPU3 attaching sched-domain(s):\n"
			" domain-0: span=2-3 level=SMT flags=0x1297 imbalance=110 interval=2..4\n"
			"  groups: 3:{cap=1024} 2:{cap=1024}\n"
			"   domain-1: span=0-7 level=MC flags=0x1217 imbalance=117 interval=8..16\n"
			"    groups: 2-3:{cap=2048} 4-5:{cap=2048} 6-7:{cap=2048} 0-1:{cap=2048}\n");
	EXPECT_LT(domains_format(set->base[3], 3, buf, 16), 16u);
	EXPECT_EQ(strlen(buf), 15u);
	domains_free(set);
}

} // namespace
} // namespace tarvo
