// Anonymous-mapping records and their chains.
//
// All changes run under the address space's mmap_lock held for writing
// (splits, merges, unmaps) or, for a first fault, with the area's record
// being set once under tables_lock.
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/mm.h>
#include <tarvo/rmap.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

anon_vma* anon_vma_alloc()
{
	auto* av = static_cast<anon_vma*>(kzalloc(sizeof(anon_vma), GFP_KERNEL));
	if (av) {
		av->root = av;
		av->refcount = 1;
	}
	return av;
}

void anon_vma_put(anon_vma* av)
{
	if (--av->refcount == 0) {
		anon_vma* root = av->root;
		kfree(av);
		if (root != av)
			anon_vma_put(root);
	}
}

anon_vma_chain* chain_link(vm_area_struct* area, anon_vma* record)
{
	auto* c = static_cast<anon_vma_chain*>(kzalloc(sizeof(anon_vma_chain), GFP_KERNEL));
	if (!c)
		return nullptr;
	c->area = area;
	c->record = record;
	record->refcount++;
	list_add_tail(&c->same_area, &area->anon_vma_chain);
	return c;
}

// A neighbour's record can be shared when the two areas could be one
// mapping but for their access bits, and the neighbour never forked.
bool anon_reusable(const vm_area_struct* first, const vm_area_struct* second, const vm_area_struct* neighbour)
{
	constexpr unsigned long ignored = vmf::access;
	return neighbour->anon && first->end == second->start && first->backing == second->backing &&
	       ((first->vm_flags ^ second->vm_flags) & ~ignored) == 0 &&
	       second->page_offset == first->page_offset + ((second->start - first->start) >> PAGE_BITS) &&
	       anon_chain_count(neighbour) == 1;
}

anon_vma* area_find_reusable_anon(vm_area_struct* area)
{
	if (vm_area_struct* next = find_vma(area->mm, area->end); next && next->start == area->end &&
								      anon_reusable(area, next, next))
		return next->anon;
	if (vm_area_struct* prev = find_vma_prev(area->mm, area->start); prev && anon_reusable(prev, area, prev))
		return prev->anon;
	return nullptr;
}

} // namespace

unsigned int anon_chain_count(const vm_area_struct* area)
{
	unsigned int n = 0;
	for (const list_links* l = area->anon_vma_chain.next; l != &area->anon_vma_chain; l = l->next)
		n++;
	return n;
}

int anon_vma_prepare(vm_area_struct* area)
{
	if (area->anon)
		return 0;
	anon_vma* reused = area_find_reusable_anon(area);
	anon_vma* av = reused ? reused : anon_vma_alloc();
	if (!av)
		return -ENOMEM;
	if (!chain_link(area, av)) {
		if (!reused)
			anon_vma_put(av);
		return -ENOMEM;
	}
	if (!reused)
		av->refcount--; // the chain holds the only reference
	area->anon = av;
	return 0;
}

int anon_vma_clone(vm_area_struct* dst, const vm_area_struct* src)
{
	anon_vma_chain* c;
	list_for_each_entry(c, &src->anon_vma_chain, same_area) {
		if (!chain_link(dst, c->record)) {
			unlink_anon_vmas(dst);
			return -ENOMEM;
		}
	}
	return 0;
}

void unlink_anon_vmas(vm_area_struct* area)
{
	anon_vma_chain* c;
	anon_vma_chain* n;
	list_for_each_entry_safe(c, n, &area->anon_vma_chain, same_area) {
		list_del(&c->same_area);
		anon_vma_put(c->record);
		kfree(c);
	}
	area->anon = nullptr;
}

void page_add_new_anon_rmap(page* p, vm_area_struct* area, unsigned long address)
{
	p->mapping_word = reinterpret_cast<unsigned long>(area->anon) | anon_tag;
	p->index = area->page_offset + ((address - area->start) >> PAGE_BITS);
	p->mapcount = 0;
	page_set_flag(p, PG_anon_exclusive);
}

void page_dup_rmap(page* p)
{
	p->mapcount++;
	page_clear_flag(p, PG_anon_exclusive);
}

void page_remove_rmap(page* p) { p->mapcount--; }

void page_move_anon_rmap(page* p, vm_area_struct* area)
{
	p->mapping_word = reinterpret_cast<unsigned long>(area->anon) | anon_tag;
	page_set_flag(p, PG_anon_exclusive);
}

} // namespace tarvo
