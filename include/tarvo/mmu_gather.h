// Batched unmapping: during one unmap, collect the range whose TLB entries
// must go, the pages to free and the page-table pages to free; flush the
// TLB once, then free the pages, and free table pages only after a grace
// period (lock-free walkers may still be reading them).
//
// A gather belongs to one thread. The address space's flush_pending_count
// tells other threads that a flush of it may be outstanding.
#pragma once

#include <tarvo/rcupdate.h>
#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct page;
struct vm_area_struct;

// Flag bits of a gather.
namespace gather {
constexpr unsigned int whole_space = 1u << 0;
constexpr unsigned int flush_everything = 1u << 1;
constexpr unsigned int tables_freed = 1u << 2;
constexpr unsigned int rmap_deferred = 1u << 3;
constexpr unsigned int page_level_cleared = 1u << 4;
constexpr unsigned int middle_level_cleared = 1u << 5;
constexpr unsigned int upper_level_cleared = 1u << 6;
constexpr unsigned int fourth_level_cleared = 1u << 7;
constexpr unsigned int area_exec = 1u << 8;
constexpr unsigned int area_huge = 1u << 9;
constexpr unsigned int area_pfn = 1u << 10;
constexpr unsigned int levels_cleared = page_level_cleared | middle_level_cleared | upper_level_cleared |
					 fourth_level_cleared;
} // namespace gather

// Entries are page pointers with flags in the low bits: bit 0 the page's
// reverse-map removal waits for the flush; bit 1 the next entry is a page
// count (shifted left by 2) for a run of pages of one folio.
constexpr unsigned long GATHER_DELAY_RMAP = 1;
constexpr unsigned long GATHER_RUN = 2;

struct unmap_page_batch {
	unmap_page_batch* next;
	u32 used;
	u32 capacity;
	// The entries follow the header.
	unsigned long* entries() { return reinterpret_cast<unsigned long*>(this + 1); }
};
static_assert(sizeof(unmap_page_batch) == 16);

constexpr u32 GATHER_EMBEDDED_ENTRIES = 8;
constexpr u32 GATHER_BATCH_ENTRIES = (4096 - sizeof(unmap_page_batch)) / sizeof(unsigned long); // 510
constexpr u32 GATHER_MAX_BATCHES = 19;
constexpr u32 GATHER_TABLE_ENTRIES = 509;
constexpr u32 GATHER_FREE_CHUNK = 512;

struct unmap_table_batch {
	rcu_head rcu;
	u32 used;
	u64* tables[GATHER_TABLE_ENTRIES];
};

struct unmap_gather {
	mm_struct* mm;
	unmap_table_batch* table_batch;
	unsigned long start, end; // range to flush
	unsigned int flags;       // gather:: bits
	u32 extra_batches;
	unmap_page_batch* filling;
	struct {
		unmap_page_batch header;
		unsigned long room[GATHER_EMBEDDED_ENTRIES];
	} embedded;
};

void unmap_gather_start(unmap_gather* g, mm_struct* mm);
void unmap_gather_start_full(unmap_gather* g, mm_struct* mm);
void unmap_gather_start_area(unmap_gather* g, vm_area_struct* area);
void unmap_gather_update_area(unmap_gather* g, vm_area_struct* area);
// Widens the flush range over [start, end) cleared at `level_bit`.
void unmap_gather_note_range(unmap_gather* g, unsigned long start, unsigned long end, unsigned int level_bit);
// Queues count pages from first for freeing after the flush: true when the
// caller must flush now (no room left).
[[nodiscard]] bool unmap_gather_add_pages(unmap_gather* g, page* first, unsigned int count, bool delay_rmap,
					  unsigned long page_size);
void unmap_gather_flush_tlb(unmap_gather* g);
// The reverse-map removals delayed until after the flush (table lock held).
void unmap_gather_flush_rmaps(unmap_gather* g, vm_area_struct* area);
// Flushes the TLB, then frees the collected table pages and pages.
void unmap_gather_flush(unmap_gather* g);
// Queues a page-table page, freed after a grace period.
void unmap_gather_remove_table(unmap_gather* g, u64* table);
// Waits until no CPU can be walking a table taken out before the call.
void unmap_gather_table_sync();
void unmap_gather_finish(unmap_gather* g);

} // namespace tarvo
