// The direct mapping of physical memory and the steps that build it.
#pragma once

#include <asm/pgtable.h>

namespace tarvo {

struct spinlock_t;

// One piece of a direct-mapping request: [start, end) in bytes with the
// leaf sizes it may use.
struct map_range {
	u64 start, end;
	unsigned int mask;
};
constexpr unsigned int NR_MAP_RANGES = 5;

// Splits [start, end) into at most five pieces by alignment, widens pieces
// whose aligned surroundings are all memory (`is_memory`, NULL: never),
// and merges touching pieces with the same mask. Returns the count.
int direct_map_split(map_range* mr, u64 start, u64 end, unsigned int mask, bool (*is_memory)(u64 start, u64 end));

extern unsigned int direct_map_size_mask;
extern bool gbpages_allowed;
extern bool boot_allocator_retired;
// Leaves of the direct mapping by size: 4 KiB, 2 MiB, 1 GiB; changed under
// toplevel_table_lock, which also guards kernel top-level entries and splits.
extern unsigned long direct_pages_count[3];
extern spinlock_t toplevel_table_lock;

// Maps physical [start, end) at PAGE_OFFSET + start; returns the end.
u64 direct_map_range(u64 start, u64 end, pteval_t prot);
bool direct_map_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);

// Fixed-address slots and single kernel entries.
void kernel_set_pte_at(unsigned long va, pteval_t entry);
void kernel_map_fixed_slot(unsigned int slot, u64 phys, pteval_t prot);
inline unsigned long fix_to_virt(unsigned int slot) { return FIXADDR_TOP - (static_cast<unsigned long>(slot) << PAGE_SHIFT); }

// TLB flushes this code needs.
void __flush_tlb_all();
void flush_tlb_kernel_page(unsigned long va);

} // namespace tarvo
