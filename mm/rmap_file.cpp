// The reverse map of file pages: the areas that map a file, kept in its
// page cache's area tree by page offset, and what is done through them
// (unmapping a file range, cleaning before write-back).
#include <tarvo/fs/file.h>
#include <tarvo/fs_mapping.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mmu_notifier.h>
#include <tarvo/pagewalk.h>
#include <tarvo/rmap.h>

#include "rmap_internal.h"
#include "user_entries.h"
#include "vma_internal.h"

namespace tarvo {

void unmap_mapping_range(address_space* mapping, s64 start, s64 len, int even_cows)
{
	const unsigned long first = static_cast<unsigned long>(start) >> PAGE_BITS;
	const unsigned long count = (static_cast<unsigned long>(len) + PAGE_BYTES - 1) >> PAGE_BITS;
	unsigned long last = first + count - 1;
	if (!len || last < first)
		last = ~0UL;
	down_read(&mapping->i_mmap_rwsem);
	for (vm_area_struct* a = file_area_tree_first(&mapping->mmap_tree, first, last); a;
	     a = file_area_tree_next(a, first, last)) {
		const unsigned long lo = max(first, a->page_offset);
		const unsigned long hi = min(last, a->page_offset + vma_pages(a) - 1);
		const unsigned long from = a->start + ((lo - a->page_offset) << PAGE_BITS);
		const unsigned long to = a->start + ((hi - a->page_offset + 1) << PAGE_BITS);
		zap_area_file_range(a, from, to, even_cows);
	}
	up_read(&mapping->i_mmap_rwsem);
}

// ---- Walks over a file page's areas --------------------------------------------------------

void file_page_walk(page* p, rmap_walk_request* req, bool locked)
{
	address_space* m = p->mapping;
	if (!m)
		return;
	if (!locked && !down_read_trylock(&m->i_mmap_rwsem)) {
		if (req->no_sleep) {
			req->lock_busy = true;
			return;
		}
		down_read(&m->i_mmap_rwsem);
	}
	const unsigned long index = p->index;
	for (vm_area_struct* a = file_area_tree_first(&m->mmap_tree, index, index); a;
	     a = file_area_tree_next(a, index, index)) {
		const long address = area_address_of_offset(a, index);
		if (address < 0)
			continue;
		if (!rmap_walk_visit(p, a, static_cast<unsigned long>(address), req))
			break;
	}
	if (!locked)
		up_read(&m->i_mmap_rwsem);
}

namespace {

bool clean_area(page* p, vm_area_struct* area, unsigned long address, void* arg)
{
	mmu_notifier_range range{area->mm, address, address + PAGE_BYTES, MMU_NOTIFIER_RANGE_BLOCKABLE,
				 MMU_NOTIFY_PROTECTION_PAGE};
	(void)mmu_notifier_invalidate_range_start(&range);
	mapped_entry_search s{user_page_frame(p), 1, p->index, area, address};
	s.flags = MAPPED_SYNC;
	while (mapped_entry_next(&s)) {
		const u64 e = READ_ONCE(*s.entry);
		if (!(e & (E_DIRTY | E_RW)))
			continue;
		const u64 old = entry_clear_and_flush(area, s.address, s.entry);
		WRITE_ONCE(*s.entry, old & ~(E_DIRTY | E_RW));
		(*static_cast<int*>(arg))++;
	}
	mmu_notifier_invalidate_range_end(&range);
	return true;
}

bool not_shared(vm_area_struct* area, void*) { return !(area->vm_flags & vmf::shared); }

} // namespace

int folio_mkclean(page* p)
{
	if (p->mapcount < 0 || !p->mapping || page_is_anon(p))
		return 0;
	int cleaned = 0;
	rmap_walk_request req{};
	req.walk_arg = &cleaned;
	req.visit_area = clean_area;
	req.skip_area = not_shared;
	file_page_walk(p, &req, false);
	return cleaned;
}

} // namespace tarvo
