// Splitting direct-mapping requests into pieces by leaf size.
#include <gtest/gtest.h>

#include <asm/direct_map.h>

#include "mm_node.h"

using namespace tarvo;
using namespace mm_test;

namespace {

constexpr unsigned int M2 = PG_LEVEL_2M_MASK, G1 = PG_LEVEL_1G_MASK;

// Usable memory for the widening test: one run.
u64 mem_start, mem_end;
bool in_memory(u64 s, u64 e) { return s >= mem_start && e <= mem_end; }

struct row {
	const char* name;
	u64 start, end;
	unsigned int mask;
	u64 mem_s, mem_e; // memory for widening (0, 0: no widening)
	std::vector<map_range> want;
};

TEST(DirectMapSplit, Table)
{
	const row rows[] = {
		{ "1 MiB to 3.5 GiB with GB pages", 1 * MiB, 3584 * MiB, M2 | G1, 0, 0,
		  { { 1 * MiB, 2 * MiB, 0 }, { 2 * MiB, 1 * GiB, M2 }, { 1 * GiB, 3 * GiB, M2 | G1 },
		    { 3 * GiB, 3584 * MiB, M2 } } },
		{ "no GB pages: 2 MiB leaves merge", 1 * MiB, 3584 * MiB, M2, 0, 0,
		  { { 1 * MiB, 2 * MiB, 0 }, { 2 * MiB, 3584 * MiB, M2 } } },
		{ "first MiB", 0, 1 * MiB, M2 | G1, 0, 0, { { 0, 1 * MiB, 0 } } },
		{ "five pieces", 1 * MiB, 2 * GiB + 3 * MiB + 4096, M2 | G1, 0, 0,
		  { { 1 * MiB, 2 * MiB, 0 }, { 2 * MiB, 1 * GiB, M2 }, { 1 * GiB, 2 * GiB, M2 | G1 },
		    { 2 * GiB, 2 * GiB + 2 * MiB, M2 }, { 2 * GiB + 2 * MiB, 2 * GiB + 3 * MiB + 4096, 0 } } },
		{ "unaligned start widened when the 2 MiB around it is memory", 1 * MiB + 4096, 4 * MiB, M2, 0, 8 * MiB,
		  { { 1 * MiB + 4096, 4 * MiB, M2 } } },
		{ "not widened when a hole is near", 1 * MiB + 4096, 4 * MiB, M2, 1 * MiB, 8 * MiB,
		  { { 1 * MiB + 4096, 2 * MiB, 0 }, { 2 * MiB, 4 * MiB, M2 } } },
		{ "no large pages at all", 0, 64 * MiB, 0, 0, 0, { { 0, 64 * MiB, 0 } } },
	};
	for (const row& r : rows) {
		map_range mr[NR_MAP_RANGES];
		mem_start = r.mem_s;
		mem_end = r.mem_e;
		int n = direct_map_split(mr, r.start, r.end, r.mask, r.mem_e ? in_memory : nullptr);
		ASSERT_EQ(n, static_cast<int>(r.want.size())) << r.name;
		for (int i = 0; i < n; i++) {
			EXPECT_EQ(mr[i].start, r.want[i].start) << r.name << " piece " << i;
			EXPECT_EQ(mr[i].end, r.want[i].end) << r.name << " piece " << i;
			EXPECT_EQ(mr[i].mask, r.want[i].mask) << r.name << " piece " << i;
		}
	}
}

} // namespace
