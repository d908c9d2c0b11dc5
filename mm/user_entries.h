// The x86-64 entry bits and table geometry that the user page-table code
// (fault core, walkers, reverse map) reads and writes.
#pragma once

#include <tarvo/types.h>
#include <tarvo/vm_area.h>

#include <asm/pgtable.h>

#include "user_frames.h"

namespace tarvo {

constexpr u64 E_PRESENT = 0x1;
constexpr u64 E_RW = 0x2;
constexpr u64 E_USER = 0x4;
constexpr u64 E_ACCESSED = 0x20;
constexpr u64 E_DIRTY = 0x40;
constexpr u64 E_LARGE = 0x80;
constexpr u64 E_PROTNONE = 0x100;
constexpr u64 E_SPECIAL = 0x200;
constexpr u64 E_TABLE = 0x67; // present, writable, user, accessed, dirty
constexpr unsigned int ENTRIES = 512;
// Level shifts: top, upper, middle, leaf.
constexpr unsigned int level_shift[4] = {39, 30, 21, 12};
constexpr unsigned long USER_TOP = 1UL << 47;

inline bool entry_empty(u64 e) { return !(e & ~(E_ACCESSED | E_DIRTY)); }
inline bool entry_mapped(u64 e) { return e & (E_PRESENT | E_PROTNONE); }
inline unsigned long entry_frame(u64 e) { return (e & PTE_PFN_MASK) >> PAGE_BITS; }
inline u64 make_entry(unsigned long frame, u64 prot) { return (static_cast<u64>(frame) << PAGE_BITS) | prot; }
inline unsigned int index_at(unsigned long addr, int level) { return (addr >> level_shift[level]) & (ENTRIES - 1); }
inline u64* table_below(u64 e) { return table_at(e & PTE_PFN_MASK); }

// The first address of the next unit of `shift` bits above addr, or 0 when it wraps.
inline unsigned long next_boundary(unsigned long addr, unsigned int shift) { return (addr | ((1UL << shift) - 1)) + 1; }

// Drops the TLB entries of [start, end) of a user address space on every
// CPU that may hold them (4 KiB stride).
inline void user_tlb_flush(mm_struct* mm, unsigned long start, unsigned long end, bool freed_tables)
{
	flush_tlb_mm_range(mm, start, end, PAGE_BITS, freed_tables);
}

} // namespace tarvo
