// Page-table walkers.
//
// The callback walker visits a virtual range of an address space level by
// level and calls a table of operations; the mapped-entry search finds, one
// at a time and with the table lock held, every entry of an area that maps
// a range of frames (the reverse map's workhorse).
//
// Lock rules: the callback walker needs mmap_lock (read or write, by the
// table's lock mode) so that areas and upper tables stay; leaf tables are
// visited under the address space's tables_lock. The mapped-entry search
// reads upper levels without a lock and takes tables_lock only at an entry
// worth a look (always, in synchronous mode).
#pragma once

#include <tarvo/spinlock.h>
#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct vm_area_struct;
struct table_walk_state;

using walk_entry_fn = int (*)(u64* entry, unsigned long addr, unsigned long next, table_walk_state* walk);

// How the caller holds mmap_lock.
enum class walk_lock : int {
	read = 0,          // read side
	write = 1,         // write side; each area is write-locked before it is walked
	write_locked = 2,  // write side, areas already write-locked
};

// Operations of a walk, in slot order. Callbacks return 0 to go on, or a
// value that ends the walk and is returned.
struct table_walk_ops {
	walk_entry_fn on_top_entry;
	walk_entry_fn on_fourth_entry;
	walk_entry_fn on_upper_entry;
	walk_entry_fn on_middle_entry;
	walk_entry_fn on_page_entry; // every slot of a mapped leaf table, empty ones too
	// A range without tables: depth -1 outside any area, 0 an empty fourth-level
	// entry, 2 an empty upper entry, 3 an empty middle entry.
	int (*on_hole)(unsigned long addr, unsigned long next, int depth, table_walk_state* walk);
	walk_entry_fn on_huge_entry; // never called: no huge pages behind user areas here
	// 0 walks the area, positive skips it, negative ends the walk.
	int (*area_filter)(unsigned long addr, unsigned long next, table_walk_state* walk);
	int (*before_area)(unsigned long start, unsigned long end, table_walk_state* walk);
	void (*after_area)(table_walk_state* walk);
	walk_lock lock_mode;
};

// What an entry callback asks of the walker next (`action`).
enum walk_action : int {
	WALK_DESCEND = 0,  // into the entry's table
	WALK_CONTINUE = 1, // to the next entry, without descending
	WALK_AGAIN = 2,    // the same entry once more
};

struct table_walk_state {
	const table_walk_ops* ops;
	mm_struct* mm;
	u64* pgd;             // top-level table in place of the address space's (kernel walks), or null
	vm_area_struct* area; // current area, null outside areas
	int action;
	bool no_area;
	void* private_data;
};

// Walks [start, end) of mm's areas: 0 or the first error; -EINVAL for an
// empty range or no address space.
int table_walk_range(mm_struct* mm, unsigned long start, unsigned long end, const table_walk_ops* ops,
		     void* private_data);
// The level-by-level core over [start, end) with walk->area set (or not).
int table_walk_levels(unsigned long start, unsigned long end, table_walk_state* walk);

// ---- Mapped-entry search ------------------------------------------------------------------

constexpr unsigned int MAPPED_SYNC = 0x1;      // always lock the leaf table, even to look
constexpr unsigned int MAPPED_MIGRATION = 0x2; // look for migration entries instead of present ones

struct mapped_entry_search {
	unsigned long first_frame;
	unsigned long frame_count;
	unsigned long page_offset; // of the first frame
	vm_area_struct* area;
	unsigned long address; // in: where to start; out: the entry found
	u64* mid_entry;
	u64* entry;
	spinlock_t* lock; // held while non-null
	unsigned int flags;
};

// True with the next entry mapping one of the frames locked in the search;
// false when there are no more (nothing held).
bool mapped_entry_next(mapped_entry_search* s);
// Releases the table lock when one is held (for callers that stop early).
void mapped_entry_done(mapped_entry_search* s);
// The end of the frames' range within the area.
unsigned long mapped_entry_range_end(const mapped_entry_search* s);

// ---- Small helpers --------------------------------------------------------------------------

// Report a corrupted entry ("bad pgd/pud/pmd") and clear it.
void top_entry_report_bad(u64* entry);
void upper_entry_report_bad(u64* entry);
void middle_entry_report_bad(u64* entry);
// The leaf entry of addr below the middle entry, or null when the middle
// entry is empty, not a table, or bad (reported and cleared); *mid_copy
// gets the middle entry's value.
u64* page_table_map_checked(u64* mid, unsigned long addr, u64* mid_copy);
// The same with the leaf table's lock taken (*lock), the middle entry
// checked again under it.
u64* page_table_map_locked(mm_struct* mm, u64* mid, unsigned long addr, spinlock_t** lock);
// The same, returning the lock without taking it: the caller re-checks.
u64* page_table_map_with_lock_ptr(mm_struct* mm, u64* mid, unsigned long addr, u64* mid_copy, spinlock_t** lock);
// Clears an entry, flushing the page's TLB entry when it was mapped: the old entry.
u64 entry_clear_and_flush(vm_area_struct* area, unsigned long addr, u64* entry);

} // namespace tarvo
