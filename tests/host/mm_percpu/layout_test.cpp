// The layout builder (units per allocation, groups, padding), the layout
// dump, and the start-up checks of the first chunk.
#include <gtest/gtest.h>

#include <string>

#include "percpu_fixture.h"

using namespace tarvo;
using namespace percpu_test;

namespace {

TEST(Percpu, LayoutExampleTwoCpusTwoMegAtom)
{
	PossibleCpus cpus(2);
	percpu_layout lo;
	// 200 KiB in all: static 180 KiB + the 20 KiB minimum dynamic area.
	ASSERT_EQ(percpu_layout_build(&lo, 180 << 10, 0, 0, 2 << 20, nullptr), 0);
	EXPECT_EQ(lo.unit_size, 1u << 20);
	EXPECT_EQ(lo.alloc_bytes, 2u << 20);
	EXPECT_EQ(lo.dyn_size, 20u << 10);
	ASSERT_EQ(lo.nr_groups, 1);
	ASSERT_EQ(lo.groups[0].nr_units, 2);
	EXPECT_EQ(lo.groups[0].cpu_map[0], 0u);
	EXPECT_EQ(lo.groups[0].cpu_map[1], 1u);
}

TEST(Percpu, LayoutPadsGroupsAndSplitsByDistance)
{
	PossibleCpus cpus(6);
	percpu_layout lo;
	// CPUs 0-2 and 3-5 are two locality groups.
	auto distance = [](unsigned int a, unsigned int b) { return (a < 3) == (b < 3); };
	ASSERT_EQ(percpu_layout_build(&lo, 64 << 10, 8 << 10, 28 << 10, 4096, distance), 0);
	EXPECT_EQ(lo.unit_size, 100u << 10);
	ASSERT_EQ(lo.nr_groups, 2);
	EXPECT_EQ(lo.groups[1].base_offset, 3 * lo.unit_size);
	EXPECT_EQ(lo.groups[1].cpu_map[0], 3u);
}

TEST(PercpuLayout, DumpListsUnitsPerAllocation)
{
	struct Row {
		unsigned int cpus;
		size_t atom;
		const char* text;
	};
	// 2 CPUs with a 2 MiB atom share one allocation of two 1 MiB units;
	// 3 CPUs with a page atom get one unit per allocation, all on one line
	// (up to 8 allocations fit one).
	const Row rows[] = {
		{2, 2 << 20, "pcpu-alloc: s184320 r0 d20480 u1048576 alloc=1*2097152\npcpu-alloc: [0] 0 1 \n"},
		{3, 4096, "pcpu-alloc: s184320 r0 d20480 u204800 alloc=50*4096\npcpu-alloc: [0] 0 [0] 1 [0] 2 \n"},
	};
	for (const Row& row : rows) {
		PossibleCpus cpus(row.cpus);
		fake_backing::reset();
		percpu_layout lo;
		ASSERT_EQ(percpu_layout_build(&lo, 180 << 10, 0, 0, row.atom, nullptr), 0);
		percpu_layout_dump("", &lo);
		EXPECT_EQ(fake_backing::log(), row.text) << row.cpus << " CPUs";
	}
	fake_backing::reset();
}

TEST(PercpuLayout, EmptyUnitsAreDashes)
{
	PossibleCpus cpus(3);
	fake_backing::reset();
	percpu_layout lo;
	// 64 KiB units, two per 128 KiB atom: CPU 2 shares its allocation with
	// an empty unit (one wasted unit is within 3 / 3).
	ASSERT_EQ(percpu_layout_build(&lo, 40 << 10, 0, 24 << 10, 128 << 10, nullptr), 0);
	EXPECT_EQ(lo.unit_size, 64u << 10);
	ASSERT_EQ(lo.groups[0].nr_units, 4);
	EXPECT_EQ(lo.groups[0].cpu_map[3], PCPU_NO_CPU);
	percpu_layout_dump("", &lo);
	EXPECT_NE(fake_backing::log().find("[0] 0 1 [0] 2 - \n"), std::string::npos) << fake_backing::log();
	fake_backing::reset();
}

TEST(PercpuLayoutDeath, InconsistentLayoutStopsStartUp)
{
	PossibleCpus cpus(2);
	percpu_layout lo;
	ASSERT_EQ(percpu_layout_build(&lo, 8192, 0, 0, 4096, nullptr), 0);
	alignas(4096) static char memory[2 << 16];
	percpu_layout bad = lo;
	bad.dyn_size = 16 << 10;
	EXPECT_DEATH(pcpu_setup_first_chunk(&bad, memory, static_start), "");
	bad = lo;
	bad.groups[0].cpu_map[1] = 0; // CPU 0 twice, CPU 1 without a unit
	EXPECT_DEATH(pcpu_setup_first_chunk(&bad, memory, static_start), "");
	bad = lo;
	EXPECT_DEATH(pcpu_setup_first_chunk(&bad, memory + 12, static_start), "");
}

} // namespace
