// Anonymous records, their chains and the mappings of pages.
//
// All changes of chains run under the address space's mmap_lock held for
// writing (splits, merges, unmaps, fork) or, for a first fault, with the
// area's record set once under the family lock and tables_lock.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/fs_mapping.h>
#include <tarvo/gfp.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/rmap.h>
#include <tarvo/slab.h>

namespace tarvo {

namespace {

anon_vma* anon_record_alloc()
{
	auto* av = static_cast<anon_vma*>(kzalloc(sizeof(anon_vma), GFP_KERNEL));
	if (!av)
		return nullptr;
	init_rwsem(&av->rwsem);
	av->chain_tree = RB_ROOT_CACHED;
	av->family_root = av;
	av->forked_from = av;
	av->refs = 1;
	return av;
}

anon_vma_chain* chain_alloc(gfp_t gfp)
{
	return static_cast<anon_vma_chain*>(kzalloc(sizeof(anon_vma_chain), gfp));
}

void chain_free(anon_vma_chain* c) { kfree(c); }

// Family lock held for writing.
void chain_link(vm_area_struct* area, anon_vma_chain* c, anon_vma* record)
{
	c->area = area;
	c->record = record;
	list_add(&c->same_area, &area->anon_vma_chain);
	anon_chain_tree_insert(c, &record->chain_tree);
}

void family_lock(anon_vma* av) { down_write(&av->family_root->rwsem); }
void family_unlock(anon_vma* av) { up_write(&av->family_root->rwsem); }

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

void record_free(anon_vma* av)
{
	// A walker that locked the family and then found the page unmapped
	// finishes before the record goes.
	anon_vma* root = av->family_root;
	if (rwsem_is_locked(&root->rwsem)) {
		down_write(&root->rwsem);
		up_write(&root->rwsem);
	}
	kfree_rcu(av, rcu);
}

// A record left without areas and with at most its one child link can take
// a new area at fork instead of a new record.
bool record_idle(const anon_vma* av) { return av->active_area_count == 0 && av->child_count < 2; }

bool tree_empty(const anon_vma* av) { return !av->chain_tree.root.node; }

} // namespace

unsigned int anon_chain_count(const vm_area_struct* area)
{
	unsigned int n = 0;
	for (const list_links* l = area->anon_vma_chain.next; l != &area->anon_vma_chain; l = l->next)
		n++;
	return n;
}

void anon_record_put(anon_vma* av)
{
	if (__atomic_sub_fetch(&av->refs, 1, __ATOMIC_ACQ_REL))
		return;
	anon_vma* root = av->family_root;
	record_free(av);
	if (root != av)
		anon_record_put(root);
}

int anon_vma_prepare(vm_area_struct* area)
{
	if (area->anon)
		return 0;
	anon_vma_chain* c = chain_alloc(GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	anon_vma* reused = area_find_reusable_anon(area);
	anon_vma* av = reused;
	if (!av) {
		av = anon_record_alloc();
		if (!av) {
			chain_free(c);
			return -ENOMEM;
		}
		av->child_count = 1; // a root's link to itself
	}
	bool used = false;
	mm_struct* mm = area->mm;
	family_lock(av);
	spin_lock(&mm->tables_lock);
	if (!area->anon) {
		area->anon = av;
		chain_link(area, c, av);
		av->active_area_count++;
		used = true;
	}
	spin_unlock(&mm->tables_lock);
	family_unlock(av);
	if (!used) {
		chain_free(c);
		if (!reused)
			anon_record_put(av);
	}
	return 0;
}

int anon_vma_clone(vm_area_struct* dst, const vm_area_struct* src)
{
	anon_vma* locked_root = nullptr;
	anon_vma_chain* c;
	list_for_each_entry_reverse(c, &src->anon_vma_chain, same_area) {
		anon_vma_chain* link = chain_alloc(GFP_NOWAIT);
		if (!link) {
			if (locked_root)
				up_write(&locked_root->rwsem);
			locked_root = nullptr;
			link = chain_alloc(GFP_KERNEL);
			if (!link) {
				dst->anon = nullptr;
				unlink_anon_vmas(dst);
				return -ENOMEM;
			}
		}
		anon_vma* record = c->record;
		if (record->family_root != locked_root) {
			if (locked_root) {
				WARN_ON_ONCE(1); // one family per area
				up_write(&locked_root->rwsem);
			}
			locked_root = record->family_root;
			down_write(&locked_root->rwsem);
		}
		chain_link(dst, link, record);
		if (!dst->anon && src->anon && record_idle(record))
			dst->anon = record;
	}
	if (dst->anon) {
		if (!locked_root) {
			locked_root = dst->anon->family_root;
			down_write(&locked_root->rwsem);
		}
		dst->anon->active_area_count++;
	}
	if (locked_root)
		up_write(&locked_root->rwsem);
	return 0;
}

int area_fork_anon_record(vm_area_struct* child, const vm_area_struct* parent)
{
	if (!parent->anon)
		return 0;
	child->anon = nullptr;
	if (int err = anon_vma_clone(child, parent))
		return err;
	if (child->anon)
		return 0; // an idle record of the family was reused
	anon_vma* av = anon_record_alloc();
	anon_vma_chain* c = av ? chain_alloc(GFP_KERNEL) : nullptr;
	if (!c) {
		if (av)
			kfree(av);
		unlink_anon_vmas(child);
		return -ENOMEM;
	}
	anon_vma* from = parent->anon;
	anon_vma* root = from->family_root;
	av->family_root = root;
	av->forked_from = from;
	av->active_area_count = 1;
	__atomic_add_fetch(&root->refs, 1, __ATOMIC_RELAXED);
	child->anon = av;
	down_write(&root->rwsem);
	chain_link(child, c, av);
	from->child_count++;
	up_write(&root->rwsem);
	return 0;
}

void unlink_anon_vmas(vm_area_struct* area)
{
	if (list_empty(&area->anon_vma_chain)) {
		area->anon = nullptr; // a copy that was never linked (wipe-on-fork) holds nothing
		return;
	}
	anon_vma_chain* c;
	anon_vma_chain* n;
	anon_vma* root =
		list_first_entry(&area->anon_vma_chain, anon_vma_chain, same_area)->record->family_root;
	down_write(&root->rwsem);
	list_for_each_entry_safe(c, n, &area->anon_vma_chain, same_area) {
		anon_vma* record = c->record;
		anon_chain_tree_remove(c, &record->chain_tree);
		if (tree_empty(record)) {
			record->forked_from->child_count--;
			continue; // released below, once the lock is dropped
		}
		list_del(&c->same_area);
		chain_free(c);
	}
	if (area->anon) {
		area->anon->active_area_count--;
		area->anon = nullptr;
	}
	up_write(&root->rwsem);
	// Newest first, so that a root outlives its children.
	list_for_each_entry_safe(c, n, &area->anon_vma_chain, same_area) {
		anon_record_put(c->record);
		list_del(&c->same_area);
		chain_free(c);
	}
}

// ---- Page offsets changing under the trees ---------------------------------------------------

area_offsets_change::area_offsets_change(vm_area_struct* a, vm_area_struct* b)
	: areas_{a, b}, mapping_(nullptr), root_(nullptr)
{
	for (vm_area_struct* area : areas_) {
		if (!area || RB_EMPTY_NODE(&area->file_tree_node))
			continue;
		if (!mapping_) {
			mapping_ = area_file_mapping(area);
			down_write(&mapping_->i_mmap_rwsem);
		}
		file_area_tree_remove(area, &mapping_->mmap_tree);
	}
	for (vm_area_struct* area : areas_) {
		if (!area || list_empty(&area->anon_vma_chain))
			continue;
		anon_vma_chain* c;
		if (!root_) {
			root_ = list_first_entry(&area->anon_vma_chain, anon_vma_chain, same_area)->record->family_root;
			down_write(&root_->rwsem);
		}
		list_for_each_entry(c, &area->anon_vma_chain, same_area)
			anon_chain_tree_remove(c, &c->record->chain_tree);
	}
}

area_offsets_change::~area_offsets_change()
{
	for (vm_area_struct* area : areas_) {
		if (!area)
			continue;
		if (mapping_ && !RB_EMPTY_NODE(&area->file_tree_node))
			file_area_tree_insert(area, &mapping_->mmap_tree);
		if (!root_)
			continue;
		anon_vma_chain* c;
		list_for_each_entry(c, &area->anon_vma_chain, same_area)
			anon_chain_tree_insert(c, &c->record->chain_tree);
	}
	if (root_)
		up_write(&root_->rwsem);
	if (mapping_)
		up_write(&mapping_->i_mmap_rwsem);
}

// ---- Mappings of pages ----------------------------------------------------------------------

void page_add_new_anon_rmap(page* p, vm_area_struct* area, unsigned long address)
{
	WRITE_ONCE(p->mapping_word, reinterpret_cast<unsigned long>(area->anon) | anon_tag);
	p->index = area->page_offset + ((address - area->start) >> PAGE_BITS);
	p->mapcount = 0;
	if (!(area->vm_flags & vmf::droppable))
		page_set_flag(p, PG_swapbacked);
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
	WRITE_ONCE(p->mapping_word, reinterpret_cast<unsigned long>(area->anon) | anon_tag);
	page_set_flag(p, PG_anon_exclusive);
}

int page_drop_anon_exclusive(page* p)
{
	if (page_ref_count(p) >= GUP_PIN_BIAS)
		return -EBUSY;
	page_clear_flag(p, PG_anon_exclusive);
	return 0;
}

} // namespace tarvo
