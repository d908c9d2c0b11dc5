// Even CPU grouping over present and possible-only CPUs, with and without
// hyper-thread siblings.
#include <gtest/gtest.h>

#include <vector>

#include "warn_capture.h"

#include <tarvo/group_cpus.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace {

bool pairs_are_siblings;
cpumask sibling_masks[NR_CPUS];

// Siblings (2k, 2k + 1) when enabled, else every CPU alone.
class CpuSetup {
public:
	CpuSetup(unsigned int present, unsigned int possible, bool siblings)
		: ids_(nr_cpu_ids), possible_(__cpu_possible_mask), present_(__cpu_present_mask)
	{
		nr_cpu_ids = possible;
		cpumask_clear(&__cpu_possible_mask);
		cpumask_clear(&__cpu_present_mask);
		for (unsigned int c = 0; c < possible; c++) {
			cpumask_set_cpu(c, &__cpu_possible_mask);
			if (c < present)
				cpumask_set_cpu(c, &__cpu_present_mask);
		}
		pairs_are_siblings = siblings;
	}
	~CpuSetup()
	{
		nr_cpu_ids = ids_;
		__cpu_possible_mask = possible_;
		__cpu_present_mask = present_;
		pairs_are_siblings = false;
	}

private:
	unsigned int ids_;
	cpumask possible_, present_;
};

std::vector<std::vector<unsigned int>> groups(unsigned int n)
{
	cpumask* masks = group_cpus_evenly(n);
	std::vector<std::vector<unsigned int>> out;
	if (!masks)
		return out;
	for (unsigned int g = 0; g < n; g++) {
		out.emplace_back();
		for (unsigned int c = 0; c < nr_cpu_ids; c++)
			if (cpumask_test_cpu(c, &masks[g]))
				out.back().push_back(c);
	}
	kfree(masks);
	return out;
}

using G = std::vector<std::vector<unsigned int>>;

} // namespace

namespace tarvo {

const cpumask* topology_sibling_cpumask(unsigned int cpu)
{
	cpumask* m = &sibling_masks[cpu];
	cpumask_clear(m);
	cpumask_set_cpu(cpu, m);
	if (pairs_are_siblings)
		cpumask_set_cpu(cpu ^ 1, m);
	return m;
}

} // namespace tarvo

TEST(GroupCpus, Table)
{
	EXPECT_EQ(group_cpus_evenly(0), nullptr);
	{
		CpuSetup s(4, 4, false);
		EXPECT_EQ(groups(2), (G{{0, 1}, {2, 3}}));
		EXPECT_EQ(groups(1), (G{{0, 1, 2, 3}}));
	}
	{
		CpuSetup s(6, 6, false);
		EXPECT_EQ(groups(4), (G{{0, 1}, {2, 3}, {4}, {5}}));
	}
	{
		CpuSetup s(2, 4, false);
		EXPECT_EQ(groups(2), (G{{0, 2}, {1, 3}}));
	}
	{
		// Siblings stay together even when the lowest CPUs are spread.
		CpuSetup s(8, 8, true);
		EXPECT_EQ(groups(4), (G{{0, 1}, {2, 3}, {4, 5}, {6, 7}}));
		EXPECT_EQ(groups(3), (G{{0, 1, 2}, {3, 4, 5}, {6, 7}}));
	}
}

TEST(GroupCpus, MoreGroupsThanCpusWarns)
{
	CpuSetup s(3, 3, false);
	WarnCapture w;
	G got = groups(5);
	expect_warned(w, 1, "");
	EXPECT_EQ(got, (G{{0}, {1}, {2}, {}, {}}));
}

TEST(GroupCpus, OutOfMemory)
{
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(group_cpus_evenly(4), nullptr);
	tarvo_host::fail_allocations(0);
}
