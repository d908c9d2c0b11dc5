// The area tree: lookups, splits, merges, flag changes and unmapping.
//
// Every structural change preallocates its tree nodes before it touches an
// area, so that a change either happens whole or not at all. Areas taken
// out of the tree are freed after a grace period: lock-free readers may
// still be looking at them.
#include <tarvo/errno.h>
#include <tarvo/err.h>
#include <tarvo/gfp.h>
#include <tarvo/mm.h>
#include <tarvo/mman.h>
#include <tarvo/minmax.h>
#include <tarvo/rmap.h>
#include <tarvo/slab.h>

#include "vma_internal.h"

namespace tarvo {

int max_map_count = 65530;

namespace {

// Hooks of an area whose backing was closed: nothing is called any more.
const vm_operations_struct closed_ops{};

bool has_close_hook(const vm_area_struct* a) { return a->vm_ops && a->vm_ops->on_close; }

maple_tree* tree_of(vm_area_struct* a) { return &a->mm->area_tree; }

// Two anonymous records may share one area. `neighbour`, when given, is
// the area whose chains decide when exactly one record is missing: only a
// neighbour that never forked (one chain) takes a range without a record,
// and a neighbour without a record takes none.
bool anon_compatible(const anon_vma* a, const anon_vma* b, const vm_area_struct* neighbour)
{
	if (a && b)
		return a == b;
	if (!a && !b)
		return true;
	return !neighbour || anon_chain_count(neighbour) == 1;
}

unsigned long range_pages(unsigned long start, unsigned long end) { return (end - start) >> PAGE_BITS; }

bool can_join_prev(const vma_merge_request* r)
{
	const vm_area_struct* p = r->prev;
	return p && p->end == r->start && p->vm_flags == r->flags && p->backing == r->backing &&
	       anon_compatible(r->anon, p->anon, p) && p->page_offset + vma_pages(p) == r->page_offset;
}

bool can_join_next(const vma_merge_request* r)
{
	const vm_area_struct* n = r->next;
	return n && r->end == n->start && n->vm_flags == r->flags && n->backing == r->backing &&
	       anon_compatible(r->anon, n->anon, n) && r->page_offset + range_pages(r->start, r->end) == n->page_offset;
}

// The right-hand join when the left one holds too: prev and next must also
// suit each other.
bool can_join_both(const vma_merge_request* r, bool left)
{
	return can_join_next(r) && (!left || anon_compatible(r->prev->anon, r->next->anon, nullptr));
}

// What one merge commits: `grow` is stored over [start, end) with `pgoff`;
// `shrink` (not stored) keeps the rest of its range; `removed` are swallowed.
struct merge_commit {
	vm_area_struct* grow;
	unsigned long start, end, pgoff;
	vm_area_struct* shrink;
	unsigned long shrink_start, shrink_end, shrink_pgoff;
	vm_area_struct* removed[2];
};

// An area swallowed by a merge.
void remove_swallowed(vm_area_struct* a)
{
	a->out_of_tree = true;
	area_file_unlink(a);
	unlink_anon_vmas(a);
	a->mm->area_count--;
	area_record_free(a);
}

int merge_commit_apply(const merge_commit& c)
{
	MA_STATE(mas, tree_of(c.grow), c.start, c.end - 1);
	if (mas_preallocate(&mas, c.grow, GFP_KERNEL))
		return -ENOMEM;
	area_write_lock(c.grow);
	if (c.shrink)
		area_write_lock(c.shrink);
	{
		area_offsets_change reorder(c.grow, c.shrink);
		c.grow->start = c.start;
		c.grow->end = c.end;
		c.grow->page_offset = c.pgoff;
		if (c.shrink) {
			c.shrink->start = c.shrink_start;
			c.shrink->end = c.shrink_end;
			c.shrink->page_offset = c.shrink_pgoff;
		}
		mas_set_range(&mas, c.start, c.end - 1);
		mas_store_prealloc(&mas, c.grow);
	}
	for (vm_area_struct* r : c.removed)
		if (r)
			remove_swallowed(r);
	return 0;
}

// Hands `from`'s anonymous record to `to` when `to` has none.
int adopt_anon(vm_area_struct* to, const vm_area_struct* from, bool* adopted)
{
	*adopted = false;
	if (to->anon || !from->anon)
		return 0;
	to->anon = from->anon;
	if (anon_vma_clone(to, from))
		return -ENOMEM;
	*adopted = true;
	return 0;
}

void undo_adopt(vm_area_struct* to, bool adopted)
{
	if (adopted)
		unlink_anon_vmas(to);
}

void note_oom(vma_merge_request* r)
{
	if (!r->give_up_on_oom)
		r->state = merge_state::oom_error;
}

// Grows req->target over [req->start, req->end), swallowing `next` when
// the new range reaches its end.
int area_grow_over(vma_merge_request* r)
{
	vm_area_struct* t = r->target;
	vm_area_struct* swallowed = (r->next && r->next != t && r->end == r->next->end) ? r->next : nullptr;
	bool adopted = false;
	if (swallowed && adopt_anon(t, swallowed, &adopted)) {
		note_oom(r);
		return -ENOMEM;
	}
	merge_commit c{t, r->start, r->end, r->page_offset, nullptr, 0, 0, 0, {swallowed, nullptr}};
	if (merge_commit_apply(c)) {
		undo_adopt(t, adopted);
		note_oom(r);
		return -ENOMEM;
	}
	return 0;
}

// The merge half of a modify: the merged area, or null (state tells why).
vm_area_struct* modify_by_merge(vma_merge_request* r)
{
	vm_area_struct* t = r->target;
	const bool at_start = r->start == t->start;
	const bool at_end = r->end == t->end;
	if (vm_is_special(r->flags) || (!at_start && !at_end))
		return nullptr;

	const bool left = at_start && r->prev && r->prev != t && can_join_prev(r);
	r->next = at_end ? find_vma(r->mm, t->end) : nullptr;
	bool right = at_end && can_join_both(r, left);
	if (!left && !right)
		return nullptr;
	const bool deleted = at_start && at_end;
	if (deleted && has_close_hook(t))
		return nullptr;
	if (left && right && has_close_hook(r->next))
		right = false;

	vm_area_struct* p = r->prev;
	vm_area_struct* n = r->next;
	merge_commit c{};
	vm_area_struct* heir; // receives an anonymous record when it has none
	const vm_area_struct* donor;
	if (left && right) {
		c = {p, p->start, n->end, p->page_offset, nullptr, 0, 0, 0, {t, n}};
		heir = p;
		donor = n->anon ? n : t;
	} else if (left) {
		c = {p, p->start, r->end, p->page_offset, nullptr, 0, 0, 0, {deleted ? t : nullptr, nullptr}};
		if (!deleted)
			c.shrink = t, c.shrink_start = r->end, c.shrink_end = t->end,
			c.shrink_pgoff = t->page_offset + range_pages(t->start, r->end);
		heir = p;
		donor = t;
	} else if (deleted) {
		c = {n, t->start, n->end, n->page_offset - vma_pages(t), nullptr, 0, 0, 0, {t, nullptr}};
		heir = n;
		donor = t;
	} else {
		c = {n, r->start, n->end, n->page_offset - range_pages(r->start, n->start), t, t->start, r->start,
		     t->page_offset, {nullptr, nullptr}};
		heir = n;
		donor = t;
	}
	bool adopted = false;
	if (adopt_anon(heir, donor, &adopted)) {
		note_oom(r);
		return nullptr;
	}
	if (merge_commit_apply(c)) {
		undo_adopt(heir, adopted);
		note_oom(r);
		return nullptr;
	}
	r->state = merge_state::success;
	return left ? p : n;
}

// A split on behalf of a modify: refused at the area limit.
int split_checked(vm_area_struct* a, unsigned long address, bool new_below)
{
	if (a->mm->area_count >= max_map_count)
		return -ENOMEM;
	return vma_split_at(a, address, new_below);
}

vm_area_struct* area_change_range(vma_merge_request* r)
{
	r->state = merge_state::no_merge;
	if (vm_area_struct* merged = modify_by_merge(r))
		return merged;
	if (r->state == merge_state::oom_error)
		return ERR_PTR<vm_area_struct>(-ENOMEM);
	vm_area_struct* t = r->target;
	if (t->start < r->start)
		if (int err = split_checked(t, r->start, true))
			return ERR_PTR<vm_area_struct>(err);
	if (t->end > r->end)
		if (int err = split_checked(t, r->end, false))
			return ERR_PTR<vm_area_struct>(err);
	return t;
}

} // namespace

// ---- Records ---------------------------------------------------------------------------

vm_area_struct* vma_alloc_for_mm(mm_struct* mm)
{
	auto* a = static_cast<vm_area_struct*>(kzalloc(sizeof(vm_area_struct), GFP_KERNEL));
	if (!a)
		return nullptr;
	a->mm = mm;
	a->out_of_tree = true;
	init_rwsem(&a->vm_lock);
	RB_CLEAR_NODE(&a->file_tree_node);
	INIT_LIST_HEAD(&a->anon_vma_chain);
	return a;
}

vm_area_struct* area_record_dup(const vm_area_struct* src)
{
	vm_area_struct* a = vma_alloc_for_mm(src->mm);
	if (!a)
		return nullptr;
	a->start = src->start;
	a->end = src->end;
	a->entry_protection = src->entry_protection;
	a->vm_flags = src->vm_flags;
	a->anon = src->anon;
	a->vm_ops = src->vm_ops;
	a->page_offset = src->page_offset;
	a->backing = src->backing;
	a->owner_data = src->owner_data;
	return a;
}

void area_record_free(vm_area_struct* area) { kfree_rcu(area, rcu); }

void area_write_lock(vm_area_struct* area)
{
	u32 epoch = area->mm->write_epoch;
	if (area->write_epoch == epoch)
		return;
	down_write(&area->vm_lock); // waits out the faults under the area's read lock
	WRITE_ONCE(area->write_epoch, epoch);
	up_write(&area->vm_lock);
}

// ---- Lookups -----------------------------------------------------------------------------

vm_area_struct* find_vma(mm_struct* mm, unsigned long address)
{
	unsigned long index = address;
	return static_cast<vm_area_struct*>(mt_find(&mm->area_tree, &index, ~0UL));
}

vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end)
{
	if (start >= end)
		return nullptr;
	unsigned long index = start;
	return static_cast<vm_area_struct*>(mt_find(&mm->area_tree, &index, end - 1));
}

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long address)
{
	if (address == 0)
		return nullptr;
	rcu_read_lock();
	MA_STATE(mas, &mm->area_tree, address - 1, address - 1);
	auto* a = static_cast<vm_area_struct*>(mas_walk(&mas));
	if (!a || a->end > address)
		a = static_cast<vm_area_struct*>(mas_prev(&mas, 0));
	rcu_read_unlock();
	return a;
}

vm_area_struct* vma_lookup(mm_struct* mm, unsigned long address)
{
	return static_cast<vm_area_struct*>(mtree_load(&mm->area_tree, address));
}

// ---- Splits and merges ------------------------------------------------------------------

int vma_split_at(vm_area_struct* area, unsigned long address, bool new_below)
{
	if (area->vm_ops && area->vm_ops->on_split)
		if (int err = area->vm_ops->on_split(area, address))
			return err;
	vm_area_struct* copy = area_record_dup(area);
	if (!copy)
		return -ENOMEM;
	if (new_below) {
		copy->end = address;
	} else {
		copy->start = address;
		copy->page_offset += range_pages(area->start, address);
	}
	MA_STATE(mas, tree_of(area), copy->start, copy->end - 1);
	if (mas_preallocate(&mas, copy, GFP_KERNEL)) {
		kfree(copy);
		return -ENOMEM;
	}
	if (anon_vma_clone(copy, area)) {
		mas_destroy(&mas);
		kfree(copy);
		return -ENOMEM;
	}
	if (copy->vm_ops && copy->vm_ops->on_open)
		copy->vm_ops->on_open(copy);
	area_write_lock(area);
	area_write_lock(copy);
	{
		area_offsets_change reorder(area);
		if (new_below) {
			area->page_offset += range_pages(area->start, address);
			area->start = address;
		} else {
			area->end = address;
		}
		mas_set_range(&mas, copy->start, copy->end - 1);
		mas_store_prealloc(&mas, copy);
	}
	copy->out_of_tree = false;
	area_file_link(copy);
	area->mm->area_count++;
	return 0;
}

vm_area_struct* vma_merge_adjacent(vma_merge_request* r)
{
	r->state = merge_state::no_merge;
	if (vm_is_special(r->flags) || (!r->prev && !r->next))
		return nullptr;
	const unsigned long start = r->start, end = r->end, pgoff = r->page_offset;
	const bool left = can_join_prev(r);
	const bool right = !r->just_expand && can_join_both(r, left);
	r->target = nullptr;
	if (right) {
		r->target = r->next;
		r->end = r->next->end;
		r->page_offset = r->next->page_offset - range_pages(start, end);
	}
	if (left) {
		r->target = r->prev;
		r->start = r->prev->start;
		r->page_offset = r->prev->page_offset;
		if (right && has_close_hook(r->next))
			r->end = end;
	}
	if (r->target && area_grow_over(r) == 0) {
		r->state = merge_state::success;
		return r->target;
	}
	r->start = start;
	r->end = end;
	r->page_offset = pgoff;
	r->target = nullptr;
	return nullptr;
}

vm_area_struct* area_change_flags(vm_area_struct* prev, vm_area_struct* area, unsigned long start,
				  unsigned long end, unsigned long new_flags)
{
	vma_merge_request r{};
	r.mm = area->mm;
	r.prev = prev;
	r.target = area;
	r.start = start;
	r.end = end;
	r.flags = new_flags;
	r.backing = area->backing;
	r.anon = area->anon;
	r.page_offset = area->page_offset + range_pages(area->start, start);
	return area_change_range(&r);
}

int area_link_new(mm_struct* mm, vm_area_struct* area)
{
	MA_STATE(mas, &mm->area_tree, area->start, area->end - 1);
	if (mas_preallocate(&mas, area, GFP_KERNEL))
		return -ENOMEM;
	area_write_lock(area);
	mas_store_prealloc(&mas, area);
	area->out_of_tree = false;
	area_file_link(area);
	mm->area_count++;
	return 0;
}

void area_dispose(vm_area_struct* area)
{
	area_file_unlink(area); // before the hook drops the file
	if (area->vm_ops && area->vm_ops->on_close)
		area->vm_ops->on_close(area);
	area->vm_ops = area->vm_ops ? &closed_ops : nullptr;
	unlink_anon_vmas(area);
	area_record_free(area);
}

// ---- Unmapping -----------------------------------------------------------------------------

namespace {

struct unmap_plan {
	mm_struct* mm;
	unsigned long start, end;
	unsigned long tables_floor, tables_ceiling;
	maple_tree detached; // gathered areas at indices 0, 1, 2...
	unsigned int gathered_count;
	unsigned long pages, locked_pages, charged_pages, exec_pages, stack_pages, data_pages;
};

vm_area_struct* detached_at(unmap_plan* p, unsigned int i)
{
	return static_cast<vm_area_struct*>(mtree_load(&p->detached, i));
}

void reattach(unmap_plan* p)
{
	for (unsigned int i = 0; i < p->gathered_count; i++)
		detached_at(p, i)->out_of_tree = false;
	__mt_destroy(&p->detached);
}

int gather_one(unmap_plan* p, vm_area_struct* a)
{
	if (a->end > p->end)
		if (int err = vma_split_at(a, p->end, false))
			return err;
	area_write_lock(a);
	MA_STATE(dm, &p->detached, p->gathered_count, p->gathered_count);
	if (mas_store_gfp(&dm, a, GFP_KERNEL))
		return -ENOMEM;
	p->gathered_count++;
	a->out_of_tree = true;
	const unsigned long n = vma_pages(a);
	const unsigned long f = a->vm_flags;
	p->pages += n;
	if (f & vmf::locked)
		p->locked_pages += n;
	if (f & vmf::account)
		p->charged_pages += n;
	if (unsigned long* c = class_counter(f, &p->exec_pages, &p->stack_pages, &p->data_pages))
		*c += n;
	return 0;
}

// Takes [start, end) out of the tree; the areas wait in the plan.
int unmap_gather(unmap_plan* p, vm_area_struct* first)
{
	mm_struct* mm = p->mm;
	for (vm_area_struct* a = first; a && a->start < p->end; a = find_vma(mm, a->end))
		if (a->vm_flags & vmf::sealed)
			return -EPERM;
	if (p->start > first->start) {
		if (p->end < first->end && mm->area_count >= max_map_count)
			return -ENOMEM;
		if (int err = vma_split_at(first, p->start, true))
			return err;
	}
	vm_area_struct* prev = find_vma_prev(mm, p->start);
	p->tables_floor = prev ? prev->end : 0;
	mt_init_flags(&p->detached, mt_flag::lock_external);
	for (vm_area_struct* a = first; a && a->start < p->end;) {
		if (int err = gather_one(p, a)) {
			reattach(p);
			return err;
		}
		a = find_vma(mm, a->end);
	}
	vm_area_struct* next = find_vma(mm, p->end);
	p->tables_ceiling = next ? next->start : 0;
	MA_STATE(mas, &mm->area_tree, p->start, p->end - 1);
	if (mas_store_gfp(&mas, nullptr, GFP_KERNEL)) {
		reattach(p);
		return -ENOMEM;
	}
	return 0;
}

void unmap_complete(unmap_plan* p, bool release_lock)
{
	mm_struct* mm = p->mm;
	mm->area_count -= static_cast<int>(p->gathered_count);
	mm->locked_vm -= p->locked_pages;
	if (release_lock)
		mmap_write_downgrade(mm);
	vm_area_struct* areas[detach_batch];
	for (unsigned int i = 0; i < p->gathered_count; i += detach_batch) {
		unsigned int n = min(detach_batch, p->gathered_count - i);
		for (unsigned int j = 0; j < n; j++)
			areas[j] = detached_at(p, i + j);
		// Tables reaching the next batch's areas wait for its call.
		const bool last_batch = i + n == p->gathered_count;
		const unsigned long ceiling = last_batch ? p->tables_ceiling : detached_at(p, i + n)->start;
		unmap_gathered_tables(mm, areas, n, p->start, p->end, p->tables_floor, ceiling);
	}
	mm->peak_vm = max(mm->peak_vm, mm->total_vm);
	mm->total_vm -= p->pages;
	mm->exec_pages -= p->exec_pages;
	mm->stack_pages -= p->stack_pages;
	mm->data_pages -= p->data_pages;
	for (unsigned int i = 0; i < p->gathered_count; i++)
		area_dispose(detached_at(p, i));
	if (p->charged_pages)
		vm_unacct_memory(static_cast<long>(p->charged_pages));
	if (release_lock)
		mmap_read_unlock(mm);
	__mt_destroy(&p->detached);
}

} // namespace

int unmap_aligned_range(mm_struct* mm, vm_area_struct* first, unsigned long start, unsigned long end,
			bool release_lock)
{
	unmap_plan p{};
	p.mm = mm;
	p.start = start;
	p.end = end;
	if (int err = unmap_gather(&p, first))
		return err;
	unmap_complete(&p, release_lock);
	return 0;
}

int unmap_user_range(mm_struct* mm, unsigned long start, unsigned long length, bool release_lock)
{
	if (!page_aligned(start) || start > mm->task_size || length > mm->task_size - start)
		return -EINVAL;
	const unsigned long rounded = page_round_up(length);
	if (rounded == 0)
		return -EINVAL;
	const unsigned long end = start + rounded;
	vm_area_struct* first = find_vma_intersection(mm, start, end);
	if (!first) {
		if (release_lock)
			mmap_write_unlock(mm);
		return 0;
	}
	return unmap_aligned_range(mm, first, start, end, release_lock);
}

// ---- Sealing --------------------------------------------------------------------------------

namespace {

// Every byte of [start, end) lies in some area.
bool range_fully_mapped(mm_struct* mm, unsigned long start, unsigned long end)
{
	unsigned long covered = start;
	for (vm_area_struct* a = find_vma(mm, start); covered < end; a = find_vma(mm, a->end)) {
		if (!a || a->start > covered)
			return false;
		covered = a->end;
	}
	return true;
}

int seal_range(mm_struct* mm, unsigned long start, unsigned long end)
{
	vm_area_struct* prev = find_vma_prev(mm, start);
	for (vm_area_struct* a = find_vma(mm, start); a && a->start < end; a = find_vma(mm, a->end)) {
		if (!(a->vm_flags & vmf::sealed)) {
			vm_area_struct* r = area_change_flags(prev, a, max(start, a->start), min(end, a->end),
							      a->vm_flags | vmf::sealed);
			if (IS_ERR(r))
				return static_cast<int>(PTR_ERR(r));
			area_write_lock(r);
			r->vm_flags |= vmf::sealed;
			a = r;
		}
		prev = a;
	}
	return 0;
}

} // namespace

int do_mseal(mm_struct* mm, unsigned long start, unsigned long length, unsigned long flags)
{
	unsigned long end;
	if (flags || rounded_range_end(start, length, &end))
		return -EINVAL;
	if (end == start)
		return 0;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int err = range_fully_mapped(mm, start, end) ? seal_range(mm, start, end) : -ENOMEM;
	mmap_write_unlock(mm);
	return err;
}

bool mseal_allows_discard(const vm_area_struct* area, int advice)
{
	switch (advice) {
	case 4: case 8: case 9: case 10: case 18: case 24:
		break;
	default:
		return true;
	}
	if (!(area->vm_flags & vmf::sealed))
		return true;
	return area->backing || (area->vm_flags & (vmf::shared | vmf::write));
}

} // namespace tarvo
