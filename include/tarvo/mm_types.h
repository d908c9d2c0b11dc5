// The page-frame descriptor and the folio overlay.
//
// One 64-byte `page` per physical frame, 16-byte aligned, the descriptors of
// a memory section contiguous. Offsets are fixed because other owners read
// the same words their own way:
//   +0  flags           +8  lru.next / compound_head   +16 lru.prev
//   +24 mapping          +32 index                       +40 private
//   +48 mapcount/page_type (32)   +52 _refcount (32)     +56 reserved
// A slab page (type slab) reuses +8..+47 for the slab allocator's record;
// it must leave flags, page_type and _refcount where they are.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct address_space;

struct alignas(16) page {
	unsigned long flags; // page flags, zone and section; see page_flag_bit
	union {
		list_links lru; // owned by whichever list holds the page
		unsigned long compound_head; // tail: head address + 1
	};
	union {
		address_space* mapping; // tagged with anon_tag / movable_tag
		unsigned long mapping_word;
	};
	unsigned long index;
	unsigned long private_; // order of a free buddy block's head
	union {
		s32 mapcount; // mappings minus one (-1: unmapped)
		u32 page_type; // type in the top byte when <= -2^24
	};
	s32 _refcount; // 0: free or being freed
	unsigned long reserved_word; // keeps the descriptor at 64 bytes
};
static_assert(sizeof(page) == 64, "descriptors are 64 bytes (2 MiB of map per section)");
static_assert(__builtin_offsetof(page, mapping) == 24 && __builtin_offsetof(page, private_) == 40);
static_assert(__builtin_offsetof(page, page_type) == 48 && __builtin_offsetof(page, _refcount) == 52);

// Page flag bit numbers (low 21 bits of `flags`).
enum page_flag_bit : unsigned int {
	PG_locked = 0,
	PG_writeback = 1,
	PG_referenced = 2,
	PG_uptodate = 3, // on a free page: already reported
	PG_dirty = 4,
	PG_lru = 5,
	PG_head = 6,
	PG_waiters = 7,
	PG_active = 8,
	PG_workingset = 9,
	PG_owner_priv_1 = 10,
	PG_owner_2 = 11,
	PG_arch_1 = 12,
	PG_reserved = 13,
	PG_private = 14,
	PG_private_2 = 15,
	PG_reclaim = 16,
	PG_swapbacked = 17,
	PG_unevictable = 18,
	PG_mlocked = 19,
	PG_arch_2 = 20,
	NR_PAGEFLAGS = 21,
};
constexpr unsigned int PG_reported = PG_uptodate;

constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 0x700000ce123UL;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = 0x7c0001fffffUL;
// Order byte and the per-folio flags kept in the first tail (bits 8, 9, 16).
constexpr unsigned long first_tail_clear_mask = 0x103ffUL;

// Placement of the zone and section numbers in `flags`.
constexpr unsigned int ZONES_PGSHIFT = 43;
constexpr unsigned long ZONES_MASK = 3;
constexpr unsigned int SECTIONS_PGSHIFT = 45;
constexpr unsigned long SECTIONS_MASK = (1UL << 19) - 1;

// Page types: the top byte of the page_type word.
enum page_type_byte : u8 {
	PGTY_buddy = 0xf0,
	PGTY_offline = 0xf1,
	PGTY_table = 0xf2,
	PGTY_guard = 0xf3,
	PGTY_hugetlb = 0xf4,
	PGTY_slab = 0xf5,
	PGTY_unaccepted = 0xf7,
};

// Tags in bits 0-1 of `mapping`.
constexpr unsigned long anon_tag = 1;
constexpr unsigned long movable_tag = 2;
constexpr unsigned long mapping_tags = 3;

// Special values of descriptor words.
constexpr unsigned long emergency_mark = 2;
constexpr unsigned long pool_signature = 0xdead000000000040UL;
constexpr unsigned long tail_poison = 0xdead000000000400UL;

// A naturally aligned run of 2^order frames handled as one unit. The head
// descriptor carries refcount, mapping, index and flags; the next two
// descriptors hold the per-folio counters.
struct folio {
	page head; // descriptor of the first frame
	// First tail (head + 1).
	unsigned long tail1_flags; // low byte: order
	unsigned long tail1_compound_head;
	s32 large_mapcount; // -1: unmapped
	s32 entire_mapcount; // -1: unmapped
	s32 nr_pages_mapped; // low 23 bits
	s32 pincount;
	u32 nr_pages;
	u32 tail1_pad0;
	unsigned long tail1_pad[3];
	// Second tail (head + 2), order >= 2.
	unsigned long tail2_flags;
	unsigned long tail2_compound_head;
	list_links split_queue_link;
	unsigned long tail2_pad[4];
};
static_assert(sizeof(folio) == 3 * sizeof(page));
static_assert(__builtin_offsetof(folio, large_mapcount) == 64 + 16);
static_assert(__builtin_offsetof(folio, nr_pages) == 64 + 32);
static_assert(__builtin_offsetof(folio, split_queue_link) == 128 + 16);

} // namespace tarvo
