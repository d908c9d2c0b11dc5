// The fault side of file mappings: the area operations that give the fault
// core the page-cache folio behind a faulting page.
//
// A fault may sleep for I/O only after releasing the lock it runs under
// when the fault allows a retry; it then reports VM_FAULT_AGAIN and the
// fault is retried from the top.
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/minmax.h>
#include <tarvo/rcupdate.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/seams/mm.h>
#include <tarvo/vmstat.h>

#include "filemap_internal.h"

namespace tarvo {

void fault_release_lock(fault_request* fr)
{
	if (fr->req_flags & FAULTF_AREA_LOCK) {
		if (area_read_unlock)
			area_read_unlock(fr->area);
	} else {
		mmap_read_unlock(fr->area->mm);
	}
}

namespace {

unsigned long size_pages_of(const inode* ino)
{
	return (static_cast<unsigned long>(i_size_read(ino)) + PAGECACHE_PAGE - 1) >> PAGECACHE_SHIFT;
}

int fault_fill(file* f, folio* fo)
{
	address_space* mapping = folio_cache_mapping(fo);
	return mapping->ops->read_folio(f, fo);
}

bool may_yield(const fault_request* fr)
{
	return (fr->req_flags & FAULTF_MAY_RETRY) && !(fr->req_flags & (FAULTF_SECOND_TRY | FAULTF_NO_WAIT));
}

} // namespace

namespace {

// The state of one file fault. Once the fault's lock is released the area
// may go away: the file is pinned by a reference of its own, and every
// way out reports VM_FAULT_AGAIN so that the fault is retried from the top.
struct file_fault {
	fault_request* fr;
	file* filp;
	address_space* mapping;
	file* pinned = nullptr; // set once the fault's lock was released
	bool invalidate_locked = false;

	// Releases the fault's lock where the fault allows it.
	void yield()
	{
		if (pinned || !may_yield(fr))
			return;
		pinned = file_take_ref(filp);
		fault_release_lock(fr);
	}
	void invalidate_lock()
	{
		if (!invalidate_locked) {
			down_read(&mapping->invalidate_lock);
			invalidate_locked = true;
		}
	}
	vm_fault_t finish(folio* f, bool locked, vm_fault_t ret)
	{
		if (f) {
			if (locked)
				folio_unlock(f);
			folio_put(f);
		}
		if (invalidate_locked)
			up_read(&mapping->invalidate_lock);
		if (pinned) {
			fput(pinned);
			return (ret & VM_FAULT_DID_IO) | VM_FAULT_AGAIN;
		}
		return ret;
	}
};

} // namespace

vm_fault_t filemap_fault(fault_request* fr)
{
	file_fault ff{fr, fr->area->backing, fr->area->backing->f_data_mapping};
	inode* ino = ff.mapping->owner_inode;
	const unsigned long index = fr->page_offset;
	if (index >= size_pages_of(ino))
		return VM_FAULT_BUS_ERROR;

	vm_fault_t ret = 0;
	void* entry = filemap_lookup_entry(ff.mapping, index);
	folio* f = (entry && !xa_is_value(entry)) ? static_cast<folio*>(entry) : nullptr;
	if (f) {
		if (!folio_test_uptodate(f))
			ff.invalidate_lock();
	} else {
		count_vm_event(PGMAJFAULT);
		ret = VM_FAULT_DID_IO;
	}
	for (;;) {
		if (!f) {
			ff.invalidate_lock();
			f = __filemap_get_folio(ff.mapping, index, fgf::create | fgf::for_mmap,
						mapping_gfp_mask(ff.mapping));
			if (IS_ERR(f))
				return ff.finish(nullptr, false, ff.pinned ? VM_FAULT_AGAIN : VM_FAULT_OOM);
		}
		if (!folio_lock_attempt(f)) {
			if (fr->req_flags & FAULTF_NO_WAIT)
				return ff.finish(f, false, VM_FAULT_AGAIN); // the fault's lock is kept
			ff.yield();
			if (fr->req_flags & FAULTF_FATAL_SIGNALS) {
				if (__folio_lock_killable(f)) {
					if (!ff.pinned)
						fault_release_lock(fr);
					return ff.finish(f, false, VM_FAULT_AGAIN);
				}
			} else {
				__folio_lock(f);
			}
		}
		if (!folio_still_in(f, ff.mapping)) {
			folio_unlock(f);
			folio_put(f);
			f = nullptr;
			continue;
		}
		if (folio_test_uptodate(f))
			break;
		if (!ff.invalidate_locked) {
			// It was up to date at lookup: look again under the lock.
			folio_unlock(f);
			folio_put(f);
			f = nullptr;
			continue;
		}
		// Read it once, synchronously, after releasing the fault's lock
		// where allowed.
		ff.yield();
		int err = filemap_fill_folio(ff.filp, fault_fill, f);
		if (ff.pinned)
			return ff.finish(f, false, ret);
		folio_put(f);
		f = nullptr;
		if (err && err != AOP_TRUNCATED_RETRY)
			return ff.finish(nullptr, false, VM_FAULT_BUS_ERROR);
	}
	if (ff.pinned)
		return ff.finish(f, true, ret);
	if (ff.invalidate_locked) {
		up_read(&ff.mapping->invalidate_lock);
		ff.invalidate_locked = false;
	}
	// A shrink between lookup and lock is caught here.
	if (index >= size_pages_of(ino))
		return ff.finish(f, true, VM_FAULT_BUS_ERROR);
	// The fault core of this system takes the page unlocked: truncation
	// unmaps again after removing a page, so a late mapping cannot outlive
	// it.
	folio_unlock(f);
	fr->hook_page = &f->head;
	return ret;
}

namespace {

// The next folio of the walk that fault-around may map: up to date, not
// being read ahead, locked without waiting, still of this mapping and
// inside the file. Referenced and locked; null at the end.
folio* maparound_next_folio(xarray_state* xas, address_space* mapping, unsigned long end, unsigned long size_pages)
{
	for (void* entry = xas_find(xas, end); entry; entry = xas_find(xas, end)) {
		if (xas_retry(xas, entry) || xa_is_value(entry))
			continue;
		auto* f = static_cast<folio*>(entry);
		if (folio_test_locked(f) || !folio_try_get(f))
			continue;
		if (unlikely(f != xas_load(xas)) || !folio_test_uptodate(f) || folio_test_flag(f, PG_reclaim) ||
		    !folio_lock_attempt(f)) {
			folio_put(f);
			continue;
		}
		if (!folio_still_in(f, mapping) || folio_index(f) >= size_pages) {
			folio_unlock(f);
			folio_put(f);
			continue;
		}
		return f;
	}
	return nullptr;
}

} // namespace

vm_fault_t filemap_map_pages(fault_request* fr, unsigned long start_index, unsigned long end_index)
{
	vm_area_struct* area = fr->area;
	address_space* mapping = area->backing->f_data_mapping;
	const unsigned long size_pages = size_pages_of(mapping->owner_inode);
	if (!size_pages)
		return 0;
	end_index = min(end_index, size_pages - 1);
	constexpr unsigned int BATCH = 16;
	unsigned long addrs[BATCH];
	page* pages[BATCH];
	folio* held[BATCH];
	vm_fault_t ret = 0;
	XA_STATE(xas, &mapping->pages, start_index);
	rcu_read_lock();
	for (;;) {
		unsigned int n = 0;
		while (n < BATCH) {
			folio* f = maparound_next_folio(&xas, mapping, end_index, size_pages);
			if (!f)
				break;
			held[n] = f;
			pages[n] = &f->head;
			addrs[n] = area->start + ((folio_index(f) - area->page_offset) << PAGECACHE_SHIFT);
			n++;
		}
		if (fault_map_cached_pages(fr, addrs, pages, n))
			ret = VM_FAULT_HANDLED;
		for (unsigned int k = 0; k < n; k++) {
			folio_unlock(held[k]);
			folio_put(held[k]);
		}
		if (n < BATCH)
			break;
	}
	rcu_read_unlock();
	return ret;
}

vm_fault_t filemap_page_mkwrite(fault_request* fr)
{
	folio* f = page_folio(fr->hook_page);
	address_space* mapping = fr->area->backing->f_data_mapping;
	folio_lock(f);
	if (!folio_still_in(f, mapping)) {
		folio_unlock(f);
		return VM_FAULT_HANDLED;
	}
	// Dirty before waiting for stable pages, so that writeback during a
	// freeze sees the dirty folio.
	folio_mark_dirty(f);
	folio_wait_stable(f);
	return VM_FAULT_PAGE_LOCKED;
}

} // namespace tarvo
