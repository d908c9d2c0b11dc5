// Unmapping a page from every area that maps it, for reclaim: the walk
// clears each entry and gives up at the first one that cannot go.
#include <tarvo/bug.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mmu_notifier.h>
#include <tarvo/pagemap.h>
#include <tarvo/pagewalk.h>
#include <tarvo/rmap.h>

#include "user_entries.h"

namespace tarvo {

namespace {

struct unmap_walk {
	unsigned int flags;
	bool failed;
};

// Puts a cleared entry back and ends the walk with failure.
bool give_back(mapped_entry_search* s, u64 old, unmap_walk* w)
{
	WRITE_ONCE(*s->entry, old);
	mapped_entry_done(s);
	w->failed = true;
	return false;
}

// Whether the anonymous page may go: only a lazily freed page, clean and
// held by its entries alone, is dropped; a swap-backed one needs a swap slot
// (there is no swap area in this system) and stays.
bool anon_may_drop(page* p, vm_area_struct* area, u64 old)
{
	if (page_test_flag(p, PG_swapbacked))
		return false;
	const bool clean = !(old & E_DIRTY) && !page_test_flag(p, PG_dirty);
	if (page_ref_count(p) == p->mapcount + 2 && (clean || (area->vm_flags & vmf::droppable)))
		return true;
	if (!(area->vm_flags & vmf::droppable))
		page_set_flag(p, PG_swapbacked); // written after the advice: keep it
	return false;
}

void raise_rss_peak(mm_struct* mm)
{
	const long sum = max(mm->rss[MM_FILEPAGES], 0L) + max(mm->rss[MM_ANONPAGES], 0L) +
			 max(mm->rss[MM_SHMEMPAGES], 0L);
	mm->peak_rss = max(mm->peak_rss, static_cast<unsigned long>(sum));
}

bool unmap_one_area(page* p, vm_area_struct* area, unsigned long address, void* arg)
{
	auto* w = static_cast<unmap_walk*>(arg);
	mm_struct* mm = area->mm;
	mmu_notifier_range range{mm, address, address + PAGE_BYTES, MMU_NOTIFIER_RANGE_BLOCKABLE, MMU_NOTIFY_CLEAR};
	(void)mmu_notifier_invalidate_range_start(&range);
	mapped_entry_search s{user_page_frame(p), 1, p->index, area, address};
	s.flags = (w->flags & UNMAP_SYNC) ? MAPPED_SYNC : 0;
	bool go_on = true;
	while (go_on && mapped_entry_next(&s)) {
		if (!(w->flags & UNMAP_IGNORE_LOCKED) && (area->vm_flags & vmf::locked)) {
			page_set_flag(p, PG_mlocked);
			mapped_entry_done(&s);
			w->failed = true;
			go_on = false;
			break;
		}
		const u64 old = entry_clear_and_flush(area, s.address, s.entry);
		if ((old & E_DIRTY) && !page_is_anon(p))
			folio_mark_dirty(page_folio(p));
		raise_rss_peak(mm);
		if (page_is_anon(p)) {
			if (!anon_may_drop(p, area, old)) {
				go_on = give_back(&s, old, w);
				break;
			}
			mm->rss[MM_ANONPAGES]--;
		} else {
			mm->rss[MM_FILEPAGES]--;
		}
		page_remove_rmap(p);
		if (p->mapcount < 0)
			page_clear_flag(p, PG_mlocked);
		user_page_put(p); // the entry's reference; the caller holds its own
	}
	mmu_notifier_invalidate_range_end(&range);
	return go_on;
}

bool unmapped(page* p, void*) { return p->mapcount < 0; }

} // namespace

void folio_unmap_all(page* p, unsigned int flags)
{
	unmap_walk w{flags, false};
	rmap_walk_request req{};
	req.walk_arg = &w;
	req.visit_area = unmap_one_area;
	req.stop_test = unmapped;
	if (flags & UNMAP_RMAP_LOCKED)
		folio_reverse_walk_locked(p, &req);
	else
		folio_reverse_walk(p, &req);
}

} // namespace tarvo
