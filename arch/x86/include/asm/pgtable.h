// The x86-64 page-table format as the kernel uses it: four levels of 512
// entries, entry bits, the kernel protections and the reference table.
#pragma once

#include <asm/page_types.h>
#include <tarvo/types.h>

namespace tarvo {

using pteval_t = u64;

constexpr pteval_t _PAGE_USER = 0x004;
constexpr pteval_t _PAGE_PWT = 0x008;
constexpr pteval_t _PAGE_PCD = 0x010;
constexpr pteval_t _PAGE_PAT = 0x080; // in a 4 KiB entry
constexpr pteval_t _PAGE_PAT_LARGE = 0x1000; // in a 2 MiB or 1 GiB leaf
constexpr pteval_t _PAGE_SOFTW_NOMIRROR = 1ULL << 58;
constexpr pteval_t _PAGE_NX = 1ULL << 63;

// Table pointers: present, writable, user, accessed, dirty.
constexpr pteval_t _PAGE_TABLE = 0x67;
constexpr pteval_t __PAGE_KERNEL = 0x8000000000000163ULL;
constexpr pteval_t __PAGE_KERNEL_RO = 0x8000000000000121ULL;

constexpr pteval_t PTE_PFN_MASK = 0x000ffffffffff000ULL;
constexpr pteval_t PMD_LEAF_PFN_MASK = 0x000fffffffe00000ULL;
constexpr pteval_t PUD_LEAF_PFN_MASK = 0x000fffffc0000000ULL;

constexpr unsigned long PUD_SIZE = 1UL << PUD_SHIFT;
constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;

// Kernel half of the address space.
constexpr unsigned int KERNEL_PGD_BOUNDARY = 273;
constexpr unsigned long VMALLOC_START = 0xffffc90000000000UL;
constexpr unsigned long VMALLOC_SIZE_TB = 32;
constexpr unsigned long VMALLOC_END = VMALLOC_START + (VMALLOC_SIZE_TB << 40) - 1;
constexpr unsigned long CPU_ENTRY_AREA_BASE = 0xfffffe0000000000UL;
constexpr unsigned long MODULES_VADDR = 0xffffffffa0000000UL;
constexpr unsigned long MODULES_END = 0xffffffffff000000UL;
constexpr unsigned long FIXADDR_TOP = 0xffffffffff7ff000UL;
constexpr unsigned int FIX_SLOTS = 1024;

// Leaf sizes the direct mapping may use (`direct_map_size_mask`).
constexpr unsigned int PG_LEVEL_2M_MASK = 1U << 2;
constexpr unsigned int PG_LEVEL_1G_MASK = 1U << 3;

extern pteval_t __supported_pte_mask;
extern pteval_t __default_kernel_pte_mask;

inline unsigned int pgd_index(unsigned long va) { return (va >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1); }
inline unsigned int pud_index(unsigned long va) { return (va >> PUD_SHIFT) & (PTRS_PER_TABLE - 1); }
inline unsigned int pmd_index(unsigned long va) { return (va >> PMD_SHIFT) & (PTRS_PER_TABLE - 1); }
inline unsigned int pte_index(unsigned long va) { return (va >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1); }

// Empty: nothing but accessed and dirty.
inline bool entry_none(pteval_t e) { return !(e & ~static_cast<pteval_t>(_PAGE_ACCESSED | _PAGE_DIRTY)); }
inline bool entry_present(pteval_t e) { return e & _PAGE_PRESENT; }
inline bool entry_leaf(pteval_t e) { return e & _PAGE_PSE; }

// The reference kernel top-level table (initialised data of the image).
extern "C" u64 init_top_pgt[PTRS_PER_TABLE];

// The middle-directory entry and the page-table entry of a kernel address
// in the reference table, creating the missing tables on the way.
u64* kernel_populate_middle(unsigned long va);
u64* kernel_populate_table(unsigned long va);

// A process top-level table: a pair of zeroed pages under page-table
// isolation (the user copy second), one page otherwise, with the kernel
// half of the reference table (both pages of it) copied in; or null.
u64* toplevel_table_alloc();
void toplevel_table_free(u64* table);
// Stores one entry of a top-level table; under isolation a user-half entry
// is mirrored into the user copy and kept non-executable in the kernel's.
void toplevel_entry_set(u64* entry, u64 value);

// Makes one 4 KiB page of the kernel image mapping read-only (its 2 MiB
// mapping is split first). False when no table is left for the split.
bool kernel_image_page_make_ro(unsigned long address);

} // namespace tarvo
