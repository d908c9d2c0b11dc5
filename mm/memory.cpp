// User page tables: the page-fault core, unmapping and table freeing, and
// the copy of an area's entries at fork.
//
// Entries are read without a lock and every decision is checked again under
// `tables_lock` against the value first read (`seen_entry`); a fault that
// lost a race backs out and the access faults again if it must.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/log2.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mmu_gather.h>
#include <tarvo/mmu_notifier.h>
#include <tarvo/pagewalk.h>
#include <tarvo/page.h>
#include <tarvo/rmap.h>
#include <tarvo/string.h>

#include <asm/pgtable.h>

#include "user_entries.h"
#include "vma_internal.h"

namespace tarvo {

unsigned long fault_around_window = 16;

namespace {

// Tells MMU-notifier subscribers of [start, end) before entries change and
// after; the page-table code runs where it may sleep.
class notify_scope {
public:
	notify_scope(mm_struct* mm, unsigned long start, unsigned long end, mmu_notifier_event event)
		: range_{mm, start, end, MMU_NOTIFIER_RANGE_BLOCKABLE, event}
	{
		(void)mmu_notifier_invalidate_range_start(&range_);
	}
	~notify_scope() { mmu_notifier_invalidate_range_end(&range_); }
	notify_scope(const notify_scope&) = delete;
	notify_scope& operator=(const notify_scope&) = delete;

private:
	mmu_notifier_range range_;
};

// Entries of the top-level table go through the architecture, which may
// keep a second copy of them.
void table_entry_store(mm_struct* mm, u64* slot, u64 value)
{
	if (slot >= mm->pgd && slot < mm->pgd + ENTRIES)
		top_entry_store(slot, value);
	else
		__atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

// The next level's table behind *slot, allocating it when asked.
u64* descend(mm_struct* mm, u64* slot, bool alloc)
{
	u64 e = READ_ONCE(*slot);
	if (!entry_empty(e))
		return table_below(e);
	if (!alloc)
		return nullptr;
	u64* t = table_page_alloc();
	if (!t)
		return nullptr;
	spin_lock(&mm->tables_lock);
	if (entry_empty(*slot)) {
		mm->pgtables_bytes += PAGE_BYTES;
		// The zeroed table is published by the store of its entry.
		table_entry_store(mm, slot, table_phys(t) | E_TABLE);
		t = nullptr;
	}
	e = *slot;
	spin_unlock(&mm->tables_lock);
	if (t)
		table_page_free(t);
	return table_below(e);
}

// The middle-level entry of an address (upper tables allocated on the way).
u64* mid_slot(mm_struct* mm, unsigned long addr, bool alloc)
{
	if (!mm->pgd)
		return nullptr;
	u64* t = mm->pgd;
	for (int level = 0; level < 2; level++) {
		t = descend(mm, &t[index_at(addr, level)], alloc);
		if (!t)
			return nullptr;
	}
	return &t[index_at(addr, 2)];
}

u64* leaf_slot_of(mm_struct* mm, unsigned long addr, bool alloc)
{
	u64* mid = mid_slot(mm, addr, alloc);
	if (!mid)
		return nullptr;
	u64* t = descend(mm, mid, alloc);
	return t ? &t[index_at(addr, 3)] : nullptr;
}

int rss_counter_of(const page* p) { return page_is_anon(p) ? MM_ANONPAGES : MM_FILEPAGES; }

// A page entering a locked area is mlocked at once.
void note_new_mapping(vm_area_struct* area, page* p)
{
	if (area->vm_flags & vmf::locked)
		page_set_flag(p, PG_mlocked);
}

// Drops the mapping one cleared entry held; its page reference goes to
// the gather, released after the flush. True when the gather is full.
bool entry_release(unmap_gather* g, vm_area_struct* area, unsigned long addr, u64 e)
{
	if (!entry_mapped(e))
		return false;
	page* p = leaf_entry_page(area, addr, e);
	if (!p)
		return false;
	area->mm->rss[rss_counter_of(p)]--;
	page_remove_rmap(p);
	if (p->mapcount < 0)
		page_clear_flag(p, PG_mlocked);
	return unmap_gather_add_pages(g, p, 1, false, PAGE_BYTES);
}

// ---- The fault core -----------------------------------------------------------------

bool copy_on_write_area(const vm_area_struct* a) { return (a->vm_flags & (vmf::shared | vmf::maywrite)) == vmf::maywrite; }

vm_fault_t reject_bad_flags(vm_area_struct* area, u32* flags)
{
	if (*flags & FAULTF_BREAK_SHARING) {
		if (WARN_ON_ONCE(*flags & FAULTF_WRITE))
			return VM_FAULT_BAD_ACCESS;
		if (!copy_on_write_area(area))
			*flags &= ~FAULTF_BREAK_SHARING;
	} else if (*flags & FAULTF_WRITE) {
		if (WARN_ON_ONCE(!(area->vm_flags & vmf::maywrite)))
			return VM_FAULT_BAD_ACCESS;
		if (WARN_ON_ONCE(!(area->vm_flags & vmf::write) && !copy_on_write_area(area)))
			return VM_FAULT_BAD_ACCESS;
	}
	if (WARN_ON_ONCE((*flags & FAULTF_AREA_LOCK) && (*flags & FAULTF_NO_WAIT)))
		return VM_FAULT_BAD_ACCESS;
	return 0;
}

mm_struct* mm_of(fault_request* fr) { return fr->area->mm; }

// Maps the leaf entry and takes the lock; false when the table is gone.
bool leaf_lock(fault_request* fr)
{
	u64 mid = READ_ONCE(*fr->mid_slot);
	if (entry_empty(mid))
		return false;
	fr->leaf_slot = &table_below(mid)[index_at(fr->page_addr, 3)];
	fr->leaf_lock = &mm_of(fr)->tables_lock;
	spin_lock(fr->leaf_lock);
	return true;
}

void leaf_unlock(fault_request* fr) { spin_unlock(fr->leaf_lock); }

bool entry_moved(const fault_request* fr)
{
	u64 now = *fr->leaf_slot;
	return (fr->req_flags & FAULTF_SEEN_VALID) ? now != fr->seen_entry : !entry_empty(now);
}

bool grow_leaf_table(fault_request* fr) { return descend(mm_of(fr), fr->mid_slot, true) != nullptr; }

// Creating the record needs mmap_lock: under the area's lock alone it is
// taken without waiting, else the fault is retried under mmap_lock.
vm_fault_t ensure_anon_record(fault_request* fr)
{
	vm_area_struct* a = fr->area;
	if (a->anon)
		return 0;
	const bool area_locked = fr->req_flags & FAULTF_AREA_LOCK;
	if (area_locked && !mmap_read_trylock(a->mm)) {
		area_read_unlock(a);
		return VM_FAULT_AGAIN;
	}
	const vm_fault_t r = anon_vma_prepare(a) ? VM_FAULT_OOM : 0;
	if (area_locked)
		mmap_read_unlock(a->mm);
	return r;
}

void store_entry(fault_request* fr, u64 e) { WRITE_ONCE(*fr->leaf_slot, e); }

vm_fault_t fault_anonymous(fault_request* fr)
{
	vm_area_struct* a = fr->area;
	if (a->vm_flags & vmf::shared)
		return VM_FAULT_BUS_ERROR;
	if (!grow_leaf_table(fr))
		return VM_FAULT_OOM;
	if (!(fr->req_flags & FAULTF_WRITE)) {
		u64 e = make_entry(zero_frame(), a->entry_protection | E_SPECIAL);
		if (!leaf_lock(fr))
			return 0;
		if (!entry_moved(fr))
			store_entry(fr, e);
		leaf_unlock(fr);
		return 0;
	}
	if (vm_fault_t r = ensure_anon_record(fr))
		return r;
	page* p = user_page_alloc(true);
	if (!p)
		return VM_FAULT_OOM;
	u64 e = make_entry(user_page_frame(p), a->entry_protection);
	if (a->vm_flags & vmf::write)
		e |= E_RW | E_DIRTY;
	if (!leaf_lock(fr)) {
		user_page_put(p);
		return 0;
	}
	if (entry_moved(fr)) {
		leaf_unlock(fr);
		user_page_put(p);
		return 0;
	}
	mm_of(fr)->rss[MM_ANONPAGES]++;
	page_add_new_anon_rmap(p, a, fr->page_addr);
	note_new_mapping(a, p);
	store_entry(fr, e);
	leaf_unlock(fr);
	return 0;
}

// Installs hook_page (or the private copy) for a file-backed fault.
vm_fault_t install_page(fault_request* fr)
{
	vm_area_struct* a = fr->area;
	const bool write = fr->req_flags & FAULTF_WRITE;
	const bool private_copy = write && !(a->vm_flags & vmf::shared);
	page* p = private_copy ? fr->private_copy : fr->hook_page;
	if (!grow_leaf_table(fr))
		return VM_FAULT_OOM;
	if (!leaf_lock(fr))
		return VM_FAULT_HANDLED;
	if (entry_moved(fr)) {
		leaf_unlock(fr);
		return VM_FAULT_HANDLED;
	}
	u64 e = make_entry(user_page_frame(p), a->entry_protection);
	if (write) {
		e |= E_DIRTY;
		if (a->vm_flags & vmf::write)
			e |= E_RW;
	}
	if (private_copy) {
		page_add_new_anon_rmap(p, a, fr->page_addr);
		mm_of(fr)->rss[MM_ANONPAGES]++;
	} else {
		p->mapcount++;
		mm_of(fr)->rss[MM_FILEPAGES]++;
	}
	note_new_mapping(a, p);
	store_entry(fr, e);
	leaf_unlock(fr);
	return 0;
}

vm_fault_t call_fault_hook(fault_request* fr)
{
	// A hook that may sleep is not called under the area's lock alone
	// unless the backing maps around without sleeping (the page cache).
	if ((fr->req_flags & FAULTF_AREA_LOCK) && !fr->area->vm_ops->on_map_around) {
		area_read_unlock(fr->area);
		return VM_FAULT_AGAIN;
	}
	if (!grow_leaf_table(fr))
		return VM_FAULT_OOM;
	return fr->area->vm_ops->fault(fr) & (VM_FAULT_STOP | VM_FAULT_COPY_DONE);
}

vm_fault_t fault_file_read(fault_request* fr)
{
	vm_area_struct* a = fr->area;
	if (a->vm_ops->on_map_around && fault_around_window > 1) {
		unsigned long first, last;
		const unsigned long p = index_at(fr->page_addr, 3);
		fault_around_bounds(p, fr->page_offset - a->page_offset, vma_pages(a), fault_around_window, &first,
				    &last);
		if (!grow_leaf_table(fr))
			return VM_FAULT_OOM;
		if (vm_fault_t r = a->vm_ops->on_map_around(fr, fr->page_offset + first - p, fr->page_offset + last - p))
			return r;
	}
	if (vm_fault_t r = call_fault_hook(fr))
		return r;
	vm_fault_t r = install_page(fr);
	if (r & VM_FAULT_STOP)
		user_page_put(fr->hook_page);
	return r;
}

vm_fault_t fault_file_cow(fault_request* fr)
{
	if (vm_fault_t r = ensure_anon_record(fr))
		return r;
	fr->private_copy = user_page_alloc(false);
	if (!fr->private_copy)
		return VM_FAULT_OOM;
	vm_fault_t r = call_fault_hook(fr);
	if (r & VM_FAULT_STOP) {
		user_page_put(fr->private_copy);
		return r;
	}
	if (r & VM_FAULT_COPY_DONE)
		return r;
	memcpy(user_page_address(fr->private_copy), user_page_address(fr->hook_page), PAGE_BYTES);
	r = install_page(fr);
	user_page_put(fr->hook_page);
	if (r & VM_FAULT_STOP)
		user_page_put(fr->private_copy);
	return r;
}

vm_fault_t fault_file(fault_request* fr)
{
	const vm_operations_struct* ops = fr->area->vm_ops;
	if (!ops->fault) {
		if (!leaf_lock(fr))
			return VM_FAULT_BUS_ERROR;
		vm_fault_t r = entry_empty(*fr->leaf_slot) ? VM_FAULT_BUS_ERROR : VM_FAULT_HANDLED;
		leaf_unlock(fr);
		return r;
	}
	if (!(fr->req_flags & FAULTF_WRITE))
		return fault_file_read(fr);
	if (!(fr->area->vm_flags & vmf::shared))
		return fault_file_cow(fr);
	vm_fault_t r = call_fault_hook(fr);
	if (r & VM_FAULT_STOP)
		return r;
	r = install_page(fr);
	if (r & VM_FAULT_STOP)
		user_page_put(fr->hook_page);
	return r;
}

// Makes the seen entry young, dirty and (with the write flag) writable; unlocks.
void write_in_place(fault_request* fr)
{
	u64 e = fr->seen_entry | E_ACCESSED | E_DIRTY;
	if (fr->area->vm_flags & vmf::write)
		e |= E_RW;
	store_entry(fr, e);
	leaf_unlock(fr);
}

// A private page is replaced by a copy (old: the page, with a reference
// taken for the copy, or null for the zero page and raw frames).
vm_fault_t write_by_copy(fault_request* fr, page* old)
{
	vm_area_struct* a = fr->area;
	mm_struct* mm = mm_of(fr);
	auto drop_old = [&] {
		if (old)
			user_page_put(old);
	};
	if (vm_fault_t r = ensure_anon_record(fr)) {
		drop_old();
		return r;
	}
	const bool from_zero = entry_frame(fr->seen_entry) == zero_frame();
	page* copy = user_page_alloc(from_zero || !old);
	if (!copy) {
		drop_old();
		return VM_FAULT_OOM;
	}
	if (old)
		memcpy(user_page_address(copy), user_page_address(old), PAGE_BYTES);
	notify_scope notify(mm, fr->page_addr, fr->page_addr + PAGE_BYTES, MMU_NOTIFY_CLEAR);
	const bool locked = leaf_lock(fr);
	if (!locked || *fr->leaf_slot != fr->seen_entry) {
		if (locked)
			leaf_unlock(fr);
		user_page_put(copy);
		drop_old();
		return 0;
	}
	if (old && !page_is_anon(old)) {
		mm->rss[MM_FILEPAGES]--;
		mm->rss[MM_ANONPAGES]++;
	} else if (!old) {
		mm->rss[MM_ANONPAGES]++;
	}
	u64 e = make_entry(user_page_frame(copy), a->entry_protection | E_ACCESSED);
	if (!(fr->req_flags & FAULTF_BREAK_SHARING)) {
		e |= E_DIRTY;
		if (a->vm_flags & vmf::write)
			e |= E_RW;
	}
	store_entry(fr, 0);
	user_tlb_flush(mm, fr->page_addr, fr->page_addr + PAGE_BYTES, false);
	page_add_new_anon_rmap(copy, a, fr->page_addr);
	note_new_mapping(a, copy);
	store_entry(fr, e);
	if (old) {
		page_remove_rmap(old);
		if (old->mapcount < 0)
			page_clear_flag(old, PG_mlocked);
		user_page_put(old); // the entry's reference
	}
	leaf_unlock(fr);
	drop_old(); // the copy's reference
	return 0;
}

// A single-page anonymous folio that nobody else holds may be written in place.
bool anon_page_reusable(page* p)
{
	if (page_test_flag(p, PG_anon_exclusive))
		return true;
	return page_ref_count(p) == 1;
}

vm_fault_t fault_write_protect(fault_request* fr)
{
	vm_area_struct* a = fr->area;
	page* p = leaf_entry_page(a, fr->page_addr, fr->seen_entry);
	if (a->vm_flags & (vmf::shared | vmf::mayshare)) {
		write_in_place(fr);
		return 0;
	}
	if (p && page_is_anon(p) && anon_page_reusable(p)) {
		page_move_anon_rmap(p, a);
		if (fr->req_flags & FAULTF_BREAK_SHARING) {
			leaf_unlock(fr);
			return 0;
		}
		write_in_place(fr);
		return 0;
	}
	if (p)
		user_page_get(p);
	leaf_unlock(fr);
	return write_by_copy(fr, p);
}

vm_fault_t fault_walk(vm_area_struct* area, unsigned long address, u32 flags)
{
	fault_request fr{};
	fr.area = area;
	fr.alloc_gfp = 0;
	fr.page_addr = page_round_down(address);
	fr.exact_addr = address;
	fr.req_flags = flags;
	fr.page_offset = ((fr.page_addr - area->start) >> PAGE_BITS) + area->page_offset;
	fr.mid_slot = mid_slot(area->mm, fr.page_addr, true);
	if (!fr.mid_slot)
		return VM_FAULT_OOM;
	const u64 mid = READ_ONCE(*fr.mid_slot);
	if (!entry_empty(mid) && !(mid & (E_PRESENT | E_LARGE | E_PROTNONE)))
		return 0;
	if (!entry_empty(mid)) {
		u64* slot = &table_below(mid)[index_at(fr.page_addr, 3)];
		fr.seen_entry = READ_ONCE(*slot);
		fr.req_flags |= FAULTF_SEEN_VALID;
		if (!entry_empty(fr.seen_entry))
			fr.leaf_slot = slot;
	}
	if (!fr.leaf_slot)
		return area->vm_ops ? fault_file(&fr) : fault_anonymous(&fr);
	if (!entry_mapped(fr.seen_entry))
		return VM_FAULT_BUS_ERROR; // swap-type entries: no swap in this system yet
	if (!leaf_lock(&fr))
		return 0;
	if (*fr.leaf_slot != fr.seen_entry) {
		leaf_unlock(&fr);
		return 0;
	}
	if ((fr.req_flags & (FAULTF_WRITE | FAULTF_BREAK_SHARING)) && !(fr.seen_entry & E_RW))
		return fault_write_protect(&fr);
	u64 e = fr.seen_entry | E_ACCESSED;
	if (fr.req_flags & FAULTF_WRITE)
		e |= E_DIRTY;
	store_entry(&fr, e);
	leaf_unlock(&fr);
	return 0;
}

} // namespace

page* leaf_entry_page(vm_area_struct* area, unsigned long address, u64 entry)
{
	// Special entries (the zero page, raw frames) have no page to count,
	// unless the area's hooks name one.
	if (entry & E_SPECIAL) {
		if (area->vm_ops && area->vm_ops->on_special_page)
			return area->vm_ops->on_special_page(area, address);
		return nullptr;
	}
	return user_frame_page(entry_frame(entry));
}

vm_fault_t handle_mm_fault(vm_area_struct* area, unsigned long address, u32 flags, pt_regs*)
{
	vm_fault_t r = reject_bad_flags(area, &flags);
	if (!r)
		r = fault_walk(area, address, flags);
	if (area->vm_flags & vmf::droppable)
		r &= ~VM_FAULT_OOM;
	return r;
}

vm_area_struct* fault_lock_find_area(mm_struct* mm, unsigned long address, pt_regs*)
{
	// A task being killed gives up rather than wait out a writer.
	if (!mmap_read_trylock(mm) && mmap_read_lock_killable(mm))
		return nullptr;
	vm_area_struct* a = find_vma(mm, address);
	if (a && a->start <= address)
		return a;
	if (!a || !(a->vm_flags & vmf::growsdown)) {
		mmap_read_unlock(mm);
		return nullptr;
	}
	// A stack below which the access lies grows under the write lock.
	mmap_read_unlock(mm);
	if (mmap_write_lock_killable(mm))
		return nullptr;
	a = find_vma(mm, address);
	if (a && (a->start <= address || stack_grow_down(a, address) == 0)) {
		mmap_write_downgrade(mm);
		return a;
	}
	mmap_write_unlock(mm);
	return nullptr;
}

u64* user_leaf_slot(mm_struct* mm, unsigned long address, bool alloc) { return leaf_slot_of(mm, address, alloc); }

u64 user_entry_at(mm_struct* mm, unsigned long address)
{
	u64* slot = leaf_slot_of(mm, address, false);
	return slot ? READ_ONCE(*slot) : 0;
}

void fault_around_bounds(unsigned long index, unsigned long area_index, unsigned long area_pages,
			 unsigned long window, unsigned long* first, unsigned long* last)
{
	*first = max(index - index % window, index - min(index, area_index));
	*last = min(min(*first + window, static_cast<unsigned long>(ENTRIES)), index + area_pages - area_index) - 1;
}

unsigned int fault_map_cached_pages(fault_request* fr, const unsigned long* addrs, page* const* pages, unsigned int n)
{
	vm_area_struct* a = fr->area;
	if (!n || !leaf_lock(fr))
		return 0;
	u64* table = fr->leaf_slot - index_at(fr->page_addr, 3);
	unsigned int mapped = 0;
	for (unsigned int k = 0; k < n; k++) {
		u64* slot = &table[index_at(addrs[k], 3)];
		if (!entry_empty(*slot))
			continue; // populated meanwhile: leave it alone
		user_page_get(pages[k]);
		pages[k]->mapcount++;
		mm_of(fr)->rss[MM_FILEPAGES]++;
		note_new_mapping(a, pages[k]);
		WRITE_ONCE(*slot, make_entry(user_page_frame(pages[k]), a->entry_protection));
		mapped |= addrs[k] == fr->page_addr;
	}
	leaf_unlock(fr);
	return mapped;
}

int fault_around_bytes_set(unsigned long bytes)
{
	if (bytes / PAGE_BYTES > ENTRIES)
		return -EINVAL;
	fault_around_window = rounddown_pow_of_two(max(bytes, PAGE_BYTES)) / PAGE_BYTES;
	return 0;
}

unsigned long fault_around_bytes_get() { return fault_around_window * PAGE_BYTES; }

// ---- Top level, teardown and table freeing ----------------------------------------------

int mm_pgd_alloc(mm_struct* mm)
{
	mm->pgd = top_table_alloc();
	if (!mm->pgd)
		return -ENOMEM;
	mm_context_init(&mm->context, mm->pgd);
	return 0;
}

void mm_pgd_free(mm_struct* mm)
{
	if (mm->pgd)
		top_table_free(mm->pgd);
	mm->pgd = nullptr;
}

namespace {

// Calls fn(slot, address) for each entry of [start, end) of the area whose
// leaf table exists, through the page-table walker (tables_lock held for
// the span of each table).
template <typename Fn>
void walk_leaf_entries(vm_area_struct* area, unsigned long start, unsigned long end, Fn fn)
{
	static const table_walk_ops ops = {
		.on_page_entry = [](u64* entry, unsigned long addr, unsigned long, table_walk_state* walk) {
			(*static_cast<Fn*>(walk->private_data))(entry, addr);
			return 0;
		},
	};
	table_walk_state walk{&ops, area->mm, nullptr, area, WALK_DESCEND, false, &fn};
	(void)table_walk_levels(start, end, &walk);
}

constexpr u64 E_SAVED_DIRTY = 1ULL << 58;
constexpr u64 change_mask = PTE_PFN_MASK | 0x8 | 0x10 | E_ACCESSED | E_DIRTY | 0x80 | E_SPECIAL | (1ULL << 57) |
			    E_SAVED_DIRTY;

bool entry_may_gain_write(vm_area_struct* area, unsigned long addr, u64 e)
{
	if (WARN_ON_ONCE(!(area->vm_flags & vmf::write)))
		return false;
	if (area->vm_flags & vmf::shared)
		return e & (E_DIRTY | E_SAVED_DIRTY);
	page* p = leaf_entry_page(area, addr, e);
	return p && page_is_anon(p) && page_test_flag(p, PG_anon_exclusive);
}

u64 reprotected(vm_area_struct* area, unsigned long addr, u64 old, u64 prot, bool try_writable)
{
	u64 e = (old & change_mask) | (prot & ~change_mask);
	if ((old & E_RW) && !(e & E_RW) && (e & E_DIRTY))
		e = (e & ~E_DIRTY) | E_SAVED_DIRTY;
	else if (!(old & E_RW) && (e & E_RW) && (e & E_SAVED_DIRTY))
		e = (e & ~E_SAVED_DIRTY) | E_DIRTY;
	if (try_writable && !(e & E_RW) && entry_may_gain_write(area, addr, e))
		e |= E_RW | E_DIRTY;
	return e;
}

} // namespace

unsigned long entries_reprotect(vm_area_struct* area, unsigned long start, unsigned long end, bool try_writable)
{
	mm_struct* mm = area->mm;
	const u64 prot = area->entry_protection;
	unsigned long changed = 0;
	notify_scope notify(mm, start, end, MMU_NOTIFY_PROTECTION_VMA);
	walk_leaf_entries(area, start, end, [&](u64* slot, unsigned long addr) {
		const u64 old = *slot;
		if (!entry_mapped(old))
			return;
		const u64 e = reprotected(area, addr, old, prot, try_writable);
		if (e != old) {
			WRITE_ONCE(*slot, e);
			changed++;
		}
	});
	if (changed)
		user_tlb_flush(mm, start, end, false);
	return changed;
}

void for_each_mapped_page(vm_area_struct* area, unsigned long start, unsigned long end, void (*fn)(page*, void*),
			  void* arg)
{
	walk_leaf_entries(area, start, end, [&](u64* slot, unsigned long addr) {
		if (entry_mapped(*slot))
			if (page* p = leaf_entry_page(area, addr, *slot))
				fn(p, arg);
	});
}

void entries_residency(vm_area_struct* area, unsigned long start, unsigned long end, unsigned char* vec)
{
	walk_leaf_entries(area, start, end, [&](u64* slot, unsigned long addr) {
		vec[(addr - start) >> PAGE_BITS] = entry_mapped(*slot) ? 1 : 0;
	});
}

namespace {

// Clears the entries of [addr, stop) in one leaf table into the gather;
// stops early when the gather is full (*full). Returns where it stopped.
unsigned long zap_leaf_table(unmap_gather* g, vm_area_struct* area, u64* t, unsigned long addr, unsigned long stop,
			     bool keep_private_copies, bool* full)
{
	mm_struct* mm = area->mm;
	spin_lock(&mm->tables_lock);
	for (; addr < stop && !*full; addr += PAGE_BYTES) {
		u64* slot = &t[index_at(addr, 3)];
		const u64 e = *slot;
		if (entry_empty(e))
			continue;
		if (keep_private_copies && entry_mapped(e))
			if (page* p = leaf_entry_page(area, addr, e); p && page_is_anon(p))
				continue;
		WRITE_ONCE(*slot, 0);
		unmap_gather_note_range(g, addr, addr + PAGE_BYTES, gather::page_level_cleared);
		*full = entry_release(g, area, addr, e);
	}
	if (*full)
		unmap_gather_flush_rmaps(g, area);
	spin_unlock(&mm->tables_lock);
	return addr;
}

// Clears the area's entries of [start, end) into the gather, flushing it
// whenever it fills up.
void zap_into_gather(unmap_gather* g, vm_area_struct* area, unsigned long start, unsigned long end,
		     bool keep_private_copies = false)
{
	mm_struct* mm = area->mm;
	notify_scope notify(mm, start, end, MMU_NOTIFY_CLEAR);
	unmap_gather_update_area(g, area);
	for (unsigned long addr = start; addr < end;) {
		const unsigned long next = next_boundary(addr, level_shift[2]); // 0 past the top
		const unsigned long stop = next && next < end ? next : end;
		u64* mid = mid_slot(mm, addr, false);
		if (mid && !entry_empty(*mid)) {
			bool full = false;
			addr = zap_leaf_table(g, area, table_below(*mid), addr, stop, keep_private_copies, &full);
			if (full) {
				unmap_gather_flush(g);
				continue;
			}
		}
		if (!next)
			break;
		addr = stop;
	}
}

} // namespace

void zap_area_range(vm_area_struct* area, unsigned long start, unsigned long end)
{
	zap_area_file_range(area, start, end, true);
}

void zap_area_file_range(vm_area_struct* area, unsigned long start, unsigned long end, bool with_private_copies)
{
	unmap_gather g;
	unmap_gather_start_area(&g, area);
	zap_into_gather(&g, area, start, end, !with_private_copies);
	unmap_gather_finish(&g);
}

namespace {

// Frees, below `table` (of `level`, covering from `base`), the tables whose
// whole span lies in [floor, ceiling) and that intersect [start, end).
// Only the entries that meet the range are visited: callers leave no area
// in [floor, ceiling) beyond the one whose entries were just cleared, so a
// table whose span lies there holds nothing. Returns the number freed.
unsigned long free_tables_below(unmap_gather* g, u64* table, int level, unsigned long base, unsigned long start,
				unsigned long end, unsigned long floor, unsigned long ceiling)
{
	mm_struct* mm = g->mm;
	const unsigned long span = 1UL << level_shift[level];
	const unsigned long first = max(start, base);
	const unsigned long last = min(min(end - 1, base + ENTRIES * span - 1), USER_TOP - 1);
	if (start >= end || first > last)
		return 0;
	unsigned long freed = 0;
	for (unsigned int i = index_at(first, level); i <= index_at(last, level); i++) {
		if (entry_empty(table[i]))
			continue;
		const unsigned long lo = base + i * span;
		const unsigned long hi = lo + span;
		u64* child = table_below(table[i]);
		if (level < 2)
			freed += free_tables_below(g, child, level + 1, lo, start, end, floor, ceiling);
		if (lo < floor || (ceiling && hi > ceiling))
			continue;
		spin_lock(&mm->tables_lock);
		table_entry_store(mm, &table[i], 0);
		mm->pgtables_bytes -= PAGE_BYTES;
		spin_unlock(&mm->tables_lock);
		unmap_gather_note_range(g, lo, hi, level == 2 ? gather::middle_level_cleared
						  : level == 1 ? gather::upper_level_cleared
							       : gather::fourth_level_cleared);
		unmap_gather_remove_table(g, child);
		freed++;
	}
	return freed;
}

} // namespace

void unmap_gathered_tables(mm_struct* mm, vm_area_struct* const* areas, unsigned int count, unsigned long start,
			   unsigned long end, unsigned long floor, unsigned long ceiling)
{
	if (!mm->pgd)
		return;
	unmap_gather g;
	if (start == 0 && end == ~0UL)
		unmap_gather_start_full(&g, mm);
	else
		unmap_gather_start(&g, mm);
	for (unsigned int i = 0; i < count; i++)
		zap_into_gather(&g, areas[i], max(start, areas[i]->start), min(end, areas[i]->end));
	// No reverse-map walk may reach the tables about to be freed.
	for (unsigned int i = 0; i < count; i++) {
		area_file_unlink(areas[i]);
		unlink_anon_vmas(areas[i]);
	}
	// With no areas (the end of a teardown) the whole range is freed.
	const unsigned long lo = count ? max(start, areas[0]->start) : start;
	const unsigned long hi = count ? min(end, areas[count - 1]->end) : end;
	free_tables_below(&g, mm->pgd, 0, 0, lo, hi, floor, ceiling);
	unmap_gather_finish(&g);
}

// ---- Moving entries ------------------------------------------------------------------------

unsigned long tables_move_range(mm_struct* mm, unsigned long old_addr, unsigned long new_addr, unsigned long len)
{
	bool moved_present = false;
	unsigned long done = 0;
	notify_scope notify(mm, old_addr, old_addr + len, MMU_NOTIFY_UNMAP);
	for (; done < len; done += PAGE_BYTES) {
		u64* src = leaf_slot_of(mm, old_addr + done, false);
		if (!src || entry_empty(*src))
			continue;
		u64* dst = leaf_slot_of(mm, new_addr + done, true);
		if (!dst)
			break;
		spin_lock(&mm->tables_lock);
		const u64 e = *src;
		WRITE_ONCE(*src, 0);
		WRITE_ONCE(*dst, e);
		moved_present |= entry_mapped(e);
		spin_unlock(&mm->tables_lock);
	}
	if (moved_present)
		user_tlb_flush(mm, old_addr, old_addr + len, false);
	return done;
}

// ---- Fork ----------------------------------------------------------------------------------

namespace {

// A pinned anonymous page may be written behind the page tables' back: the
// child gets its own copy at once and the parent keeps its entry as it is.
// 0 when copied, 1 when the page is to be shared as usual, -ENOMEM.
int copy_pinned_page(vm_area_struct* dst, vm_area_struct* src, unsigned long addr, u64 e, u64* d)
{
	if (!entry_mapped(e) || !test_bit(mmf::has_pinned, &src->mm->flags))
		return 1;
	page* p = leaf_entry_page(src, addr, e);
	if (!p || !page_is_anon(p) || page_ref_count(p) < GUP_PIN_BIAS)
		return 1;
	page* copy = user_page_alloc(false);
	if (!copy)
		return -ENOMEM;
	memcpy(user_page_address(copy), user_page_address(p), PAGE_BYTES);
	u64 ne = make_entry(user_page_frame(copy), dst->entry_protection) | E_DIRTY;
	if (dst->vm_flags & vmf::write)
		ne |= E_RW;
	page_add_new_anon_rmap(copy, dst, addr);
	dst->mm->rss[MM_ANONPAGES]++;
	WRITE_ONCE(*d, ne);
	return 0;
}

} // namespace

int copy_area_tables(vm_area_struct* dst, vm_area_struct* src)
{
	mm_struct* smm = src->mm;
	mm_struct* dmm = dst->mm;
	const bool cow = copy_on_write_area(src);
	bool protected_any = false;
	// Private writable entries of the parent lose their write bit.
	notify_scope notify(smm, src->start, src->end, MMU_NOTIFY_PROTECTION_PAGE);
	for (unsigned long addr = src->start; addr < src->end; addr += PAGE_BYTES) {
		u64* s = leaf_slot_of(smm, addr, false);
		if (!s || entry_empty(*s))
			continue;
		u64* d = leaf_slot_of(dmm, addr, true);
		if (!d)
			return -ENOMEM;
		spin_lock(&smm->tables_lock);
		u64 e = *s;
		if (int r = copy_pinned_page(dst, src, addr, e, d); r != 1) {
			spin_unlock(&smm->tables_lock);
			if (r < 0)
				return r;
			continue;
		}
		if (cow && (e & E_RW)) {
			e &= ~E_RW;
			WRITE_ONCE(*s, e);
			protected_any = true;
		}
		page* p = entry_mapped(e) ? leaf_entry_page(src, addr, e) : nullptr;
		if (p) {
			user_page_get(p);
			page_dup_rmap(p);
		}
		spin_unlock(&smm->tables_lock);
		spin_lock(&dmm->tables_lock);
		if (p)
			dmm->rss[rss_counter_of(p)]++;
		WRITE_ONCE(*d, e & ~E_ACCESSED);
		spin_unlock(&dmm->tables_lock);
	}
	if (protected_any)
		user_tlb_flush(smm, src->start, src->end, false);
	return 0;
}

} // namespace tarvo
