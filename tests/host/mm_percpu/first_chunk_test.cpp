// Allocation from the first chunk and the reserved chunk: sizes, alignment,
// reuse of freed space, exhaustion.
#include <gtest/gtest.h>

#include <set>

#include "percpu_fixture.h"
#include "tarvo_host.h"

using namespace tarvo;
using namespace percpu_test;

namespace {

TEST_F(FirstChunk, SmallAllocationsTakeFourBytes)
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

TEST_F(FirstChunk, SizeAndAlignmentLimits)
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

TEST_F(FirstChunk, AlignedAllocationsAndReuse)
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

TEST_F(FirstChunk, ReservedAreaAndExhaustion)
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
