// Frames, descriptors and direct-mapping addresses, and the small
// operations on a descriptor that every owner shares.
#pragma once

#include <asm/page_types.h>
#include <tarvo/atomic.h>
#include <tarvo/bitops.h>
#include <tarvo/mm_types.h>

namespace tarvo {

// Where frame 0 appears in the kernel's address space: PAGE_OFFSET in the
// image, the simulated memory arena's base in host tests.
extern unsigned long page_offset_base;
extern "C" unsigned long phys_base;

constexpr unsigned int MAX_PAGE_ORDER = 10;
constexpr unsigned int NR_PAGE_ORDERS = MAX_PAGE_ORDER + 1;
constexpr unsigned int pageblock_order = MAX_PAGE_ORDER;
constexpr unsigned long pageblock_nr_pages = 1UL << pageblock_order;

// Sparse memory map: 128 MiB sections, 2^19 of them (46 physical bits).
constexpr unsigned int SECTION_SIZE_BITS = 27;
constexpr unsigned int PFN_SECTION_SHIFT = SECTION_SIZE_BITS - PAGE_SHIFT;
constexpr unsigned long PAGES_PER_SECTION = 1UL << PFN_SECTION_SHIFT;
constexpr unsigned long NR_MEM_SECTIONS = 1UL << 19;
constexpr unsigned long SECTIONS_PER_ROOT = 256;
constexpr unsigned long NR_SECTION_ROOTS = NR_MEM_SECTIONS / SECTIONS_PER_ROOT;
constexpr unsigned long MAX_PHYS_FRAMES = 1UL << 34;

// map_word flag bits.
constexpr unsigned long SECTION_MARKED_PRESENT = 1UL << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1UL << 1;
constexpr unsigned long SECTION_IS_ONLINE = 1UL << 2;
constexpr unsigned long SECTION_IS_EARLY = 1UL << 3;
constexpr unsigned long SECTION_MAP_MASK = ~15UL;

// Per-section usage: deferred-free header, then 4 bits per pageblock.
struct mem_section_usage {
	unsigned long deferred_free[2];
	unsigned long block_bits[2];
};

struct mem_section {
	unsigned long map_word; // descriptor array - first frame, plus flags
	mem_section_usage* usage_record;
};

// 2048 roots of 256 records; a root exists once one of its sections does.
extern mem_section** mem_section_roots;

inline mem_section* section_by_number(unsigned long nr)
{
	if (nr >= NR_MEM_SECTIONS || !mem_section_roots)
		return nullptr;
	mem_section* root = mem_section_roots[nr / SECTIONS_PER_ROOT];
	return root ? &root[nr % SECTIONS_PER_ROOT] : nullptr;
}

inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
inline mem_section* section_of_frame(unsigned long pfn) { return section_by_number(pfn_to_section_nr(pfn)); }

// Whether the frame has a descriptor.
inline bool frame_has_map(unsigned long pfn)
{
	if (pfn >= MAX_PHYS_FRAMES)
		return false;
	const mem_section* ms = section_of_frame(pfn);
	return ms && (ms->map_word & SECTION_HAS_MEM_MAP);
}

// Callers guarantee the frame is valid.
inline page* frame_to_page(unsigned long pfn)
{
	const mem_section* ms = section_of_frame(pfn);
	return reinterpret_cast<page*>(ms->map_word & SECTION_MAP_MASK) + pfn;
}

inline unsigned long page_section_nr(const page* p) { return (p->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK; }

inline unsigned long page_to_frame(const page* p)
{
	const mem_section* ms = section_by_number(page_section_nr(p));
	return static_cast<unsigned long>(p - reinterpret_cast<const page*>(ms->map_word & SECTION_MAP_MASK));
}

// Physical <-> kernel virtual.
inline void* phys_to_virt(phys_addr_t pa) { return reinterpret_cast<void*>(pa + page_offset_base); }

inline phys_addr_t virt_to_phys(const void* va)
{
	unsigned long a = reinterpret_cast<unsigned long>(va);
	if (a >= __START_KERNEL_map)
		return a - __START_KERNEL_map + phys_base;
	return a - page_offset_base;
}

#define __va(pa) (::tarvo::phys_to_virt(pa))
#define __pa(va) (::tarvo::virt_to_phys(reinterpret_cast<const void*>(va)))

inline void* page_direct_address(const page* p) { return phys_to_virt(page_to_frame(p) << PAGE_SHIFT); }
inline void* page_address(const page* p) { return page_direct_address(p); }
inline page* address_to_page(const void* addr) { return frame_to_page(virt_to_phys(addr) >> PAGE_SHIFT); }
#define virt_to_page(addr) (::tarvo::address_to_page(reinterpret_cast<const void*>(addr)))

inline unsigned long page_zonenum(const page* p) { return (p->flags >> ZONES_PGSHIFT) & ZONES_MASK; }

// Flag bits.
inline bool page_test_flag(const page* p, unsigned int bit) { return (READ_ONCE(p->flags) >> bit) & 1; }
inline void page_set_flag(page* p, unsigned int bit) { __atomic_fetch_or(&p->flags, 1UL << bit, __ATOMIC_RELAXED); }
inline void page_clear_flag(page* p, unsigned int bit) { __atomic_fetch_and(&p->flags, ~(1UL << bit), __ATOMIC_RELAXED); }
inline bool PageReserved(const page* p) { return page_test_flag(p, PG_reserved); }
inline bool PageHead(const page* p) { return page_test_flag(p, PG_head); }

// Compound heads and folios.
inline bool PageTail(const page* p) { return READ_ONCE(p->compound_head) & 1; }

inline page* compound_head(const page* p)
{
	unsigned long head = READ_ONCE(p->compound_head);
	if (head & 1)
		return reinterpret_cast<page*>(head - 1);
	return const_cast<page*>(p);
}

inline folio* page_folio(const page* p) { return reinterpret_cast<folio*>(compound_head(p)); }
inline page* folio_page(folio* f, unsigned long n) { return &f->head + n; }
inline page* address_to_head_page(const void* addr) { return compound_head(address_to_page(addr)); }

inline unsigned int folio_order(const folio* f)
{
	if (!PageHead(&f->head))
		return 0;
	return static_cast<unsigned int>(f->tail1_flags & 0xff);
}
inline unsigned long folio_nr_pages(const folio* f) { return 1UL << folio_order(f); }
inline unsigned int compound_order(const page* p) { return PageHead(p) ? folio_order(reinterpret_cast<const folio*>(p)) : 0; }

// Page types.
inline bool page_has_type(const page* p) { return static_cast<s32>(READ_ONCE(p->page_type)) < -(1 << 24); }
inline bool page_is_type(const page* p, page_type_byte t) { return (READ_ONCE(p->page_type) >> 24) == t; }
inline void page_set_type(page* p, page_type_byte t) { WRITE_ONCE(p->page_type, static_cast<u32>(t) << 24); }
inline void page_clear_type(page* p) { WRITE_ONCE(p->page_type, 0xffffffffu); }
inline bool PageBuddy(const page* p) { return page_is_type(p, PGTY_buddy); }
inline bool PageSlab(const page* p) { return page_is_type(p, PGTY_slab); }
inline bool PageTable(const page* p) { return page_is_type(p, PGTY_table); }

// References.
inline int page_ref_count(const page* p) { return __atomic_load_n(&p->_refcount, __ATOMIC_RELAXED); }
inline void set_page_count(page* p, int v) { __atomic_store_n(&p->_refcount, v, __ATOMIC_RELAXED); }
inline void page_set_refcounted(page* p) { set_page_count(p, 1); }
inline void get_page(page* p) { __atomic_fetch_add(&compound_head(p)->_refcount, 1, __ATOMIC_RELAXED); }
inline void page_ref_add(page* p, int n) { __atomic_fetch_add(&p->_refcount, n, __ATOMIC_RELAXED); }
inline int page_ref_sub_return(page* p, int n) { return __atomic_sub_fetch(&p->_refcount, n, __ATOMIC_ACQ_REL); }
// True when this dropped the last reference.
inline bool page_ref_release(page* p) { return page_ref_sub_return(p, 1) == 0; }

// The head of the compound page that holds `p`, for the list-keeping code of
// other owners (slab).
inline page* virt_to_head_page(const void* addr) { return address_to_head_page(addr); }

// Prints the descriptor at warning level; `reason` may be NULL.
void dump_page(const page* p, const char* reason);
// Reports a corrupted descriptor (rate limited) and taints the kernel.
void bad_page_report(page* p, const char* reason);

// Turns an allocated non-compound block into 2^order single pages.
void split_page(page* p, unsigned int order);

} // namespace tarvo
