// The page-fault core and the user page tables behind an address space.
#pragma once

#include <tarvo/vm_area.h>

namespace tarvo {

struct pt_regs;

// Fault flags.
constexpr u32 FAULTF_WRITE = 0x1;
constexpr u32 FAULTF_MAKE_WRITABLE = 0x2;
constexpr u32 FAULTF_MAY_RETRY = 0x4;
constexpr u32 FAULTF_NO_WAIT = 0x8;
constexpr u32 FAULTF_FATAL_SIGNALS = 0x10;
constexpr u32 FAULTF_SECOND_TRY = 0x20;
constexpr u32 FAULTF_FROM_USER = 0x40;
constexpr u32 FAULTF_FOREIGN = 0x80;
constexpr u32 FAULTF_EXEC = 0x100;
constexpr u32 FAULTF_ANY_SIGNAL = 0x200;
constexpr u32 FAULTF_BREAK_SHARING = 0x400;
constexpr u32 FAULTF_SEEN_VALID = 0x800;
constexpr u32 FAULTF_AREA_LOCK = 0x1000;
// What a page fault asks of the core by default.
constexpr u32 FAULTF_DEFAULT = FAULTF_MAY_RETRY | FAULTF_FATAL_SIGNALS | FAULTF_ANY_SIGNAL;

// Fault results.
constexpr vm_fault_t VM_FAULT_OOM = 0x1;
constexpr vm_fault_t VM_FAULT_BUS_ERROR = 0x2;
constexpr vm_fault_t VM_FAULT_DID_IO = 0x4;
constexpr vm_fault_t VM_FAULT_POISONED = 0x10;
constexpr vm_fault_t VM_FAULT_POISONED_HUGE = 0x20;
constexpr vm_fault_t VM_FAULT_BAD_ACCESS = 0x40;
constexpr vm_fault_t VM_FAULT_HANDLED = 0x100;
constexpr vm_fault_t VM_FAULT_PAGE_LOCKED = 0x200;
constexpr vm_fault_t VM_FAULT_AGAIN = 0x400;
constexpr vm_fault_t VM_FAULT_SMALL_ONLY = 0x800;
constexpr vm_fault_t VM_FAULT_COPY_DONE = 0x1000;
constexpr vm_fault_t VM_FAULT_UNLOCKED_DONE = 0x4000;
constexpr vm_fault_t VM_FAULT_ANY_ERROR = 0x873;
constexpr vm_fault_t VM_FAULT_STOP = 0xd73; // errors, handled, again

struct fault_request {
	vm_area_struct* area;
	u32 alloc_gfp;
	unsigned long page_offset;
	unsigned long page_addr;
	unsigned long exact_addr;
	u32 req_flags;
	u64* mid_slot;
	u64* upper_slot;
	u64 seen_entry;
	page* private_copy;
	page* hook_page;
	u64* leaf_slot;
	spinlock_t* leaf_lock;
	u64* spare_table;
};

// Resolves a fault at `address` in `area` (mmap_lock held for reading).
vm_fault_t handle_mm_fault(vm_area_struct* area, unsigned long address, u32 flags, pt_regs* regs);
// The area containing address (a stack grown down to it) with mmap_lock
// held for reading; or null with no lock held.
vm_area_struct* fault_lock_find_area(mm_struct* mm, unsigned long address, pt_regs* regs);

// The page behind a present entry, or null (zero page, special and raw frames).
page* leaf_entry_page(vm_area_struct* area, unsigned long address, u64 entry);
// The entry mapping address, or 0 when there is none (read side of mmap_lock).
u64 user_entry_at(mm_struct* mm, unsigned long address);

// Fault-around: pages per read fault on areas that can map cached pages.
extern unsigned long fault_around_window;
// Entry indices [first, last] of the window around entry index `index` of a
// fault `area_index` pages into an area of `area_pages` pages.
void fault_around_bounds(unsigned long index, unsigned long area_index, unsigned long area_pages,
			 unsigned long window, unsigned long* first, unsigned long* last);
// Fault-around: under one lock of the faulting address's leaf table, maps
// each page at its address (all within that table) where the entry is
// still empty, taking a reference and a mapping count for it. Non-zero when
// the faulting address itself was mapped.
unsigned int fault_map_cached_pages(fault_request* fr, const unsigned long* addrs, page* const* pages, unsigned int n);
// The debugfs value "fault_around_bytes": 0 or -EINVAL.
int fault_around_bytes_set(unsigned long bytes);
unsigned long fault_around_bytes_get();

// Top-level table of an address space: 0 or -ENOMEM; and its release.
[[nodiscard]] int mm_pgd_alloc(mm_struct* mm);
void mm_pgd_free(mm_struct* mm);

// Fork: copies the entries of `src` into the tables of `dst`'s address
// space, write-protecting private writable pages in both. 0 or -ENOMEM.
[[nodiscard]] int copy_area_tables(vm_area_struct* dst, vm_area_struct* src);

// Rewrites the present entries of [start, end) with the area's protection;
// with try_writable, pages only this area holds become writable at once.
// Returns the number of entries changed.
unsigned long entries_reprotect(vm_area_struct* area, unsigned long start, unsigned long end, bool try_writable);

// Moves the entries of [old, old + len) to new (same address space): the
// bytes moved, short when a table could not be allocated.
unsigned long tables_move_range(mm_struct* mm, unsigned long old_addr, unsigned long new_addr, unsigned long len);

// Driver mapping helpers (the area's mmap hook, mmap_lock held for writing).
[[nodiscard]] int remap_pfn_range(vm_area_struct* area, unsigned long addr, unsigned long frame, unsigned long size,
				  u64 prot);
[[nodiscard]] int vm_insert_page(vm_area_struct* area, unsigned long addr, page* p);
[[nodiscard]] int vm_map_pages(vm_area_struct* area, page** pages, unsigned long count);
[[nodiscard]] int vm_map_pages_zero(vm_area_struct* area, page** pages, unsigned long count);
vm_fault_t vmf_insert_pfn_prot(vm_area_struct* area, unsigned long addr, unsigned long frame, u64 prot);
vm_fault_t vmf_insert_pfn(vm_area_struct* area, unsigned long addr, unsigned long frame);
// Maps the pages of a vmalloc area made for user mapping (VM_USER or
// VM_COHERENT), from page `pgoff` of it, over the whole of `area`.
[[nodiscard]] int remap_vmalloc_range(vm_area_struct* area, void* addr, unsigned long pgoff);

// Pinning flags.
constexpr u32 GRAB_WRITE = 0x1;
constexpr u32 GRAB_REF = 0x2;
constexpr u32 GRAB_FOR_DUMP = 0x4;
constexpr u32 GRAB_FORCE = 0x8;
constexpr u32 GRAB_NO_WAIT = 0x10;
constexpr u32 GRAB_NO_FAULT = 0x20;
constexpr u32 GRAB_ANON_ONLY = 0x80;
constexpr u32 GRAB_LONG_TERM = 0x100;
constexpr u32 GRAB_PIN = 0x80000;
// Reference-count bias of one pin of a small page.
constexpr int GUP_PIN_BIAS = 1024;

// References (get) or pins on the pages of [start, start + nr pages) of an
// address space (mmap_lock held for reading): the number taken, or an error
// when none was. pages may be null to fault the range in only.
long get_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr, u32 flags, page** pages);
long pin_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr, u32 flags, page** pages);
void unpin_user_page(page* p);
void unpin_user_pages(page** pages, unsigned long n);

// Unmaps the pages of [start, end) of one area (entries cleared, references dropped).
void zap_area_range(vm_area_struct* area, unsigned long start, unsigned long end);

} // namespace tarvo
