// The fault side of file mappings: the area operations that give the fault
// core the page-cache folio behind a faulting page.
//
// A fault may sleep for I/O only after releasing the lock it runs under
// when the fault allows a retry; it then reports VM_FAULT_AGAIN and the
// fault is retried from the top.
#include <tarvo/errno.h>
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

unsigned long size_pages(const inode* ino)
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

vm_fault_t filemap_fault(fault_request* fr)
{
	file* filp = fr->area->backing;
	address_space* mapping = filp->f_data_mapping;
	inode* ino = mapping->owner_inode;
	const unsigned long index = fr->page_offset;
	if (index >= size_pages(ino))
		return VM_FAULT_BUS_ERROR;

	vm_fault_t ret = 0;
	bool invalidate_locked = false;
	void* entry = filemap_lookup_entry(mapping, index);
	folio* f = (entry && !xa_is_value(entry)) ? static_cast<folio*>(entry) : nullptr;
	if (f) {
		if (!folio_test_uptodate(f)) {
			down_read(&mapping->invalidate_lock);
			invalidate_locked = true;
		}
	} else {
		count_vm_event(PGMAJFAULT);
		ret = VM_FAULT_DID_IO;
	}
	for (;;) {
		if (!f) {
			if (!invalidate_locked) {
				down_read(&mapping->invalidate_lock);
				invalidate_locked = true;
			}
			f = __filemap_get_folio(mapping, index, fgf::create | fgf::for_mmap, mapping_gfp_mask(mapping));
			if (IS_ERR(f)) {
				up_read(&mapping->invalidate_lock);
				return VM_FAULT_OOM;
			}
		}
		if (!folio_lock_attempt(f)) {
			if (fr->req_flags & FAULTF_NO_WAIT) {
				folio_put(f);
				if (invalidate_locked)
					up_read(&mapping->invalidate_lock);
				return VM_FAULT_AGAIN;
			}
			if (fr->req_flags & FAULTF_FATAL_SIGNALS) {
				if (__folio_lock_killable(f)) {
					folio_put(f);
					if (invalidate_locked)
						up_read(&mapping->invalidate_lock);
					if (may_yield(fr))
						fault_release_lock(fr);
					return VM_FAULT_AGAIN;
				}
			} else {
				__folio_lock(f);
			}
		}
		if (!folio_still_in(f, mapping)) {
			folio_unlock(f);
			folio_put(f);
			f = nullptr;
			continue;
		}
		if (!folio_test_uptodate(f)) {
			if (!invalidate_locked) {
				folio_unlock(f);
				folio_put(f);
				f = nullptr;
				continue;
			}
			// Read it once, synchronously (the fault's lock is kept: the
			// file systems of this system read from memory).
			int err = filemap_fill_folio(filp, fault_fill, f);
			folio_put(f);
			f = nullptr;
			if (err && err != AOP_TRUNCATED_RETRY) {
				up_read(&mapping->invalidate_lock);
				return VM_FAULT_BUS_ERROR;
			}
			continue;
		}
		break;
	}
	if (invalidate_locked)
		up_read(&mapping->invalidate_lock);
	// A shrink between lookup and lock is caught here.
	if (index >= size_pages(ino)) {
		folio_unlock(f);
		folio_put(f);
		return VM_FAULT_BUS_ERROR;
	}
	// The fault core of this system takes the page unlocked: truncation
	// unmaps again after removing a page, so a late mapping cannot outlive
	// it.
	folio_unlock(f);
	fr->hook_page = &f->head;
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
