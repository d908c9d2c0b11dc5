// Counter folding and the statistics files' text.
#include <gtest/gtest.h>

#include <vector>

#include <tarvo/seq_buf.h>

#include "../../../mm/internal.h"
#include "mm_node.h"

using namespace tarvo;
using namespace mm_test;

namespace {

std::string text(void (*show)(seq_buf*))
{
	static char buf[1 << 16];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	show(&s);
	return std::string(seq_buf_str(&s));
}

class Vmstat : public ::testing::Test {
protected:
	void SetUp() override { node_build(default_node()); }
	void TearDown() override { node_teardown(); }
};

TEST_F(Vmstat, ThresholdTwoFoldsOnTheThirdIncrement)
{
	zone* z = zone_of(ZONE_NORMAL);
	per_cpu_zonestat* pcs = per_cpu_ptr(z->cpu_stats, 0);
	pcs->fold_threshold = 2;
	page* p = frame_to_page(z->start_pfn);
	long before = atomic_read(&z->stat_counts[NR_MLOCK]);
	__inc_zone_page_state(p, NR_MLOCK);
	__inc_zone_page_state(p, NR_MLOCK);
	EXPECT_EQ(atomic_read(&z->stat_counts[NR_MLOCK]), before);
	EXPECT_EQ(pcs->diff[NR_MLOCK], 2);
	__inc_zone_page_state(p, NR_MLOCK);
	EXPECT_EQ(atomic_read(&z->stat_counts[NR_MLOCK]), before + 4);
	EXPECT_EQ(pcs->diff[NR_MLOCK], -1);
	EXPECT_EQ(zone_page_state_snapshot(z, NR_MLOCK), static_cast<unsigned long>(before + 3));
	// Decrements overstep the other way: -3 folds as -4 and leaves +1.
	__dec_zone_page_state(p, NR_MLOCK);
	__dec_zone_page_state(p, NR_MLOCK);
	EXPECT_EQ(pcs->diff[NR_MLOCK], 1);
	EXPECT_EQ(atomic_read(&z->stat_counts[NR_MLOCK]), before);
	vmstat_fold_cpu(0, false);
	EXPECT_EQ(zone_page_state(z, NR_MLOCK), static_cast<unsigned long>(before + 1));
}

TEST_F(Vmstat, ThresholdsFollowCpusAndMemory)
{
	stat_thresholds_refresh();
	// 4 CPUs: fls(4) = 3; Normal 16384 managed pages: fls(0) = 0.
	EXPECT_EQ(per_cpu_ptr(zone_of(ZONE_NORMAL)->cpu_stats, 0)->fold_threshold, 2 * 3 * 1);
	// DMA32 ~ 19k pages: also 6. Never above 125.
	EXPECT_LE(per_cpu_ptr(zone_of(ZONE_DMA32)->cpu_stats, 3)->fold_threshold, 125);
}

TEST_F(Vmstat, FileEndsWithUnstableAndHidesNegatives)
{
	atomic_set(&vm_node_stat[NR_SHMEM], -5);
	std::string t = text(vmstat_show);
	size_t lines = 0;
	for (char c : t)
		lines += c == '\n';
	EXPECT_EQ(lines, 138UL);
	EXPECT_NE(t.find("\nnr_shmem 0\n"), std::string::npos);
	const std::string tail = "direct_map_level3_splits 0\nnr_unstable 0\n";
	EXPECT_EQ(t.rfind(tail), t.size() - tail.size());
	EXPECT_EQ(t.rfind("nr_free_pages ", 0), 0UL);
	log_take();
	vmstat_refresh();
	EXPECT_EQ(log_take(), "vmstat_refresh: nr_shmem -5\n");
	atomic_set(&vm_node_stat[NR_WRITEBACK], -1);
	atomic_set(&vm_node_stat[NR_SHMEM], 0);
	vmstat_refresh();
	EXPECT_EQ(log_take(), ""); // writeback may go negative for a while
	atomic_set(&vm_node_stat[NR_WRITEBACK], 0);
}

TEST_F(Vmstat, PgpginIsHalved)
{
	count_vm_events(PGPGIN, 10);
	std::string t = text(vmstat_show);
	EXPECT_NE(t.find("\npgpgin 5\n"), std::string::npos);
}

// A fixed state: the DMA zone holds exactly a few blocks.
class FixedState : public Vmstat {
protected:
	void SetUp() override
	{
		Vmstat::SetUp();
		pcp_drain_all(nullptr, true);
		for (unsigned int i = 0; i < MAX_NR_ZONES; i++)
			stashes.push_back(zone_stash(zone_of(i)));
		zone* dma = zone_of(ZONE_DMA);
		zone_put_block(dma, 0x400, 10, MIGRATE_MOVABLE);
		zone_put_block(dma, 0x802, 1, MIGRATE_UNMOVABLE);
		zone_put_block(dma, 0xc01, 0, MIGRATE_RECLAIMABLE);
		zone_put_block(dma, 0xc03, 0, MIGRATE_RECLAIMABLE);
		zone_put_block(zone_of(ZONE_NORMAL), zone_of(ZONE_NORMAL)->start_pfn, 3, MIGRATE_MOVABLE);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			vmstat_fold_cpu(cpu, false);
	}
	void TearDown() override
	{
		for (unsigned int i = 0; i < MAX_NR_ZONES; i++) {
			zone_stash(zone_of(i));
			zone_unstash(zone_of(i), stashes[i]);
		}
		set_pageblock_migratetype(frame_to_page(0x800), MIGRATE_MOVABLE);
		set_pageblock_migratetype(frame_to_page(0xc00), MIGRATE_MOVABLE);
		Vmstat::TearDown();
	}
	std::vector<std::vector<stashed_block>> stashes;
};

TEST_F(FixedState, Buddyinfo)
{
	EXPECT_EQ(text(buddyinfo_show), "Node 0, zone      DMA      2      1      0      0      0      0      0      0      0      0      1 \n"
					 "Node 0, zone    DMA32      0      0      0      0      0      0      0      0      0      0      0 \n"
					 "Node 0, zone   Normal      0      0      0      1      0      0      0      0      0      0      0 \n");
}

TEST_F(FixedState, Pagetypeinfo)
{
	std::string t = text(pagetypeinfo_show);
	EXPECT_EQ(t.substr(0, t.find("Node    0, zone    DMA32")),
		  "Page block order: 10\n"
		  "Pages per block:  1024\n"
		  "\n"
		  "Free pages count per migrate type at order       0      1      2      3      4      5      6      7      8      9     10 \n"
		  "Node    0, zone      DMA, type    Unmovable      0      1      0      0      0      0      0      0      0      0      0 \n"
		  "Node    0, zone      DMA, type      Movable      0      0      0      0      0      0      0      0      0      0      1 \n"
		  "Node    0, zone      DMA, type  Reclaimable      2      0      0      0      0      0      0      0      0      0      0 \n"
		  "Node    0, zone      DMA, type   HighAtomic      0      0      0      0      0      0      0      0      0      0      0 \n");
	EXPECT_NE(t.find("\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic \n"
			 "Node 0, zone      DMA            2            1            1            0 \n"), // block 0 starts in a hole
		  std::string::npos)
		<< t;
}

TEST_F(FixedState, PagetypeinfoCapsLongLists)
{
	// A synthetic list of 100001 entries on DMA Unmovable order 0.
	std::vector<list_links> fake(100001);
	list_links* head = &zone_of(ZONE_DMA)->order_area[0].type_lists[MIGRATE_UNMOVABLE];
	for (auto& l : fake)
		list_add_tail(&l, head);
	std::string t = text(pagetypeinfo_show);
	INIT_LIST_HEAD(head);
	EXPECT_NE(t.find("type    Unmovable >100000      1 "), std::string::npos) << t.substr(0, 600);
}

TEST_F(FixedState, ZoneinfoOfEmptyAndPopulatedZones)
{
	std::string t = text(zoneinfo_show);
	zone* m = zone_of(ZONE_MOVABLE);
	char want[512];
	snprintf(want, sizeof(want),
		 "Node 0, zone  Movable\n  pages free     0\n        boost    0\n        min      %lu\n        low      %lu\n"
		 "        high     %lu\n        promo    %lu\n        spanned  0\n        present  0\n        managed  0\n"
		 "        cma      0\n        protection: (0, 0, 0, 0)\n",
		 m->watermark[0], m->watermark[1], m->watermark[2], m->watermark[3]);
	EXPECT_EQ(t.substr(t.find("Node 0, zone  Movable")), want);
	EXPECT_EQ(t.rfind("Node 0, zone      DMA\n  per-node stats\n      nr_inactive_anon 0\n", 0), 0UL);
	EXPECT_NE(t.find("\n  pages free     1028\n"), std::string::npos);
	EXPECT_NE(t.find("\n  pagesets\n    cpu: 0\n              count: 0\n              high:  "), std::string::npos);
	EXPECT_NE(t.find("\n  node_unreclaimable:  0\n  start_pfn:           1\n"), std::string::npos) << t.substr(0, 3000);
}

TEST_F(FixedState, FragmentationIndices)
{
	zone* dma = zone_of(ZONE_DMA);
	EXPECT_EQ(frag_index(dma, 10), -1000); // a block of that order is free
	EXPECT_EQ(frag_index(zone_of(ZONE_DMA32), 3), 0); // nothing free
	// Normal: one order-3 block: asking order 4 -> 1000 - (1000 + 8000/16) / 1 = -500.
	EXPECT_EQ(frag_index(zone_of(ZONE_NORMAL), 4), -500);
	EXPECT_EQ(frag_percent(dma, 1), 0); // 2 of 1028 free pages below order 1: 0%
	EXPECT_EQ(frag_percent(dma, 11 - 1), 0);
	std::string u = text(unusable_index_show);
	EXPECT_EQ(u.substr(0, u.find('\n')),
		  "Node 0, zone      DMA 0.000 0.001 0.003 0.003 0.003 0.003 0.003 0.003 0.003 0.003 0.003 ");
}

} // namespace
