// The callback page-table walker, the mapped-entry search and the small
// page-table helpers they share.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/pagewalk.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/rmap.h>

#include "user_entries.h"

namespace tarvo {

namespace {

constexpr u64 entry_flags_mask = ~PTE_PFN_MASK;

// Middle entries of user tables are table entries; anything else that is
// present and not a leaf is corrupted.
bool middle_bad(u64 e) { return ((e & entry_flags_mask) & ~(E_USER | E_ACCESSED)) != (E_TABLE & ~(E_USER | E_ACCESSED)); }
bool upper_bad(u64 e) { return (e & E_LARGE) || ((e & entry_flags_mask) & ~E_TABLE); }
// A top-level entry may also be non-executable: the architecture's kernel
// copy of a user entry under page-table isolation.
bool top_bad(u64 e) { return upper_bad(e & ~(1ULL << 63)); }

void report_bad(const char* level, int line, u64* entry)
{
	pr_err("%s:%d: bad %s %p(%016lx)\n", "mm/pgtable-generic", line, level, static_cast<void*>(entry),
	       static_cast<unsigned long>(READ_ONCE(*entry)));
	WRITE_ONCE(*entry, 0);
}

bool has_below_middle(const table_walk_ops* ops) { return ops->on_page_entry; }
bool has_below_upper(const table_walk_ops* ops) { return ops->on_middle_entry || ops->on_page_entry; }
bool has_below_top(const table_walk_ops* ops)
{
	return ops->on_fourth_entry || ops->on_upper_entry || has_below_upper(ops) || ops->on_hole;
}

int hole(unsigned long addr, unsigned long next, int depth, table_walk_state* walk)
{
	return walk->ops->on_hole ? walk->ops->on_hole(addr, next, depth, walk) : 0;
}

int walk_page_level(u64* mid, unsigned long addr, unsigned long end, table_walk_state* walk)
{
	u64* leaf;
	spinlock_t* lock = nullptr;
	if (walk->area) {
		leaf = page_table_map_locked(walk->mm, mid, addr, &lock);
	} else {
		u64 copy;
		leaf = page_table_map_checked(mid, addr, &copy);
	}
	if (!leaf) {
		walk->action = WALK_AGAIN;
		return 0;
	}
	int err = 0;
	for (;; leaf++) {
		err = walk->ops->on_page_entry(leaf, addr, addr + PAGE_BYTES, walk);
		addr += PAGE_BYTES;
		if (err || addr == end)
			break;
	}
	if (lock)
		spin_unlock(lock);
	return err;
}

// True when the entry must not be descended into: outside areas a leaf or
// a non-present entry is left alone.
bool skip_outside_area(const table_walk_state* walk, u64 e)
{
	return !walk->area && ((e & E_LARGE) || !(e & E_PRESENT));
}

int walk_middle_level(u64* upper, unsigned long addr, unsigned long end, table_walk_state* walk)
{
	u64* table = table_below(READ_ONCE(*upper));
	const table_walk_ops* ops = walk->ops;
	for (unsigned long next; addr != end; addr = next) {
		next = min(next_boundary(addr, level_shift[2]) - 1, end - 1) + 1;
		u64* mid = &table[index_at(addr, 2)];
		for (unsigned int tries = 0;; tries++) {
			u64 e = READ_ONCE(*mid);
			if (entry_empty(e)) {
				if (int err = hole(addr, next, 3, walk))
					return err;
				break;
			}
			walk->action = WALK_DESCEND;
			if (ops->on_middle_entry)
				if (int err = ops->on_middle_entry(mid, addr, next, walk))
					return err;
			if (walk->action == WALK_AGAIN)
				continue;
			e = READ_ONCE(*mid);
			if (walk->action == WALK_CONTINUE || !has_below_middle(ops) || skip_outside_area(walk, e))
				break;
			// A leaf left in an area (no callback took it) has no page level.
			if (e & E_LARGE)
				break;
			if (int err = walk_page_level(mid, addr, next, walk))
				return err;
			// The table went away meanwhile (emptied, or found bad and
			// cleared): look at the middle entry once more.
			if (walk->action != WALK_AGAIN || tries > 0)
				break;
		}
	}
	return 0;
}

int walk_upper_level(u64* top, unsigned long addr, unsigned long end, table_walk_state* walk)
{
	u64* table = table_below(READ_ONCE(*top));
	const table_walk_ops* ops = walk->ops;
	for (unsigned long next; addr != end; addr = next) {
		next = min(next_boundary(addr, level_shift[1]) - 1, end - 1) + 1;
		u64* upper = &table[index_at(addr, 1)];
		for (;;) {
			u64 e = READ_ONCE(*upper);
			if (entry_empty(e)) {
				if (int err = hole(addr, next, 2, walk))
					return err;
				break;
			}
			if (upper_bad(e) && walk->area) {
				upper_entry_report_bad(upper);
				continue;
			}
			walk->action = WALK_DESCEND;
			if (ops->on_upper_entry)
				if (int err = ops->on_upper_entry(upper, addr, next, walk))
					return err;
			if (walk->action == WALK_AGAIN)
				continue;
			e = READ_ONCE(*upper);
			if (walk->action == WALK_CONTINUE || !has_below_upper(ops) || skip_outside_area(walk, e))
				break;
			if (entry_empty(e))
				continue; // emptied by the callback: visit it again
			if (int err = walk_middle_level(upper, addr, next, walk))
				return err;
			break;
		}
	}
	return 0;
}

} // namespace

void top_entry_report_bad(u64* entry) { report_bad("pgd", 27, entry); }
void upper_entry_report_bad(u64* entry) { report_bad("pud", 42, entry); }
void middle_entry_report_bad(u64* entry) { report_bad("pmd", 54, entry); }

u64* page_table_map_checked(u64* mid, unsigned long addr, u64* mid_copy)
{
	const u64 e = READ_ONCE(*mid);
	*mid_copy = e;
	if (entry_empty(e) || !(e & E_PRESENT) || (e & E_LARGE))
		return nullptr;
	if (middle_bad(e)) {
		middle_entry_report_bad(mid);
		return nullptr;
	}
	return &table_below(e)[index_at(addr, 3)];
}

u64* page_table_map_with_lock_ptr(mm_struct* mm, u64* mid, unsigned long addr, u64* mid_copy, spinlock_t** lock)
{
	u64* leaf = page_table_map_checked(mid, addr, mid_copy);
	*lock = leaf ? &mm->tables_lock : nullptr;
	return leaf;
}

u64* page_table_map_locked(mm_struct* mm, u64* mid, unsigned long addr, spinlock_t** lock)
{
	for (;;) {
		u64 seen;
		u64* leaf = page_table_map_with_lock_ptr(mm, mid, addr, &seen, lock);
		if (!leaf)
			return nullptr;
		spin_lock(*lock);
		if (READ_ONCE(*mid) == seen)
			return leaf;
		spin_unlock(*lock);
	}
}

int table_walk_levels(unsigned long start, unsigned long end, table_walk_state* walk)
{
	u64* pgd = walk->pgd ? walk->pgd : walk->mm->pgd;
	const table_walk_ops* ops = walk->ops;
	for (unsigned long addr = start, next; addr != end; addr = next) {
		next = min(next_boundary(addr, level_shift[0]) - 1, end - 1) + 1;
		u64* top = &pgd[index_at(addr, 0)];
		if (ops->on_top_entry)
			if (int err = ops->on_top_entry(top, addr, next, walk))
				return err;
		if (!has_below_top(ops))
			continue;
		// The fourth level is folded into the top one.
		u64 e = READ_ONCE(*top);
		if (!entry_empty(e) && top_bad(e) && walk->area)
			top_entry_report_bad(top);
		e = READ_ONCE(*top);
		if (entry_empty(e)) {
			if (int err = hole(addr, next, 0, walk))
				return err;
			continue;
		}
		if (ops->on_fourth_entry)
			if (int err = ops->on_fourth_entry(top, addr, next, walk))
				return err;
		if (int err = walk_upper_level(top, addr, next, walk))
			return err;
	}
	return 0;
}

namespace {

// Whether the area is walked: 0 yes, positive skip, negative error.
int area_test(unsigned long start, unsigned long next, table_walk_state* walk)
{
	const table_walk_ops* ops = walk->ops;
	if (ops->area_filter)
		return ops->area_filter(start, next, walk);
	if (walk->area->vm_flags & vmf::pfnmap) {
		int err = hole(start, next, -1, walk);
		return err < 0 ? err : 1;
	}
	return 0;
}

int walk_area(unsigned long start, unsigned long next, table_walk_state* walk)
{
	int test = area_test(start, next, walk);
	if (test)
		return test > 0 ? 0 : test;
	const table_walk_ops* ops = walk->ops;
	if (ops->before_area)
		if (int err = ops->before_area(start, next, walk))
			return err;
	int err = table_walk_levels(start, next, walk);
	if (ops->after_area)
		ops->after_area(walk);
	return err;
}

} // namespace

int table_walk_range(mm_struct* mm, unsigned long start, unsigned long end, const table_walk_ops* ops,
		     void* private_data)
{
	if (start >= end || !mm)
		return -EINVAL;
	WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
	table_walk_state walk{ops, mm, nullptr, nullptr, WALK_DESCEND, false, private_data};
	vm_area_struct* area = find_vma(mm, start);
	int err = 0;
	for (unsigned long next; start < end && !err; start = next) {
		if (!area || start < area->start) {
			walk.area = nullptr;
			next = area ? min(end, area->start) : end;
			err = hole(start, next, -1, &walk);
			continue;
		}
		if (ops->lock_mode == walk_lock::write)
			area_write_lock(area);
		walk.area = area;
		next = min(end, area->end);
		area = find_vma(mm, area->end);
		err = walk_area(start, next, &walk);
	}
	return err;
}

// ---- Mapped-entry search --------------------------------------------------------------------

unsigned long mapped_entry_range_end(const mapped_entry_search* s)
{
	const vm_area_struct* a = s->area;
	// May lie below the area when the frames start before it.
	const unsigned long first = a->start + ((s->page_offset - a->page_offset) << PAGE_BITS);
	const unsigned long end = first + s->frame_count * PAGE_BYTES;
	return end > a->start && end < a->end ? end : a->end;
}

namespace {

bool entry_interesting(const mapped_entry_search* s, u64 e)
{
	if (s->flags & MAPPED_MIGRATION)
		return !entry_empty(e) && !entry_mapped(e);
	return e & E_PRESENT;
}

bool entry_matches(const mapped_entry_search* s, u64 e)
{
	if (!entry_interesting(s, e))
		return false;
	if (s->flags & MAPPED_MIGRATION)
		return false; // no migration entries exist in this system
	const unsigned long frame = entry_frame(e);
	return frame >= s->first_frame && frame - s->first_frame < s->frame_count;
}

void search_unlock(mapped_entry_search* s)
{
	if (s->lock)
		spin_unlock(s->lock);
	s->lock = nullptr;
}

// The middle entry (a table) of the current address after skipping empty
// levels; null when the end was reached.
u64* search_middle(mapped_entry_search* s, unsigned long end)
{
	mm_struct* mm = s->area->mm;
	while (s->address < end) {
		u64 e = READ_ONCE(mm->pgd[index_at(s->address, 0)]);
		if (!(e & E_PRESENT)) {
			s->address = next_boundary(s->address, level_shift[0]) ?: ~0UL;
			continue;
		}
		u64* upper = &table_below(e)[index_at(s->address, 1)];
		e = READ_ONCE(*upper);
		if (!(e & E_PRESENT)) {
			s->address = next_boundary(s->address, level_shift[1]) ?: ~0UL;
			continue;
		}
		u64* mid = &table_below(e)[index_at(s->address, 2)];
		// No huge leaves map user pages here: a leaf holds no entry to find.
		if ((READ_ONCE(*mid) & (E_PRESENT | E_LARGE)) != E_PRESENT) {
			s->address = next_boundary(s->address, level_shift[2]) ?: ~0UL;
			continue;
		}
		return mid;
	}
	return nullptr;
}

// Maps the leaf entry of the current address, locked at once in
// synchronous mode. False when the table is gone.
bool search_map(mapped_entry_search* s)
{
	mm_struct* mm = s->area->mm;
	if (s->flags & MAPPED_SYNC) {
		s->entry = page_table_map_locked(mm, s->mid_entry, s->address, &s->lock);
		return s->entry;
	}
	u64 seen;
	s->entry = page_table_map_checked(s->mid_entry, s->address, &seen);
	return s->entry;
}

// Moves to the next slot of the current leaf table; false (nothing held)
// at the end of the frames' range or of the table.
bool search_step(mapped_entry_search* s, unsigned long end)
{
	s->address += PAGE_BYTES;
	if (s->address >= end || index_at(s->address, 3) == 0) {
		search_unlock(s);
		s->entry = nullptr;
		return false;
	}
	s->entry++;
	return true;
}

} // namespace

bool mapped_entry_next(mapped_entry_search* s)
{
	const unsigned long end = mapped_entry_range_end(s);
	// Continue after the entry returned last time, if any.
	bool in_table = s->entry && search_step(s, end);
	for (;;) {
		if (!in_table) {
			if (s->address >= end)
				return false;
			s->mid_entry = search_middle(s, end);
			if (!s->mid_entry)
				return false;
			in_table = search_map(s); // a table gone meanwhile is looked up again
			if (!in_table)
				continue;
		}
		const u64 e = READ_ONCE(*s->entry);
		if (!s->lock && entry_interesting(s, e)) {
			// Worth a look: lock the table and read the entry again.
			s->lock = &s->area->mm->tables_lock;
			spin_lock(s->lock);
		}
		if (s->lock && entry_matches(s, READ_ONCE(*s->entry)))
			return true;
		in_table = search_step(s, end);
	}
}

void mapped_entry_done(mapped_entry_search* s)
{
	search_unlock(s);
	s->entry = nullptr;
}

u64 entry_clear_and_flush(vm_area_struct* area, unsigned long addr, u64* entry)
{
	mm_struct* mm = area->mm;
	const u64 old = __atomic_exchange_n(entry, 0, __ATOMIC_ACQ_REL);
	const bool flush_pending = __atomic_load_n(&mm->flush_pending_count, __ATOMIC_ACQUIRE) > 0;
	if ((old & E_PRESENT) || ((old & E_PROTNONE) && flush_pending))
		user_tlb_flush(mm, addr, addr + PAGE_BYTES, false);
	return old;
}

} // namespace tarvo
