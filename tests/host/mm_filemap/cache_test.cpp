// The folio index: insertion, lookup, range walks and removal.
#include "fs_fixture.h"

#include <tarvo/errno.h>

using namespace tarvo;
using namespace filemap_test;

namespace {

class PageCache : public cache_fixture {};

TEST_F(PageCache, InsertLookupAndRemove)
{
	folio* f = folio_alloc(GFP_KERNEL, 0);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(filemap_add_folio(mapping(), f, 7, GFP_KERNEL), 0);
	EXPECT_TRUE(folio_test_locked(f)) << "inserted folios come back locked";
	EXPECT_EQ(folio_cache_mapping(f), mapping());
	EXPECT_EQ(folio_index(f), 7u);
	lru_add_drain_local(); // the add batch holds a reference until then
	EXPECT_EQ(folio_ref_count(f), 2) << "caller's and the cache's reference";
	EXPECT_EQ(mapping()->nr_pages, 1u);

	folio* other = folio_alloc(GFP_KERNEL, 0);
	EXPECT_EQ(filemap_add_folio(mapping(), other, 7, GFP_KERNEL), -EEXIST);
	EXPECT_FALSE(folio_test_locked(other));
	EXPECT_EQ(folio_cache_mapping(other), nullptr);
	EXPECT_EQ(folio_ref_count(other), 1);
	folio_put(other);

	folio* found = cached(7);
	EXPECT_EQ(found, f);
	EXPECT_EQ(folio_ref_count(f), 3);
	folio_put(found);
	EXPECT_EQ(cached(6), nullptr);
	EXPECT_EQ(cached(8), nullptr);

	filemap_take_out_folio(f);
	EXPECT_EQ(folio_cache_mapping(f), nullptr);
	EXPECT_EQ(folio_index(f), 7u) << "the index is kept for truncation";
	EXPECT_EQ(mapping()->nr_pages, 0u);
	EXPECT_EQ(cached(7), nullptr);
	EXPECT_EQ(folio_ref_count(f), 1);
	folio_unlock(f);
	folio_put(f);
}

TEST_F(PageCache, ValueEntriesReadAsAbsentAndAreReplaced)
{
	ASSERT_EQ(xa_err(xa_store(&mapping()->pages, 3, xa_mk_value(42), GFP_KERNEL)), 0);
	EXPECT_EQ(filemap_lookup_entry(mapping(), 3), xa_mk_value(42));
	EXPECT_EQ(PTR_ERR(__filemap_get_folio(mapping(), 3, 0, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(__filemap_get_folio(mapping(), 3, fgf::lock, 0)), -ENOENT);
	EXPECT_EQ(page_cache_next_miss(mapping(), 3, 4), 3u) << "a value entry is a hole";

	folio* f = __filemap_get_folio(mapping(), 3, fgf::lock | fgf::create, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(folio_test_locked(f));
	EXPECT_FALSE(folio_test_uptodate(f));
	EXPECT_EQ(filemap_lookup_entry(mapping(), 3), f);
	folio_put(f); // the lookup's
	folio_unlock(f);
	folio_put(f);
}

TEST_F(PageCache, CreateForMmapReturnsUnlockedAndAccessedSetsReferenced)
{
	folio* f = __filemap_get_folio(mapping(), 0, fgf::create | fgf::for_mmap | fgf::accessed, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_FALSE(folio_test_locked(f));
	EXPECT_TRUE(folio_test_flag(f, PG_referenced));
	folio_put(f);
	// A second lookup with lock waits for nobody and finds the same folio.
	folio* g = __filemap_get_folio(mapping(), 0, fgf::write_begin, GFP_KERNEL);
	EXPECT_EQ(g, f);
	folio_unlock(g);
	folio_put(g);
}

TEST_F(PageCache, NowaitLockOfABusyFolioIsAgain)
{
	folio* f = add_filled(2, 0);
	lru_add_drain_local();
	ASSERT_TRUE(folio_trylock(f));
	EXPECT_EQ(PTR_ERR(__filemap_get_folio(mapping(), 2, fgf::lock | fgf::nowait, 0)), -EAGAIN);
	EXPECT_EQ(folio_ref_count(f), 1) << "the failed lookup dropped its reference";
	folio_unlock(f);
}

TEST_F(PageCache, BatchWalksFillThirtyOneAndMoveStart)
{
	for (unsigned long i = 0; i < 40; i++)
		add_filled(i * 2, 1);
	struct row {
		unsigned long start, end, expect_count, expect_start;
	} rows[] = {
		{0, PAGECACHE_INDEX_MAX, 31, 61},             // full batch: after the last taken
		{62, PAGECACHE_INDEX_MAX, 9, PAGECACHE_INDEX_MAX}, // exhausted with end = max: stays at max
		{62, 100, 9, 101},                            // exhausted: end + 1
		{1, 1, 0, 2},
		{10, 13, 2, 14},
	};
	for (const row& r : rows) {
		folio_batch b;
		folio_batch_init(&b);
		unsigned long start = r.start;
		EXPECT_EQ(filemap_get_folios(mapping(), &start, r.end, &b), r.expect_count) << r.start;
		EXPECT_EQ(start, r.expect_start) << r.start;
		for (unsigned int k = 1; k < folio_batch_count(&b); k++)
			EXPECT_LT(folio_index(b.folios[k - 1]), folio_index(b.folios[k]));
		folio_batch_release(&b);
	}
}

TEST_F(PageCache, ContigStopsAtTheFirstHole)
{
	for (unsigned long i : {4, 5, 6, 8})
		add_filled(i, 1);
	folio_batch b;
	folio_batch_init(&b);
	unsigned long start = 4;
	EXPECT_EQ(filemap_get_folios_contig(mapping(), &start, 20, &b), 3u);
	EXPECT_EQ(start, 7u);
	folio_batch_release(&b);
	start = 5;
	EXPECT_EQ(filemap_get_folios_contig(mapping(), &start, 5, &b), 1u) << "end is inclusive";
	EXPECT_EQ(start, 6u);
	folio_batch_release(&b);
	start = 7;
	EXPECT_EQ(filemap_get_folios_contig(mapping(), &start, 20, &b), 0u) << "starts at a hole";
	EXPECT_EQ(start, 7u);
}

TEST_F(PageCache, TaggedWalkFindsDirtyFolios)
{
	for (unsigned long i = 0; i < 6; i++)
		add_filled(i, 1);
	for (unsigned long i : {1, 4}) {
		folio* f = cached(i);
		EXPECT_TRUE(folio_mark_dirty(f));
		EXPECT_FALSE(folio_mark_dirty(f)) << "already dirty";
		folio_put(f);
	}
	EXPECT_TRUE(mapping_tagged(mapping(), PAGECACHE_TAG_DIRTY));
	folio_batch b;
	folio_batch_init(&b);
	unsigned long start = 0;
	ASSERT_EQ(filemap_get_folios_tag(mapping(), &start, 10, PAGECACHE_TAG_DIRTY, &b), 2u);
	EXPECT_EQ(folio_index(b.folios[0]), 1u);
	EXPECT_EQ(folio_index(b.folios[1]), 4u);
	EXPECT_TRUE(filemap_range_has_writeback(mapping(), 4096, 4096));
	EXPECT_FALSE(filemap_range_has_writeback(mapping(), 2 * 4096, 4 * 4096 - 1));
	for (unsigned int k = 0; k < 2; k++)
		folio_cancel_dirty(b.folios[k]);
	folio_batch_release(&b);
	EXPECT_FALSE(mapping_tagged(mapping(), PAGECACHE_TAG_DIRTY));
}

TEST_F(PageCache, NextMissAndRangeHasPage)
{
	for (unsigned long i : {10, 11, 12, 14})
		add_filled(i, 1);
	struct row {
		unsigned long index, scan, expect;
	} rows[] = {{10, 10, 13}, {10, 2, 12}, {13, 5, 13}, {9, 3, 9}, {14, 1, 15}};
	for (const row& r : rows)
		EXPECT_EQ(page_cache_next_miss(mapping(), r.index, r.scan), r.expect) << r.index << "+" << r.scan;
	EXPECT_TRUE(filemap_range_has_page(mapping(), 14 * 4096 + 5, 14 * 4096 + 6));
	EXPECT_FALSE(filemap_range_has_page(mapping(), 13 * 4096, 14 * 4096 - 1));
	EXPECT_FALSE(filemap_range_has_page(mapping(), 12 * 4096, 11 * 4096)) << "end before start";
}

TEST_F(PageCache, NewFoliosReachTheLruOnDrain)
{
	folio* f = add_filled(0, 1);
	EXPECT_FALSE(folio_test_flag(f, PG_lru)) << "waits in this CPU's add batch";
	lru_add_drain_local();
	EXPECT_TRUE(folio_test_flag(f, PG_lru));
	EXPECT_EQ(folio_lru_list(f), LRU_INACTIVE_FILE);
	EXPECT_EQ(node_lru_vector()->nr_pages[LRU_INACTIVE_FILE], 1);
	// Two accesses activate.
	folio_mark_accessed(f);
	folio_mark_accessed(f);
	lru_add_drain_local();
	EXPECT_TRUE(folio_test_flag(f, PG_active));
	EXPECT_EQ(node_lru_vector()->nr_pages[LRU_ACTIVE_FILE], 1);
	EXPECT_EQ(node_lru_vector()->nr_pages[LRU_INACTIVE_FILE], 0);
}

TEST_F(PageCache, AccessedTwiceInTheAddBatchLandsOnTheActiveList)
{
	folio* f = add_filled(0, 1);
	folio_mark_accessed(f);
	folio_mark_accessed(f);
	lru_add_drain_local();
	EXPECT_EQ(folio_lru_list(f), LRU_ACTIVE_FILE);
}

TEST_F(PageCache, TheThirtyFirstQueuedFolioMovesTheBatch)
{
	std::vector<folio*> fs;
	for (unsigned long i = 0; i < 30; i++)
		fs.push_back(add_filled(i, 1));
	EXPECT_FALSE(folio_test_flag(fs[0], PG_lru));
	fs.push_back(add_filled(30, 1));
	for (folio* f : fs)
		EXPECT_TRUE(folio_test_flag(f, PG_lru));
}

} // namespace
