// Truncation and invalidation of page-cache ranges.
//
// Truncation removes everything in a range, dirty or not, waiting for
// writeback; its first pass deletes whole batches of folios it could lock
// without waiting under one acquisition of the index lock, the second pass
// takes the stragglers one by one. Invalidation is best-effort
// (`invalidate_mapping_pages`: clean, unmapped, unlocked folios only) or
// strict (`invalidate_inode_pages2_range`: -EBUSY when a folio stays).
//
// Callers hold the inode lock, and the invalidate lock exclusively when
// punching holes, so no folio appears in the range meanwhile. Every
// page-cache folio here is one page: partial folios are zeroed in place.
#include <tarvo/errno.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/minmax.h>
#include <tarvo/sched.h>
#include <tarvo/rmap.h>

#include "filemap_internal.h"

namespace tarvo {

namespace {

constexpr u64 page_round_up_bytes(loff_t v) { return (static_cast<u64>(v) + PAGECACHE_PAGE - 1) & ~(PAGECACHE_PAGE - 1); }

void unmap_range(address_space* mapping, loff_t start, loff_t len, bool even_cows)
{
	unmap_mapping_range(mapping, start, len, even_cows);
}

void unmap_folio(folio* f)
{
	if (folio_mapped(f))
		unmap_range(folio_cache_mapping(f), folio_pos(f), static_cast<loff_t>(folio_size(f)), false);
}

// Clean-up of a locked folio before it leaves the cache.
void truncate_prepare_folio(address_space* mapping, folio* f)
{
	unmap_folio(f);
	if (folio_has_private(f) || mapping_release_always(mapping))
		folio_invalidate(f, 0, folio_size(f));
	// After the invalidation: some file systems redirty during it.
	folio_cancel_dirty(f);
	folio_clear_flag(f, PG_owner_2); // mapped to disk
}

// The partial folio at an end of [lstart, lend], locked.
void truncate_edge_folio(address_space* mapping, folio* f, loff_t lstart, loff_t lend)
{
	const loff_t pos = folio_pos(f);
	const size_t offset = lstart > pos ? static_cast<size_t>(lstart - pos) : 0;
	size_t end = folio_size(f);
	if (lend >= 0 && pos + static_cast<loff_t>(end) > lend)
		end = static_cast<size_t>(lend + 1 - pos);
	folio_wait_writeback(f);
	if (offset == 0 && end == folio_size(f)) {
		(void)truncate_one_folio(mapping, f);
		return;
	}
	if (!mapping_inaccessible(mapping))
		folio_zero_range(f, offset, end - offset);
	if (folio_has_private(f) || mapping_release_always(mapping))
		folio_invalidate(f, offset, end - offset);
}

void truncate_edge_at(address_space* mapping, unsigned long index, loff_t lstart, loff_t lend)
{
	folio* f = __filemap_get_folio(mapping, index, fgf::lock, 0);
	if (IS_ERR(f))
		return;
	truncate_edge_folio(mapping, f, lstart, lend);
	folio_unlock(f);
	folio_put(f);
}

// Unlocks and releases the folios of a batch, dropping value entries.
void release_batch(folio_batch* b, bool unlock)
{
	folio_batch_drop_values(b);
	if (unlock)
		for (unsigned int k = 0; k < folio_batch_count(b); k++)
			folio_unlock(b->folios[k]);
	folio_batch_release(b);
}

// Removes a locked folio of the mapping when it may go (clean, not under
// writeback, released by the file system). 1 when removed.
int mapping_drop_clean_folio(address_space* mapping, folio* f)
{
	if (!folio_still_in(f, mapping))
		return 0;
	if (folio_test_dirty(f) || folio_test_writeback(f))
		return 0;
	const int expected = static_cast<int>(folio_nr_pages(f)) + 1 + (folio_has_private(f) ? 1 : 0);
	if (folio_ref_count(f) > expected || folio_mapped(f))
		return 0;
	if (!filemap_release_folio(f, 0))
		return 0;
	filemap_take_out_folio(f);
	return 1;
}

} // namespace

void folio_invalidate(folio* f, size_t offset, size_t length)
{
	address_space* mapping = folio_cache_mapping(f);
	if (mapping && mapping->ops && mapping->ops->invalidate_folio)
		mapping->ops->invalidate_folio(f, offset, length);
}

int truncate_one_folio(address_space* mapping, folio* f)
{
	if (!folio_still_in(f, mapping))
		return -EIO;
	truncate_prepare_folio(mapping, f);
	filemap_take_out_folio(f);
	return 0;
}

int generic_error_remove_folio(address_space* mapping, folio* f)
{
	if (!mapping)
		return -EINVAL;
	if (!mapping->owner_inode || (mapping->owner_inode->mode & 0170000) != 0100000)
		return -EIO;
	return truncate_one_folio(mapping, f);
}

void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend)
{
	if (mapping_empty(mapping))
		return;
	const unsigned long start = static_cast<unsigned long>(lstart + PAGECACHE_PAGE - 1) >> PAGECACHE_SHIFT;
	// Exclusive end index.
	const unsigned long end =
		lend == -1 ? PAGECACHE_INDEX_MAX : static_cast<unsigned long>(lend + 1) >> PAGECACHE_SHIFT;
	unsigned long indices[FOLIO_BATCH_SIZE];
	folio_batch b;

	// First pass: whole folios that lock without waiting, in batches.
	unsigned long index = start;
	folio_batch_init(&b);
	while (index < end && filemap_collect_locked_entries(mapping, &index, end - 1, &b, indices)) {
		filemap_clear_values(mapping, &b, indices);
		folio_batch_drop_values(&b);
		for (unsigned int k = 0; k < folio_batch_count(&b); k++)
			truncate_prepare_folio(mapping, b.folios[k]);
		filemap_delete_batch(mapping, &b);
		release_batch(&b, true);
		cond_resched();
	}

	// The partial folios at both ends.
	const unsigned long first_partial = static_cast<unsigned long>(lstart) >> PAGECACHE_SHIFT;
	truncate_edge_at(mapping, first_partial, lstart, lend);
	if (lend != -1 && (static_cast<unsigned long>(lend) >> PAGECACHE_SHIFT) != first_partial)
		truncate_edge_at(mapping, static_cast<unsigned long>(lend) >> PAGECACHE_SHIFT, lstart, lend);

	// Second pass: everything left, waiting for locks and writeback.
	index = start;
	while (index < end) {
		cond_resched();
		const unsigned long walk_from = index;
		folio_batch_init(&b);
		if (!filemap_collect_entries(mapping, &index, end - 1, &b, indices)) {
			if (walk_from == start)
				break;
			index = start; // start again to make sure everything is gone
			continue;
		}
		for (unsigned int k = 0; k < folio_batch_count(&b); k++) {
			folio* f = b.folios[k];
			if (xa_is_value(f))
				continue;
			folio_lock(f);
			folio_wait_writeback(f);
			(void)truncate_one_folio(mapping, f);
			folio_unlock(f);
		}
		filemap_clear_values(mapping, &b, indices);
		release_batch(&b, false);
	}
}

void truncate_inode_pages(address_space* mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space* mapping)
{
	mapping_set_flag(mapping, as_flag::exiting);
	if (!mapping_empty(mapping)) {
		// Every modifier that did not see the flag yet has finished.
		spin_lock_irq(&mapping->pages.lock);
		spin_unlock_irq(&mapping->pages.lock);
	}
	truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(inode* ino, loff_t newsize)
{
	address_space* mapping = ino->mapping;
	const loff_t holebegin = static_cast<loff_t>(page_round_up_bytes(newsize));
	// Twice: private copies made while the truncation ran go in the second.
	unmap_range(mapping, holebegin, 0, true);
	truncate_inode_pages(mapping, newsize);
	unmap_range(mapping, holebegin, 0, true);
}

void truncate_setsize(inode* ino, loff_t newsize)
{
	const loff_t oldsize = i_size_read(ino);
	i_size_write(ino, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(ino, oldsize, newsize);
	truncate_pagecache(ino, newsize);
}

void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend)
{
	address_space* mapping = ino->mapping;
	const loff_t unmap_start = static_cast<loff_t>(page_round_up_bytes(lstart));
	const loff_t unmap_end = ((lend + 1) & ~static_cast<loff_t>(PAGECACHE_PAGE - 1)) - 1;
	// Hole punching keeps private copies.
	if (unmap_end > unmap_start)
		unmap_range(mapping, unmap_start, unmap_end - unmap_start + 1, false);
	truncate_inode_pages_range(mapping, lstart, lend);
}

void pagecache_isize_extended(inode* ino, loff_t from, loff_t to)
{
	WARN_ON_ONCE(to > i_size_read(ino));
	const unsigned int bsize = 1U << ino->blkbits;
	if (from >= to || bsize >= PAGECACHE_PAGE)
		return;
	const loff_t rounded = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
	if (to <= rounded || !(rounded & (PAGECACHE_PAGE - 1)))
		return;
	folio* f = __filemap_get_folio(ino->mapping, static_cast<unsigned long>(from) >> PAGECACHE_SHIFT, fgf::lock, 0);
	if (IS_ERR(f))
		return;
	// Write-protecting the mappings (so that the next write fault lets the
	// file system allocate the new blocks) comes with the reverse map of
	// file pages; mark the folio dirty when it is mapped writably.
	if (folio_mapped(f))
		folio_mark_dirty(f);
	folio_unlock(f);
	folio_put(f);
}

unsigned long mapping_invalidate_clean(address_space* mapping, unsigned long start, unsigned long end,
				       unsigned long* nr_failed)
{
	unsigned long indices[FOLIO_BATCH_SIZE];
	unsigned long count = 0;
	unsigned long index = start;
	folio_batch b;
	folio_batch_init(&b);
	while (index <= end && filemap_collect_locked_entries(mapping, &index, end, &b, indices)) {
		for (unsigned int k = 0; k < folio_batch_count(&b); k++) {
			folio* f = b.folios[k];
			if (xa_is_value(f)) {
				count++;
				continue;
			}
			const int removed = mapping_drop_clean_folio(mapping, f);
			folio_unlock(f);
			if (!removed) {
				folio_deactivate_file_queue(f);
				if (nr_failed)
					(*nr_failed)++;
			}
			count += removed;
		}
		filemap_clear_values(mapping, &b, indices);
		release_batch(&b, false);
		cond_resched();
		if (!index)
			break; // wrapped past the last index
	}
	return count;
}

unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end)
{
	return mapping_invalidate_clean(mapping, start, end, nullptr);
}

int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end)
{
	if (mapping_empty(mapping))
		return 0;
	unsigned long indices[FOLIO_BATCH_SIZE];
	unsigned long index = start;
	bool unmapped_rest = false;
	int ret = 0;
	folio_batch b;
	folio_batch_init(&b);
	while (index <= end && filemap_collect_entries(mapping, &index, end, &b, indices)) {
		for (unsigned int k = 0; k < folio_batch_count(&b); k++) {
			folio* f = b.folios[k];
			if (xa_is_value(f))
				continue;
			if (!unmapped_rest && folio_mapped(f)) {
				// One unmap for the rest of the range instead of one per folio.
				unmap_range(mapping, static_cast<loff_t>(indices[k]) << PAGECACHE_SHIFT,
					    static_cast<loff_t>(end - indices[k] + 1) << PAGECACHE_SHIFT, false);
				unmapped_rest = true;
			}
			folio_lock(f);
			if (!folio_still_in(f, mapping)) {
				folio_unlock(f);
				continue;
			}
			folio_wait_writeback(f);
			unmap_folio(f);
			int err = 0;
			if (folio_test_dirty(f) && mapping->ops && mapping->ops->launder_folio)
				err = mapping->ops->launder_folio(f);
			if (err < 0) {
				ret = err;
			} else if (!err) {
				if (!folio_still_in(f, mapping) || !filemap_release_folio(f, GFP_KERNEL)) {
					ret = -EBUSY;
				} else {
					spin_lock_irq(&mapping->pages.lock);
					const bool dirty = folio_test_dirty(f);
					if (!dirty)
						filemap_delete_folio(f, nullptr);
					spin_unlock_irq(&mapping->pages.lock);
					if (dirty)
						ret = -EBUSY;
					else
						filemap_release_removed(mapping, f);
				}
			}
			folio_unlock(f);
		}
		filemap_clear_values(mapping, &b, indices);
		release_batch(&b, false);
		cond_resched();
		if (!index)
			break;
	}
	return ret;
}

int filemap_invalidate_inode(inode* ino, bool flush, loff_t start, loff_t end)
{
	address_space* mapping = ino->mapping;
	if (!mapping->nr_pages || end < start)
		return filemap_check_errors(mapping);
	const unsigned long first = static_cast<unsigned long>(start) >> PAGECACHE_SHIFT;
	const unsigned long last = static_cast<unsigned long>(end) >> PAGECACHE_SHIFT;
	down_write(&mapping->invalidate_lock);
	if (mapping->nr_pages) {
		// Length 0 unmaps to the end of the file.
		unmap_range(mapping, start, end == PAGECACHE_LAST_BYTE ? 0 : end - start + 1, false);
		// Starting writeback is the flusher's part; what is under
		// writeback already is waited for.
		if (flush)
			filemap_wait_range(mapping, start, end);
		(void)invalidate_inode_pages2_range(mapping, first, last);
	}
	up_write(&mapping->invalidate_lock);
	return filemap_check_errors(mapping);
}

void filemap_invalidate_lock_two(address_space* m1, address_space* m2)
{
	if (m1 && m2 && m2 < m1) {
		address_space* t = m1;
		m1 = m2;
		m2 = t;
	}
	if (m1)
		down_write(&m1->invalidate_lock);
	if (m2 && m2 != m1)
		down_write(&m2->invalidate_lock);
}

void filemap_invalidate_unlock_two(address_space* m1, address_space* m2)
{
	if (m1)
		up_write(&m1->invalidate_lock);
	if (m2 && m2 != m1)
		up_write(&m2->invalidate_lock);
}

} // namespace tarvo
