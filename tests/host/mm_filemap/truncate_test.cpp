// Truncation of byte ranges (whole and partial pages) and invalidation.
#include "fs_fixture.h"

#include <chrono>
#include <thread>

#include <tarvo/errno.h>
#include <tarvo/fs/file.h>
#include <tarvo/rwsem.h>

using namespace tarvo;
using namespace filemap_test;

namespace {

class PageCacheTruncate : public cache_fixture {
protected:
	// Pages 0..n-1, page i filled with i + 1.
	void fill(unsigned long n)
	{
		for (unsigned long i = 0; i < n; i++)
			add_filled(i, static_cast<unsigned char>(i + 1));
	}
	// The bytes of a cached page: runs of (value, count).
	std::vector<std::pair<int, int>> runs(unsigned long index)
	{
		std::vector<std::pair<int, int>> out;
		folio* f = cached(index);
		if (!f)
			return out;
		auto* p = static_cast<unsigned char*>(folio_address(f));
		for (int i = 0; i < 4096; i++) {
			if (out.empty() || out.back().first != p[i])
				out.push_back({p[i], 0});
			out.back().second++;
		}
		folio_put(f);
		return out;
	}
};

TEST_F(PageCacheTruncate, RangesRemoveWholePagesAndZeroPartialOnes)
{
	using runs_t = std::vector<std::pair<int, int>>;
	struct row {
		const char* what;
		tarvo::loff_t lstart, lend;
		std::vector<unsigned long> left;
		unsigned long probe; // a page whose bytes are checked
		runs_t bytes;
	} rows[] = {
		{"to a size inside page 1", 5000, -1, {0, 1}, 1, {{2, 904}, {0, 3192}}},
		{"to a page boundary", 8192, -1, {0, 1}, 1, {{2, 4096}}},
		{"to zero", 0, -1, {}, 0, {}},
		{"a span inside one page", 4096 + 100, 4096 + 199, {0, 1, 2, 3, 4, 5}, 1, {{2, 100}, {0, 100}, {2, 3896}}},
		{"pages 1 and 2 exactly", 4096, 3 * 4096 - 1, {0, 3, 4, 5}, 3, {{4, 4096}}},
		{"across a boundary, both partial", 4096 + 10, 3 * 4096 + 9, {0, 1, 3, 4, 5}, 3, {{0, 10}, {4, 4086}}},
		{"from inside page 1 through page 2's end", 4096 + 4000, 3 * 4096 - 1, {0, 1, 3, 4, 5}, 1,
		 {{2, 4000}, {0, 96}}},
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.what);
		fill(6);
		truncate_inode_pages_range(mapping(), r.lstart, r.lend);
		EXPECT_EQ(cached_indices(), r.left);
		EXPECT_EQ(runs(r.probe), r.bytes);
		EXPECT_EQ(mapping()->nr_pages, r.left.size());
		truncate_inode_pages(mapping(), 0);
		lru_add_drain_local();
	}
}

TEST_F(PageCacheTruncate, ShadowEntriesInTheRangeGo)
{
	fill(2);
	ASSERT_EQ(xa_err(xa_store(&mapping()->pages, 5, xa_mk_value(1), GFP_KERNEL)), 0);
	ASSERT_EQ(xa_err(xa_store(&mapping()->pages, 9, xa_mk_value(1), GFP_KERNEL)), 0);
	truncate_inode_pages_range(mapping(), 4096, 6 * 4096 - 1);
	EXPECT_EQ(xa_load(&mapping()->pages, 5), nullptr);
	EXPECT_EQ(xa_load(&mapping()->pages, 9), xa_mk_value(1)) << "outside the range";
	EXPECT_EQ(cached_indices(), std::vector<unsigned long>{0});
	xa_erase(&mapping()->pages, 9);
}

TEST_F(PageCacheTruncate, LockedFoliosAreTakenByTheSecondPass)
{
	fill(3);
	folio* f = cached(1);
	ASSERT_TRUE(folio_trylock(f));
	// The first pass skips it; the second would wait for the lock, which
	// another thread gives up shortly.
	std::thread unlocker([f] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		folio_unlock(f);
	});
	truncate_inode_pages(mapping(), 0);
	unlocker.join();
	EXPECT_TRUE(cached_indices().empty());
	EXPECT_EQ(folio_cache_mapping(f), nullptr);
	folio_put(f);
}

TEST_F(PageCacheTruncate, InvalidationLeavesDirtyLockedAndBusyFolios)
{
	fill(6);
	folio* dirty = cached(1);
	folio_mark_dirty(dirty);
	folio_put(dirty);
	folio* locked = cached(2);
	ASSERT_TRUE(folio_trylock(locked));
	folio* busy = cached(3); // an extra reference, as a mapping would hold
	ASSERT_EQ(xa_err(xa_store(&mapping()->pages, 8, xa_mk_value(1), GFP_KERNEL)), 0);
	lru_add_drain_local();

	unsigned long failed = 0;
	EXPECT_EQ(mapping_invalidate_clean(mapping(), 0, 10, &failed), 4u) << "pages 0, 4, 5 and the shadow";
	EXPECT_EQ(failed, 2u) << "dirty and busy (the locked one is not even tried)";
	EXPECT_EQ(cached_indices(), (std::vector<unsigned long>{1, 2, 3}));
	EXPECT_EQ(xa_load(&mapping()->pages, 8), nullptr);
	folio_unlock(locked);
	folio_put(busy);
	folio* d = cached(1);
	folio_cancel_dirty(d);
	folio_put(d);
}

TEST_F(PageCacheTruncate, StrictInvalidationIsBusyForADirtyFolioWithoutLaunder)
{
	fill(3);
	folio* f = cached(1);
	folio_mark_dirty(f);
	folio_put(f);
	EXPECT_EQ(invalidate_inode_pages2(mapping()), -EBUSY);
	EXPECT_EQ(cached_indices(), std::vector<unsigned long>{1});

	// With launder_folio the dirty folio is written and goes.
	address_space_ops with_launder = mem_ops;
	with_launder.launder_folio = [](folio* fo) {
		launder_calls++;
		folio_cancel_dirty(fo);
		return 0;
	};
	mapping()->ops = &with_launder;
	EXPECT_EQ(invalidate_inode_pages2(mapping()), 0);
	EXPECT_EQ(launder_calls, 1);
	EXPECT_TRUE(cached_indices().empty());
	mapping()->ops = &mem_ops;
}

// A byte range of an inode: whole pages it touches go, a dirty one the
// file system cannot launder stays; the result is the pending error,
// which the call clears.
TEST_F(PageCacheTruncate, InodeInvalidationDropsTheRangeAndReportsThePendingError)
{
	fill(6);
	folio* dirty = cached(4);
	folio_mark_dirty(dirty);
	folio_put(dirty);
	inode* ino = filp()->f_node;
	EXPECT_EQ(filemap_invalidate_inode(ino, true, 4096 + 10, 4 * 4096 + 1), 0);
	EXPECT_EQ(cached_indices(), (std::vector<unsigned long>{0, 4, 5}));
	EXPECT_EQ(filemap_invalidate_inode(ino, false, 3 * 4096, 2 * 4096), 0) << "end before start: nothing";
	EXPECT_EQ(cached_indices(), (std::vector<unsigned long>{0, 4, 5}));
	mapping_set_flag(mapping(), as_flag::eio);
	EXPECT_EQ(filemap_invalidate_inode(ino, false, 5 * 4096, PAGECACHE_LAST_BYTE), -EIO);
	EXPECT_EQ(cached_indices(), (std::vector<unsigned long>{0, 4}));
	EXPECT_EQ(filemap_check_errors(mapping()), 0);
	EXPECT_FALSE(rwsem_is_locked(&mapping()->invalidate_lock));
	folio* d = cached(4);
	folio_cancel_dirty(d);
	folio_put(d);
}

TEST_F(PageCacheTruncate, TwoInvalidateLocksAreTakenOnceEach)
{
	address_space other;
	mapping_init_once(&other);
	struct row {
		address_space *a, *b;
	} rows[] = {{mapping(), &other}, {&other, mapping()}, {mapping(), mapping()}, {nullptr, mapping()},
		    {mapping(), nullptr}};
	for (const row& r : rows) {
		filemap_invalidate_lock_two(r.a, r.b);
		for (address_space* m : {r.a, r.b})
			if (m) {
				EXPECT_FALSE(down_read_trylock(&m->invalidate_lock));
			}
		filemap_invalidate_unlock_two(r.a, r.b);
		EXPECT_FALSE(rwsem_is_locked(&mapping()->invalidate_lock));
		EXPECT_FALSE(rwsem_is_locked(&other.invalidate_lock));
	}
}

TEST_F(PageCacheTruncate, ReadCachePageGivesThePageOfTheIndex)
{
	fill(4);
	page* p = read_cache_page_gfp(mapping(), 2, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(p));
	folio* f = page_folio(p);
	EXPECT_EQ(folio_index(f), 2u);
	EXPECT_EQ(static_cast<unsigned char*>(folio_address(f))[100], 3);
	folio_put(f);
	// A page not yet cached is read through read_folio (zeros here).
	p = read_cache_page(mapping(), 7, nullptr, filp());
	ASSERT_FALSE(IS_ERR(p));
	f = page_folio(p);
	EXPECT_TRUE(folio_test_uptodate(f));
	EXPECT_EQ(static_cast<unsigned char*>(folio_address(f))[5], 0);
	folio_put(f);
}

TEST_F(PageCacheTruncate, ErrorRemovalRefusesNonRegularFiles)
{
	fill(1);
	folio* f = cached(0);
	folio_lock(f);
	set_mode(040755);
	EXPECT_EQ(generic_error_remove_folio(mapping(), f), -EIO);
	set_mode(0100644);
	EXPECT_EQ(generic_error_remove_folio(mapping(), f), 0);
	EXPECT_EQ(generic_error_remove_folio(nullptr, f), -EINVAL);
	folio_unlock(f);
	folio_put(f);
}

} // namespace
