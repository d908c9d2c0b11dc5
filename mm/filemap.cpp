// The page-cache index: insertion, lookup, range walks and removal of the
// folios of a mapping.
//
// Lookups run under RCU and must tolerate folios being freed and reused:
// they take a reference only when the count is not zero, then check that
// the slot still holds the same folio. Every store, mark change and count
// change holds the index lock with interrupts off.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/fs/file.h>
#include <tarvo/mmzone.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/string.h>
#include <tarvo/vmstat.h>

#include "filemap_internal.h"

namespace tarvo {

namespace {

// Lookups read the mapping pointer without the index lock.
void folio_set_cache_mapping(folio* f, address_space* m) { WRITE_ONCE(f->head.mapping, m); }

// Allocation flags that matter for index-node allocation.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbece0;

void xas_lock_irq(xarray_state* xas) { spin_lock_irq(&xas->array->lock); }
void xas_unlock_irq(xarray_state* xas) { spin_unlock_irq(&xas->array->lock); }

void account_file_pages(folio* f, long nr)
{
	mod_node_page_state(page_pgdat(&f->head), NR_FILE_PAGES, nr);
	if (folio_test_flag(f, PG_swapbacked))
		mod_node_page_state(page_pgdat(&f->head), NR_SHMEM, nr);
}

// The folio in the walk's current slot with a reference, or null to go on
// (retry entries, freed folios and folios that moved are sent round again
// by resetting the walk).
folio* take_slot_folio(xarray_state* xas, void* entry, bool* again)
{
	*again = false;
	auto* f = static_cast<folio*>(entry);
	if (!folio_try_get(f)) {
		xas_reset(xas);
		*again = true;
		return nullptr;
	}
	if (unlikely(f != xas_load(xas) /* slot reload */)) {
		folio_put(f);
		xas_reset(xas);
		*again = true;
		return nullptr;
	}
	return f;
}

// Walks present entries of [xas->index, max] under RCU: folios come back
// referenced; value entries as they are (only when want_values).
void* find_get_entry(xarray_state* xas, unsigned long max, xa_mark_t mark, bool want_values)
{
	for (;;) {
		void* entry = (mark == XA_PRESENT) ? xas_find(xas, max) : xas_find_marked(xas, max, mark);
		if (!entry)
			return nullptr;
		if (xas_retry(xas, entry))
			continue;
		if (xa_is_value(entry)) {
			if (want_values)
				return entry;
			continue;
		}
		bool again;
		folio* f = take_slot_folio(xas, entry, &again);
		if (f)
			return f;
	}
}

} // namespace

bool folio_try_get(folio* f)
{
	int c = page_ref_count(&f->head);
	do {
		if (c == 0)
			return false;
	} while (!__atomic_compare_exchange_n(&f->head._refcount, &c, c + 1, true, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
	return true;
}

void folio_zero_segments(folio* f, size_t start1, size_t end1, size_t start2, size_t end2)
{
	char* base = static_cast<char*>(folio_address(f));
	if (end1 > start1)
		memset(base + start1, 0, end1 - start1);
	if (end2 > start2)
		memset(base + start2, 0, end2 - start2);
}

// ---- Insertion -------------------------------------------------------------------------------

static int filemap_insert_folio(address_space* mapping, folio* f, unsigned long index, gfp_t gfp, void** shadowp)
{
	XA_STATE(xas, &mapping->pages, index);
	const long nr = static_cast<long>(folio_nr_pages(f));
	page_ref_add(&f->head, static_cast<int>(nr)); // the cache's reference
	folio_set_cache_mapping(f, mapping);
	f->head.index = index;
	gfp &= GFP_RECLAIM_MASK;
	void* old = nullptr;
	do {
		xas_lock_irq(&xas);
		void* entry = xas_load(&xas);
		if (entry && !xa_is_value(entry)) {
			xas_set_err(&xas, -EEXIST);
		} else {
			old = entry;
			xas_store(&xas, f);
			if (!xas_error(&xas)) {
				mapping->nr_pages += nr;
				account_file_pages(f, nr);
			}
		}
		xas_unlock_irq(&xas);
	} while (xas_nomem(&xas, gfp));
	if (int err = xas_error(&xas)) {
		folio_set_cache_mapping(f, nullptr);
		page_ref_sub_return(&f->head, static_cast<int>(nr));
		return err;
	}
	if (shadowp)
		*shadowp = old;
	return 0;
}

int filemap_add_folio(address_space* mapping, folio* f, unsigned long index, gfp_t gfp)
{
	folio_set_flag(f, PG_locked);
	// The replaced shadow entry is for working-set refault detection,
	// which comes with reclaim.
	int err = filemap_insert_folio(mapping, f, index, gfp, nullptr);
	if (err) {
		folio_clear_flag(f, PG_locked);
		return err;
	}
	WARN_ON_ONCE(folio_test_flag(f, PG_active));
	folio_add_lru(f);
	return 0;
}

// ---- Lookup ----------------------------------------------------------------------------------

void* filemap_lookup_entry(address_space* mapping, unsigned long index)
{
	XA_STATE(xas, &mapping->pages, index);
	rcu_read_lock();
	void* entry;
	for (;;) {
		xas_reset(&xas);
		entry = xas_load(&xas);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			break;
		bool again;
		entry = take_slot_folio(&xas, entry, &again);
		if (!again)
			break;
	}
	rcu_read_unlock();
	return entry;
}

// The write hint (for devices that write back) has no user yet.
static gfp_t create_gfp(unsigned int flags, gfp_t gfp)
{
	if (flags & fgf::nofs)
		gfp &= ~__GFP_FS;
	if (flags & fgf::nowait) {
		gfp &= ~(__GFP_DIRECT_RECLAIM | __GFP_IO | __GFP_FS);
		gfp |= __GFP_KSWAPD_RECLAIM | __GFP_NOWARN;
	}
	return gfp;
}

folio* __filemap_get_folio(address_space* mapping, unsigned long index, unsigned int flags, gfp_t gfp)
{
	for (;;) {
		void* entry = filemap_lookup_entry(mapping, index);
		folio* f = (entry && !xa_is_value(entry)) ? static_cast<folio*>(entry) : nullptr;
		if (f) {
			if (flags & fgf::lock) {
				if (flags & fgf::nowait) {
					if (!folio_lock_attempt(f)) {
						folio_put(f);
						return ERR_PTR<folio>(-EAGAIN);
					}
				} else {
					folio_lock(f);
				}
				if (unlikely(!folio_still_in(f, mapping))) {
					folio_unlock(f);
					folio_put(f);
					continue;
				}
			}
			if (flags & fgf::accessed)
				folio_mark_accessed(f);
			if (flags & fgf::stable)
				folio_wait_stable(f);
			return f;
		}
		if (!(flags & fgf::create))
			return ERR_PTR<folio>(-ENOENT);
		if (WARN_ON_ONCE(!(flags & (fgf::lock | fgf::for_mmap))))
			flags |= fgf::lock;
		folio* nf = folio_alloc(create_gfp(flags, gfp), 0);
		if (!nf)
			return ERR_PTR<folio>((flags & fgf::nowait) ? -EAGAIN : -ENOMEM);
		if (flags & fgf::accessed)
			folio_set_flag(nf, PG_referenced);
		int err = filemap_add_folio(mapping, nf, index, create_gfp(flags, gfp));
		if (err == -EEXIST) {
			folio_put(nf);
			continue;
		}
		if (err) {
			folio_put(nf);
			return ERR_PTR<folio>(err);
		}
		// The new folio holds the caller's reference (from the allocation)
		// and the cache's.
		if (flags & fgf::for_mmap)
			folio_unlock(nf);
		return nf;
	}
}

// ---- Range walks -----------------------------------------------------------------------------

static unsigned int get_folios_marked(address_space* mapping, unsigned long* start, unsigned long end, xa_mark_t mark,
				      folio_batch* b)
{
	XA_STATE(xas, &mapping->pages, *start);
	rcu_read_lock();
	folio* f;
	while ((f = static_cast<folio*>(find_get_entry(&xas, end, mark, false)))) {
		if (!folio_batch_add(b, f)) {
			*start = folio_index(f) + 1;
			rcu_read_unlock();
			return folio_batch_count(b);
		}
	}
	// Exhausted: start moves past end, or stays at the top when end is it.
	*start = (end == PAGECACHE_INDEX_MAX) ? end : end + 1;
	rcu_read_unlock();
	return folio_batch_count(b);
}

unsigned int filemap_get_folios(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* b)
{
	return get_folios_marked(mapping, start, end, XA_PRESENT, b);
}

unsigned int filemap_get_folios_tag(address_space* mapping, unsigned long* start, unsigned long end, xa_mark_t tag,
				    folio_batch* b)
{
	return get_folios_marked(mapping, start, end, tag, b);
}

unsigned int filemap_get_folios_contig(address_space* mapping, unsigned long* start, unsigned long end,
				       folio_batch* b)
{
	for (unsigned long index = *start; index <= end; index++) {
		void* entry = filemap_lookup_entry(mapping, index);
		if (!entry || xa_is_value(entry))
			break; // a hole or a value entry ends the run
		*start = index + 1;
		if (!folio_batch_add(b, static_cast<folio*>(entry)) || index == end)
			break;
	}
	return folio_batch_count(b);
}

unsigned int filemap_collect_entries(address_space* mapping, unsigned long* start, unsigned long end, folio_batch* b,
				     unsigned long* indices)
{
	XA_STATE(xas, &mapping->pages, *start);
	rcu_read_lock();
	void* entry;
	while ((entry = find_get_entry(&xas, end, XA_PRESENT, true))) {
		indices[b->nr] = xas.index;
		if (!folio_batch_add(b, static_cast<folio*>(entry)))
			break;
	}
	rcu_read_unlock();
	if (folio_batch_count(b))
		*start = indices[b->nr - 1] + 1;
	return folio_batch_count(b);
}

unsigned int filemap_collect_locked_entries(address_space* mapping, unsigned long* start, unsigned long end,
					    folio_batch* b, unsigned long* indices)
{
	XA_STATE(xas, &mapping->pages, *start);
	rcu_read_lock();
	void* entry;
	while ((entry = find_get_entry(&xas, end, XA_PRESENT, true))) {
		if (!xa_is_value(entry)) {
			auto* f = static_cast<folio*>(entry);
			if (folio_index(f) < *start || folio_index(f) + folio_nr_pages(f) - 1 > end ||
			    !folio_lock_attempt(f)) {
				folio_put(f);
				continue;
			}
			if (!folio_still_in(f, mapping) || folio_test_writeback(f)) {
				folio_unlock(f);
				folio_put(f);
				continue;
			}
		}
		indices[b->nr] = xas.index;
		if (!folio_batch_add(b, static_cast<folio*>(entry)))
			break;
	}
	rcu_read_unlock();
	if (folio_batch_count(b))
		*start = indices[b->nr - 1] + 1;
	return folio_batch_count(b);
}

unsigned long page_cache_next_miss(address_space* mapping, unsigned long index, unsigned long max_scan)
{
	XA_STATE(xas, &mapping->pages, index);
	rcu_read_lock();
	unsigned long result = index + max_scan;
	for (unsigned long n = 0; n < max_scan; n++) {
		void* entry = xas_load(&xas);
		if (!entry || xa_is_value(entry)) {
			result = xas.index;
			break;
		}
		if (xas.index == PAGECACHE_INDEX_MAX) {
			result = 0;
			break;
		}
		xas_set(&xas, xas.index + 1);
	}
	rcu_read_unlock();
	return result;
}

// Whether a folio of the byte range satisfies `pred` (value entries skipped).
template <typename Pred>
static bool range_has_folio(address_space* mapping, loff_t start, loff_t end, Pred pred)
{
	if (end < start)
		return false;
	XA_STATE(xas, &mapping->pages, static_cast<unsigned long>(start) >> PAGECACHE_SHIFT);
	const unsigned long max = static_cast<unsigned long>(end) >> PAGECACHE_SHIFT;
	bool found = false;
	rcu_read_lock();
	for (void* entry = xas_find(&xas, max); entry; entry = xas_find(&xas, max)) {
		if (xas_retry(&xas, entry) || xa_is_value(entry))
			continue;
		if (pred(static_cast<folio*>(entry))) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

bool filemap_range_has_page(address_space* mapping, loff_t start, loff_t end)
{
	return range_has_folio(mapping, start, end, [](folio*) { return true; });
}

bool filemap_range_has_writeback(address_space* mapping, loff_t start, loff_t end)
{
	return range_has_folio(mapping, start, end, [](folio* f) {
		return folio_test_dirty(f) || folio_test_locked(f) || folio_test_writeback(f);
	});
}

void replace_page_cache_folio(folio* old_folio, folio* new_folio)
{
	address_space* mapping = folio_cache_mapping(old_folio);
	XA_STATE(xas, &mapping->pages, folio_index(old_folio));
	folio_get(new_folio);
	folio_set_cache_mapping(new_folio, mapping);
	new_folio->head.index = folio_index(old_folio);
	xas_lock_irq(&xas);
	xas_store(&xas, new_folio);
	folio_set_cache_mapping(old_folio, nullptr);
	account_file_pages(old_folio, -1);
	account_file_pages(new_folio, 1);
	xas_unlock_irq(&xas);
	if (mapping->ops && mapping->ops->free_folio)
		mapping->ops->free_folio(old_folio);
	folio_put(old_folio);
}

bool filemap_release_folio(folio* f, gfp_t gfp)
{
	WARN_ON_ONCE(!folio_test_locked(f));
	address_space* mapping = folio_cache_mapping(f);
	if (!folio_has_private(f) && !(mapping && mapping_release_always(mapping)))
		return true;
	if (folio_test_writeback(f))
		return false;
	if (mapping && mapping->ops && mapping->ops->release_folio)
		return mapping->ops->release_folio(f, gfp);
	// Buffer heads come with the block layer: nothing else may hold
	// private data yet.
	return !folio_has_private(f);
}

// ---- Removal ---------------------------------------------------------------------------------

void filemap_leave_stats(address_space* mapping, folio* f)
{
	if (unlikely(folio_mapped(f))) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", task_comm(get_current()),
			 page_to_frame(&f->head));
		dump_page(&f->head, "still mapped when deleted");
		bad_page_report(&f->head, nullptr);
		const int mapcount = f->head.mapcount + 1;
		if (mapping_exiting(mapping) && folio_ref_count(f) >= mapcount + 2) {
			f->head.mapcount = -1;
			page_ref_sub_return(&f->head, mapcount);
		}
	}
	account_file_pages(f, -static_cast<long>(folio_nr_pages(f)));
	// Dirty folios of devices that write back are cleaned with accounting
	// by the writeback code, which does not exist yet.
}

void filemap_delete_folio(folio* f, void* shadow)
{
	address_space* mapping = folio_cache_mapping(f);
	XA_STATE(xas, &mapping->pages, folio_index(f));
	filemap_leave_stats(mapping, f);
	xas_store(&xas, shadow);
	xas_init_marks(&xas);
	folio_set_cache_mapping(f, nullptr);
	mapping->nr_pages -= folio_nr_pages(f);
}

void filemap_release_removed(address_space* mapping, folio* f)
{
	if (mapping->ops && mapping->ops->free_folio)
		mapping->ops->free_folio(f);
	page_ref_sub_return(&f->head, static_cast<int>(folio_nr_pages(f)) - 1);
	folio_put(f);
}

void filemap_take_out_folio(folio* f)
{
	address_space* mapping = folio_cache_mapping(f);
	WARN_ON_ONCE(!folio_test_locked(f));
	spin_lock_irq(&mapping->pages.lock);
	filemap_delete_folio(f, nullptr);
	spin_unlock_irq(&mapping->pages.lock);
	// Putting an inode whose mapping became empty on the unused-inode list
	// is the inode cache's, which does not offer it yet.
	filemap_release_removed(mapping, f);
}

void filemap_delete_batch(address_space* mapping, folio_batch* b)
{
	if (!folio_batch_count(b))
		return;
	XA_STATE(xas, &mapping->pages, folio_index(b->folios[0]));
	const unsigned long last = folio_index(b->folios[folio_batch_count(b) - 1]);
	unsigned long total = 0;
	unsigned int i = 0;
	spin_lock_irq(&mapping->pages.lock);
	for (void* entry = xas_find(&xas, last); entry && i < folio_batch_count(b); entry = xas_find(&xas, last)) {
		auto* f = static_cast<folio*>(entry);
		if (xa_is_value(entry) || f != b->folios[i])
			continue; // not in the batch: leave it
		filemap_leave_stats(mapping, f);
		xas_store(&xas, nullptr);
		folio_set_cache_mapping(f, nullptr);
		total += folio_nr_pages(f);
		i++;
	}
	mapping->nr_pages -= total;
	spin_unlock_irq(&mapping->pages.lock);
	for (unsigned int k = 0; k < folio_batch_count(b); k++)
		if (!folio_cache_mapping(b->folios[k]))
			filemap_release_removed(mapping, b->folios[k]);
}

void filemap_clear_values(address_space* mapping, folio_batch* b, const unsigned long* indices)
{
	bool any = false;
	for (unsigned int k = 0; k < folio_batch_count(b); k++)
		any |= xa_is_value(b->folios[k]);
	if (!any)
		return;
	spin_lock_irq(&mapping->pages.lock);
	for (unsigned int k = 0; k < folio_batch_count(b); k++) {
		if (!xa_is_value(b->folios[k]))
			continue;
		XA_STATE(xas, &mapping->pages, indices[k]);
		if (xas_load(&xas) == b->folios[k])
			xas_store(&xas, nullptr);
	}
	spin_unlock_irq(&mapping->pages.lock);
}

// ---- Dirty state -----------------------------------------------------------------------------

bool filemap_dirty_folio(address_space* mapping, folio* f)
{
	if (folio_test_set_flag(f, PG_dirty))
		return false;
	spin_lock_irq(&mapping->pages.lock);
	if (folio_still_in(f, mapping))
		__xa_set_mark(&mapping->pages, folio_index(f), PAGECACHE_TAG_DIRTY);
	spin_unlock_irq(&mapping->pages.lock);
	return true;
}

bool folio_mark_dirty(folio* f)
{
	address_space* mapping = folio_cache_mapping(f);
	if (!mapping)
		return !folio_test_set_flag(f, PG_dirty);
	if (mapping->ops && mapping->ops->dirty_folio)
		return mapping->ops->dirty_folio(mapping, f);
	return filemap_dirty_folio(mapping, f);
}

void folio_cancel_dirty(folio* f)
{
	if (!folio_test_clear_flag(f, PG_dirty))
		return;
	address_space* mapping = folio_cache_mapping(f);
	if (!mapping)
		return;
	spin_lock_irq(&mapping->pages.lock);
	if (folio_still_in(f, mapping))
		__xa_clear_mark(&mapping->pages, folio_index(f), PAGECACHE_TAG_DIRTY);
	spin_unlock_irq(&mapping->pages.lock);
}

// ---- Errors and waits ------------------------------------------------------------------------

int filemap_check_errors(address_space* mapping)
{
	int ret = 0;
	if (mapping_test_flag(mapping, as_flag::enospc) && mapping_test_clear_flag(mapping, as_flag::enospc))
		ret = -ENOSPC;
	if (mapping_test_flag(mapping, as_flag::eio) && mapping_test_clear_flag(mapping, as_flag::eio))
		ret = -EIO;
	return ret;
}

void __filemap_set_wb_err(address_space* mapping, int err) { errseq_set(&mapping->write_error_seq, err); }

void filemap_wait_range(address_space* mapping, loff_t start, loff_t end)
{
	if (end < start)
		return;
	unsigned long index = static_cast<unsigned long>(start) >> PAGECACHE_SHIFT;
	const unsigned long last = static_cast<unsigned long>(end) >> PAGECACHE_SHIFT;
	while (index <= last) {
		folio_batch b;
		folio_batch_init(&b);
		if (!filemap_get_folios_tag(mapping, &index, last, PAGECACHE_TAG_WRITEBACK, &b))
			break;
		for (unsigned int k = 0; k < folio_batch_count(&b); k++)
			folio_wait_writeback(b.folios[k]);
		folio_batch_release(&b);
		cond_resched();
	}
}

int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end)
{
	filemap_wait_range(mapping, start, end);
	return filemap_check_errors(mapping);
}

namespace {

// The pending error bits, left set: EIO before ENOSPC.
int filemap_pending_error(address_space* mapping)
{
	if (mapping_test_flag(mapping, as_flag::eio))
		return -EIO;
	if (mapping_test_flag(mapping, as_flag::enospc))
		return -ENOSPC;
	return 0;
}

} // namespace

int filemap_fdatawait_range_keep_errors(address_space* mapping, loff_t start, loff_t end)
{
	filemap_wait_range(mapping, start, end);
	return filemap_pending_error(mapping);
}

int filemap_fdatawait_keep_errors(address_space* mapping)
{
	return filemap_fdatawait_range_keep_errors(mapping, 0, PAGECACHE_LAST_BYTE);
}

int file_fdatawait_range(file* f, loff_t start, loff_t end)
{
	filemap_wait_range(f->f_data_mapping, start, end);
	return file_check_and_advance_wb_err(f);
}

int file_write_and_wait_range(file* f, loff_t start, loff_t end)
{
	if (end < start)
		return 0;
	address_space* mapping = f->f_data_mapping;
	// As in filemap_write_and_wait_range: nothing to start writing here.
	if (mapping->nr_pages)
		filemap_wait_range(mapping, start, end);
	return file_check_and_advance_wb_err(f);
}

int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end)
{
	if (end < start)
		return 0;
	int err = 0;
	if (mapping->nr_pages && mapping_tagged(mapping, PAGECACHE_TAG_DIRTY) && mapping->ops &&
	    mapping->ops->writepages) {
		// Writing back through the file system comes with the writeback
		// control; file systems of this system keep their data in memory.
		err = 0;
	}
	if (mapping->nr_pages)
		filemap_wait_range(mapping, start, end);
	int checked = filemap_check_errors(mapping);
	return err ? err : checked;
}

// ---- Reading through a filler ----------------------------------------------------------------

int filemap_fill_folio(file* f, filler_t* filler, folio* fo)
{
	int err = filler(f, fo);
	if (err == AOP_TRUNCATED_RETRY)
		return err;
	if (err)
		return err;
	if (folio_wait_bit_killable(fo, PG_locked))
		return -EINTR;
	if (folio_test_uptodate(fo))
		return 0;
	// Shrinking the file's readahead window comes with readahead.
	return -EIO;
}

static int read_folio_filler(file* f, folio* fo)
{
	address_space* mapping = folio_cache_mapping(fo);
	return mapping->ops->read_folio(f, fo);
}

static folio* read_through_filler(address_space* mapping, unsigned long index, filler_t* filler, file* fl, gfp_t gfp)
{
	for (;;) {
		void* entry = filemap_lookup_entry(mapping, index);
		folio* f = (entry && !xa_is_value(entry)) ? static_cast<folio*>(entry) : nullptr;
		int err;
		if (!f) {
			f = folio_alloc(gfp, 0);
			if (!f)
				return ERR_PTR<folio>(-ENOMEM);
			err = filemap_add_folio(mapping, f, index, gfp);
			if (err) {
				folio_put(f);
				if (err == -EEXIST)
					continue;
				return ERR_PTR<folio>(err);
			}
		} else {
			if (folio_test_uptodate(f))
				goto out;
			if (!folio_lock_attempt(f)) {
				(void)folio_lock_wait_dropping(f, TASK_UNINTERRUPTIBLE);
				continue;
			}
			if (!folio_still_in(f, mapping)) {
				folio_unlock(f);
				folio_put(f);
				continue;
			}
			if (folio_test_uptodate(f)) {
				folio_unlock(f);
				goto out;
			}
		}
		err = filemap_fill_folio(fl, filler, f);
		if (err == AOP_TRUNCATED_RETRY) {
			folio_put(f);
			continue;
		}
		if (err) {
			folio_put(f);
			return ERR_PTR<folio>(err);
		}
	out:
		folio_mark_accessed(f);
		return f;
	}
}

folio* read_cache_folio(address_space* mapping, unsigned long index, filler_t* filler, file* f)
{
	return read_through_filler(mapping, index, filler ? filler : read_folio_filler, f, mapping_gfp_mask(mapping));
}

folio* mapping_read_folio_gfp(address_space* mapping, unsigned long index, gfp_t gfp)
{
	return read_through_filler(mapping, index, read_folio_filler, nullptr, gfp);
}

namespace {

page* folio_page_or_error(folio* f, unsigned long index)
{
	if (IS_ERR(f))
		return ERR_CAST<page>(f);
	return folio_page(f, index - folio_index(f));
}

} // namespace

page* read_cache_page(address_space* mapping, unsigned long index, filler_t* filler, file* f)
{
	return folio_page_or_error(read_cache_folio(mapping, index, filler, f), index);
}

page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp)
{
	return folio_page_or_error(mapping_read_folio_gfp(mapping, index, gfp), index);
}

} // namespace tarvo
