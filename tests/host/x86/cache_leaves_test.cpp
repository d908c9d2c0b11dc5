// Cache leaves in the cache-parameter layout: real leaf-4 values decoded,
// and the leaves made up from the older AMD size leaves.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include <asm/cache_leaves.h>
#include <asm/cpu_probe.h>
#include <tarvo/cacheinfo.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace {

auto& leaves = x86_host::table_cpuid();
const cpu_probe_ops& probe = *x86_host::table_probe();

x86_cpu_info cpu_of(u8 vendor, int cpuid_level, u32 ext_level)
{
	x86_cpu_info c{};
	c.vendor = vendor;
	c.cpuid_level = cpuid_level;
	c.ext_cpuid_level = ext_level;
	return c;
}

struct expect_leaf {
	cache_type type;
	u32 level, line, ways, sets, size, id;
};

void check(const x86_cpu_info& c, u32 apicid, const std::vector<expect_leaf>& want, const char* what)
{
	cpu_probe = &probe;
	ASSERT_EQ(cache_leaves_of(&c, 4), want.size()) << what;
	for (u32 i = 0; i < want.size(); i++) {
		cpuid4_regs regs;
		ASSERT_EQ(cpuid4_lookup(&c, i, 4, &regs), 0) << what << " leaf " << i;
		cache_leaf leaf{};
		cache_leaf_from_regs(&regs, apicid, &leaf);
		const expect_leaf& w = want[i];
		EXPECT_EQ(leaf.type, w.type) << what << " leaf " << i;
		EXPECT_EQ(leaf.level, w.level) << what << " leaf " << i;
		EXPECT_EQ(leaf.coherency_line_size, w.line) << what << " leaf " << i;
		EXPECT_EQ(leaf.ways_of_associativity, w.ways) << what << " leaf " << i;
		EXPECT_EQ(leaf.number_of_sets, w.sets) << what << " leaf " << i;
		EXPECT_EQ(leaf.size, w.size) << what << " leaf " << i;
		EXPECT_EQ(leaf.id, w.id) << what << " leaf " << i;
		EXPECT_EQ(leaf.attributes, CACHE_ID);
	}
	cpu_probe = nullptr;
}

TEST(CacheLeaves, IntelLeafFour)
{
	// A client part: 32K 8-way data and instruction caches and a 256K
	// 4-way level 2 per core of two threads, a 9M 12-way level 3 for the
	// package of 12 threads; type 0 ends the list.
	leaves.clear();
	leaves[{4, 0}] = {0x1c004121, 0x01c0003f, 0x3f, 0};
	leaves[{4, 1}] = {0x1c004122, 0x01c0003f, 0x3f, 0};
	leaves[{4, 2}] = {0x1c004143, 0x00c0003f, 0x3ff, 0};
	leaves[{4, 3}] = {0x1c03c163, 0x02c0003f, 0x2fff, 0};
	const x86_cpu_info c = cpu_of(X86_VENDOR_INTEL, 0x16, 0x80000008);
	check(c, 5,
	      {{CACHE_TYPE_DATA, 1, 64, 8, 64, 32768, 2},
	       {CACHE_TYPE_INST, 1, 64, 8, 64, 32768, 2},
	       {CACHE_TYPE_UNIFIED, 2, 64, 4, 1024, 262144, 2},
	       {CACHE_TYPE_UNIFIED, 3, 64, 12, 12288, 9437184, 0}},
	      "leaf 4");
	// Without leaf 4 there are no leaves.
	check(cpu_of(X86_VENDOR_INTEL, 2, 0x80000008), 0, {}, "no leaf 4");
}

TEST(CacheLeaves, OlderAmdSizeLeaves)
{
	leaves.clear();
	// 64K 2-way level-1 caches, a 512K 16-way level 2 and a 16M 16-way
	// level 3, 64-byte lines.
	leaves[{0x80000005, 0}] = {0, 0, 0x40020140, 0x40020140};
	leaves[{0x80000006, 0}] = {0, 0, 0x02008140, 32u << 18 | 0x8140};
	x86_cpu_info c = cpu_of(X86_VENDOR_AMD, 0xd, 0x8000000a);
	check(c, 3,
	      {{CACHE_TYPE_DATA, 1, 64, 2, 512, 65536, 3},
	       {CACHE_TYPE_INST, 1, 64, 2, 512, 65536, 3},
	       {CACHE_TYPE_UNIFIED, 2, 64, 16, 512, 524288, 3},
	       {CACHE_TYPE_UNIFIED, 3, 64, 16, 16384, 16777216, 3}},
	      "older AMD leaves");
	// Associativity code 0xf: fully associative, flagged in the registers.
	leaves[{0x80000006, 0}] = {0, 0, 0x0200f140, 0};
	cpu_probe = &probe;
	cpuid4_regs regs;
	ASSERT_EQ(cpuid4_lookup(&c, 2, 4, &regs), 0);
	EXPECT_TRUE(regs.eax & (1u << 9));
	// Without a level 3 there are three leaves, and the fourth has type 0.
	EXPECT_EQ(cache_leaves_of(&c, 4), 3u);
	EXPECT_EQ(cpuid4_lookup(&c, 3, 4, &regs), -EIO);
	// A record that knows its level-2 size takes it over the leaf's.
	leaves[{0x80000006, 0}] = {0, 0, 0x02008140, 0};
	c.cache_size = 1024;
	ASSERT_EQ(cpuid4_lookup(&c, 2, 4, &regs), 0);
	EXPECT_EQ(regs.size, 1024u * 1024);
	cpu_probe = nullptr;
}

TEST(CacheLeaves, AmdDcmHalvesTheLevelThree)
{
	leaves.clear();
	leaves[{0x80000005, 0}] = {0, 0, 0x40020140, 0x40020140};
	leaves[{0x80000006, 0}] = {0, 0, 0x02008140, 0x0000a140 | (24u << 18)}; // 12M, 32 ways
	x86_cpu_info c = cpu_of(X86_VENDOR_AMD, 0xd, 0x8000000a);
	set_cpu_cap(&c, feature(3, 27));
	cpu_probe = &probe;
	cpuid4_regs regs;
	ASSERT_EQ(cpuid4_lookup(&c, 3, 4, &regs), 0);
	EXPECT_EQ(((regs.ebx >> 22) & 0x3ff) + 1, 16u);
	EXPECT_EQ(regs.size, 6u * 1024 * 1024);
	cpu_probe = nullptr;
}

TEST(CacheLeaves, AmdTopologyExtensionsCount)
{
	leaves.clear();
	leaves[{0x8000001d, 0}] = {0x00004121, 0x01c0003f, 0x3f, 0};
	leaves[{0x8000001d, 1}] = {0x00004122, 0x00c0003f, 0xff, 0};
	x86_cpu_info c = cpu_of(X86_VENDOR_AMD, 0x10, 0x8000001f);
	set_cpu_cap(&c, feature(6, 22));
	check(c, 6, {{CACHE_TYPE_DATA, 1, 64, 8, 64, 32768, 3}, {CACHE_TYPE_INST, 1, 64, 4, 256, 65536, 3}},
	      "extended leaves");
}

} // namespace
