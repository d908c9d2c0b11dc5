// The per-CPU allocator's layout builder and first-chunk allocation, over a
// buffer standing in for boot memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include <tarvo/cpumask.h>
#include <tarvo/percpu_alloc.h>

#include "tarvo_host.h"

using namespace tarvo;

extern "C" unsigned long phys_base;
unsigned long phys_base;

namespace tarvo {
unsigned long page_offset_base;
// The embedded first chunk's boot memory is not used by these tests.
void* memblock_alloc_try_nid(phys_addr_t, phys_addr_t, phys_addr_t, phys_addr_t, int) { return nullptr; }
int memblock_phys_free(phys_addr_t, phys_addr_t) { return 0; }
int _printk(const char*, ...) { return 0; }
void panic(const char*, ...) { std::abort(); }
} // namespace tarvo

namespace {

struct PossibleCpus {
	cpumask saved = __cpu_possible_mask;
	unsigned int saved_ids = nr_cpu_ids;
	explicit PossibleCpus(unsigned int n)
	{
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < n; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
		nr_cpu_ids = n;
	}
	~PossibleCpus()
	{
		__cpu_possible_mask = saved;
		nr_cpu_ids = saved_ids;
	}
};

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

class PercpuChunk : public ::testing::Test {
protected:
	static constexpr size_t static_size = 4096 + 12;
	percpu_layout lo;
	char* memory = nullptr;
	PossibleCpus cpus{4};

	void SetUp() override
	{
		ASSERT_EQ(percpu_layout_build(&lo, static_size, 8192, 32768, 4096, nullptr), 0);
		memory = static_cast<char*>(std::aligned_alloc(4096, lo.unit_size * 4));
		std::memset(memory, 0x77, lo.unit_size * 4);
		pcpu_setup_first_chunk(&lo, memory, 0x1000000);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			__per_cpu_offset[cpu] = percpu_cpu_offset(cpu);
	}
	void TearDown() override
	{
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			__per_cpu_offset[cpu] = 0;
		std::free(memory);
	}
	size_t unit_offset(void* handle) { return reinterpret_cast<unsigned long>(handle) - 0x1000000; }
};

TEST_F(PercpuChunk, SmallAllocationsTakeFourBytes)
{
	void* a = pcpu_alloc_noprof(1, 1, false, GFP_KERNEL);
	void* b = pcpu_alloc_noprof(1, 1, false, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(unit_offset(b) - unit_offset(a), 4u);
	EXPECT_EQ(unit_offset(a) % 4, 0u);
	// After the static data and the reserved area.
	EXPECT_GE(unit_offset(a), static_size + 8192);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		auto* p = static_cast<unsigned char*>(per_cpu_ptr(a, cpu));
		EXPECT_EQ(p, reinterpret_cast<unsigned char*>(memory + cpu * lo.unit_size + unit_offset(a)));
		EXPECT_EQ(*p, 0);
	}
	free_percpu(a);
	free_percpu(b);
}

TEST_F(PercpuChunk, SizeAndAlignmentLimits)
{
	long warnings = tarvo_host::warnings();
	void* big = pcpu_alloc_noprof(32768, 8, false, GFP_KERNEL);
	EXPECT_NE(big, nullptr);
	EXPECT_EQ(pcpu_alloc_noprof(32769, 8, false, GFP_KERNEL), nullptr);
	EXPECT_EQ(pcpu_alloc_noprof(64, 8192, false, GFP_KERNEL), nullptr);
	EXPECT_EQ(pcpu_alloc_noprof(0, 8, false, GFP_KERNEL), nullptr);
	EXPECT_EQ(tarvo_host::warnings(), warnings + 3);
	free_percpu(big);
}

TEST_F(PercpuChunk, AlignedAllocationsAndReuse)
{
	std::set<size_t> used;
	void* handles[64];
	for (int i = 0; i < 64; i++) {
		size_t align = 4u << (i % 6);
		handles[i] = pcpu_alloc_noprof(20 + i, align, false, GFP_KERNEL);
		ASSERT_NE(handles[i], nullptr);
		EXPECT_EQ(unit_offset(handles[i]) % align, 0u);
		std::memset(per_cpu_ptr(handles[i], 2), 0xab, 20 + i);
	}
	// Neighbours were not overwritten by each other.
	for (int i = 0; i < 64; i++) {
		auto* p = static_cast<unsigned char*>(per_cpu_ptr(handles[i], 2));
		for (int k = 0; k < 20 + i; k++)
			ASSERT_EQ(p[k], 0xab);
	}
	// Freeing every other one and allocating the same sizes again reuses
	// the holes (the chunk does not grow past its end).
	for (int i = 0; i < 64; i += 2)
		free_percpu(handles[i]);
	for (int i = 0; i < 64; i += 2) {
		handles[i] = pcpu_alloc_noprof(20 + i, 4u << (i % 6), false, GFP_KERNEL);
		ASSERT_NE(handles[i], nullptr);
		auto* p = static_cast<unsigned char*>(per_cpu_ptr(handles[i], 3));
		for (int k = 0; k < 20 + i; k++)
			ASSERT_EQ(p[k], 0);
	}
	for (void* h : handles)
		free_percpu(h);
	// Everything free again: the whole dynamic area fits once more.
	void* all = pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL);
	EXPECT_NE(all, nullptr);
	free_percpu(all);
}

TEST_F(PercpuChunk, ReservedAreaAndExhaustion)
{
	void* r = pcpu_alloc_noprof(8192, 4, true, GFP_KERNEL);
	ASSERT_NE(r, nullptr);
	EXPECT_LT(unit_offset(r), static_size + 8192);
	EXPECT_EQ(pcpu_alloc_noprof(4, 4, true, GFP_KERNEL | __GFP_NOWARN), nullptr);
	free_percpu(r);
	// Atomic requests fail at once when the chunk is full.
	void* a = pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL);
	void* b = pcpu_alloc_noprof(32768, 4, false, GFP_ATOMIC);
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(b, nullptr);
	free_percpu(a);
}

} // namespace
