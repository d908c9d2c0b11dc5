// A simulated memory node for host tests: an arena of "physical" memory
// (frame 0 at the arena's base), memblock filled from a RAM table with
// holes, then the real start-up steps: sections, zones, descriptors, the
// hand-over of free memory, per-CPU sets and watermarks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvo/gfp.h>
#include <tarvo/memblock.h>
#include <tarvo/mm_init.h>
#include <tarvo/mmzone.h>
#include <tarvo/vmstat.h>

namespace mm_test {

struct range {
	tarvo::phys_addr_t start, end;
};

constexpr tarvo::phys_addr_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

struct node_options {
	std::vector<range> ram;
	std::vector<range> reserved;
	bool pagesets = true; // real per-CPU sets (else the boot set)
	bool watermarks = true;
	unsigned int cpus = 4;
};

// The default node: DMA with the legacy hole, DMA32 to 80 MiB, Normal
// 64 MiB above 4 GiB; the "image" reserved at 16-20 MiB.
node_options default_node();

void node_build(const node_options& opt);
void node_teardown();

// Everything printed since the last call.
std::string log_take();

tarvo::zone* zone_of(unsigned int idx);

// Walks every free list and per-CPU list and checks the allocator's
// invariants; returns "" or a description of the first fault.
std::string check_free_lists();

// Pages on free lists of a zone (from the lists themselves).
unsigned long count_free_pages(tarvo::zone* z);
// The same over every zone of the node.
unsigned long count_free_pages_all();

// Takes every free block off a zone's lists (to build an exact state) and
// puts them back.
struct stashed_block {
	unsigned long pfn;
	unsigned int order, mt;
};
std::vector<stashed_block> zone_stash(tarvo::zone* z);
void zone_unstash(tarvo::zone* z, const std::vector<stashed_block>& blocks);
// Puts one free block of `order` at `pfn` on the lists of type `mt`
// (setting its pageblock's type first).
void zone_put_block(tarvo::zone* z, unsigned long pfn, unsigned int order, unsigned int mt);
// Block counts of a zone per order.
std::vector<unsigned long> block_counts(tarvo::zone* z);

// A test on the default node without per-CPU lists, so that frees land on
// the buddy lists where the test looks; every list is checked afterwards.
class buddy_node_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		node_options o = default_node();
		o.pagesets = false;
		node_build(o);
	}
	void TearDown() override
	{
		EXPECT_EQ(check_free_lists(), "");
		node_teardown();
	}
};

} // namespace mm_test
