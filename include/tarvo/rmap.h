// Anonymous-mapping records: which areas may map a private anonymous page.
//
// Every area that has anonymous pages carries a chain record per anonymous
// record it shares with relatives (its own, and after fork its parent's),
// linked on the area's `anon_vma_chain` list. A split copies the chains;
// a merge hands the swallowed area's record to the survivor.
#pragma once

#include <tarvo/list.h>
#include <tarvo/mm_types.h>
#include <tarvo/page.h>
#include <tarvo/types.h>
#include <tarvo/vm_area.h>

namespace tarvo {

struct anon_vma {
	anon_vma* root;  // the oldest ancestor; its lock covers the family
	s32 refcount;    // chains and pages referring to it (under mmap_lock)
};

struct anon_vma_chain {
	vm_area_struct* area;
	anon_vma* record;
	list_links same_area; // on area->anon_vma_chain
};

// Gives the area an anonymous record (new or reused from a neighbour): 0 or -ENOMEM.
[[nodiscard]] int anon_vma_prepare(vm_area_struct* area);
// Copies src's chains onto dst (a split or a move): 0 or -ENOMEM, nothing kept on failure.
[[nodiscard]] int anon_vma_clone(vm_area_struct* dst, const vm_area_struct* src);
// Drops every chain of the area and the records no longer referenced.
void unlink_anon_vmas(vm_area_struct* area);
// Anonymous pages. A page's mapping word holds its anonymous record with
// anon_tag; its mapcount counts page-table entries (-1: none).
constexpr unsigned int PG_anon_exclusive = PG_owner_2; // one mapping owns the page
inline bool page_is_anon(const page* p) { return (p->mapping_word & mapping_tags) == anon_tag; }
// A new page entered into `area` at `address`: exclusive, mapped once.
void page_add_new_anon_rmap(page* p, vm_area_struct* area, unsigned long address);
// One more entry maps the page (fork); it is no longer exclusive.
void page_dup_rmap(page* p);
// One entry less maps the page.
void page_remove_rmap(page* p);
// Reuse of an anonymous page by a single area: it moves to the area's record.
void page_move_anon_rmap(page* p, vm_area_struct* area);

// Number of chain records of an area.
unsigned int anon_chain_count(const vm_area_struct* area);

} // namespace tarvo
