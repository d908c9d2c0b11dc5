// Walks over the areas that map a page: the generic reverse walk, and the
// referenced-bit harvest built on it.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/mm.h>
#include <tarvo/pagewalk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rmap.h>
#include <tarvo/sched.h>

#include "rmap_internal.h"
#include "user_entries.h"

namespace tarvo {

long area_address_of_offset(const vm_area_struct* area, unsigned long index)
{
	if (index < area->page_offset || index - area->page_offset >= vma_pages(area))
		return -EFAULT;
	return static_cast<long>(area->start + ((index - area->page_offset) << PAGE_BITS));
}

bool rmap_walk_visit(page* p, vm_area_struct* area, unsigned long address, rmap_walk_request* req)
{
	cond_resched();
	if (req->skip_area && req->skip_area(area, req->walk_arg))
		return true;
	if (!req->visit_area(p, area, address, req->walk_arg))
		return false;
	return !(req->stop_test && req->stop_test(p, req->walk_arg));
}

namespace {

bool page_mapped(const page* p) { return READ_ONCE(p->mapcount) >= 0; }

bool take_ref_unless_zero(anon_vma* av)
{
	s32 refs = __atomic_load_n(&av->refs, __ATOMIC_RELAXED);
	while (refs)
		if (__atomic_compare_exchange_n(&av->refs, &refs, refs + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return true;
	return false;
}

// Under RCU: the page's record when it is anonymous and mapped.
anon_vma* mapped_anon_record(const page* p)
{
	const unsigned long word = READ_ONCE(p->mapping_word);
	if ((word & mapping_tags) != anon_tag || !page_mapped(p))
		return nullptr;
	return reinterpret_cast<anon_vma*>(word & ~mapping_tags);
}

} // namespace

anon_vma* folio_anon_record_ref(page* p)
{
	rcu_read_lock();
	anon_vma* av = mapped_anon_record(p);
	if (av && !take_ref_unless_zero(av))
		av = nullptr;
	if (av && !page_mapped(p)) {
		rcu_read_unlock();
		anon_record_put(av);
		return nullptr;
	}
	rcu_read_unlock();
	return av;
}

void anon_record_unlock_read(anon_vma* av) { up_read(&av->family_root->rwsem); }

anon_vma* folio_anon_record_lock_read(page* p, rmap_walk_request* req)
{
	for (;;) {
		rcu_read_lock();
		anon_vma* av = mapped_anon_record(p);
		if (!av) {
			rcu_read_unlock();
			return nullptr;
		}
		anon_vma* root = READ_ONCE(av->family_root);
		if (down_read_trylock(&root->rwsem)) {
			rcu_read_unlock();
			if (page_anon_record(p) != av) {
				up_read(&root->rwsem);
				continue;
			}
			if (!page_mapped(p)) {
				up_read(&root->rwsem);
				return nullptr;
			}
			return av;
		}
		if (req && req->no_sleep) {
			rcu_read_unlock();
			req->lock_busy = true;
			return nullptr;
		}
		if (!take_ref_unless_zero(av)) {
			rcu_read_unlock();
			return nullptr;
		}
		if (!page_mapped(p)) {
			rcu_read_unlock();
			anon_record_put(av);
			return nullptr;
		}
		rcu_read_unlock();
		down_read(&root->rwsem);
		if (page_anon_record(p) != av) {
			up_read(&root->rwsem);
			anon_record_put(av);
			continue;
		}
		// The family lock keeps the record now; drop the walk's reference.
		if (__atomic_sub_fetch(&av->refs, 1, __ATOMIC_ACQ_REL) == 0) {
			up_read(&root->rwsem);
			__atomic_store_n(&av->refs, 1, __ATOMIC_RELAXED);
			anon_record_put(av);
			return nullptr;
		}
		return av;
	}
}

namespace {

void walk_anon_locked(page* p, anon_vma* av, rmap_walk_request* req)
{
	const unsigned long first = p->index, last = p->index;
	for (anon_vma_chain* c = anon_chain_tree_first(&av->chain_tree, first, last); c;
	     c = anon_chain_tree_next(c, first, last)) {
		const long address = area_address_of_offset(c->area, first);
		if (address < 0)
			continue;
		if (!rmap_walk_visit(p, c->area, static_cast<unsigned long>(address), req))
			return;
	}
}

void walk_anon(page* p, rmap_walk_request* req, bool locked)
{
	anon_vma* av;
	if (locked)
		av = page_anon_record(p);
	else
		av = req->lock_anon ? req->lock_anon(p, req) : folio_anon_record_lock_read(p, req);
	if (!av)
		return;
	walk_anon_locked(p, av, req);
	if (!locked)
		anon_record_unlock_read(av);
}

} // namespace

void folio_reverse_walk(page* p, rmap_walk_request* req)
{
	if (page_is_anon(p))
		walk_anon(p, req, false);
	else
		file_page_walk(p, req, false);
}

void folio_reverse_walk_locked(page* p, rmap_walk_request* req)
{
	if (page_is_anon(p))
		walk_anon(p, req, true);
	else
		file_page_walk(p, req, true);
}

// ---- Referenced bits ---------------------------------------------------------------------------

namespace {

struct reference_harvest {
	int referenced;
	long mapcount_left;
	unsigned long area_flags;
};

bool harvest_area(page* p, vm_area_struct* area, unsigned long address, void* arg)
{
	auto* h = static_cast<reference_harvest*>(arg);
	mapped_entry_search s{user_page_frame(p), 1, p->index, area, address};
	int found = 0;
	while (mapped_entry_next(&s)) {
		if (area->vm_flags & vmf::locked) {
			mapped_entry_done(&s);
			page_set_flag(p, PG_mlocked);
			h->area_flags |= vmf::locked;
			return false;
		}
		const u64 e = READ_ONCE(*s.entry);
		if (e & E_ACCESSED) {
			// No TLB flush: a stale accessed bit only ages the page later.
			WRITE_ONCE(*s.entry, e & ~E_ACCESSED);
			found++;
		}
		h->mapcount_left--;
	}
	if (found) {
		h->referenced++;
		h->area_flags |= area->vm_flags & ~vmf::locked;
	}
	return h->mapcount_left > 0;
}

bool harvest_skip(vm_area_struct* area, void*) { return area->vm_flags & (vmf::seqread | vmf::randread); }

} // namespace

int folio_collect_references(page* p, bool, unsigned long* area_flags)
{
	*area_flags = 0;
	if (!page_mapped(p) || !p->mapping_word)
		return 0;
	reference_harvest h{0, p->mapcount + 1, 0};
	rmap_walk_request req{};
	req.walk_arg = &h;
	req.no_sleep = true;
	req.visit_area = harvest_area;
	req.skip_area = harvest_skip;
	folio_reverse_walk(p, &req);
	*area_flags = h.area_flags;
	return req.lock_busy ? -1 : h.referenced;
}

} // namespace tarvo
