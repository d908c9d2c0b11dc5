// Boot memory blocks: the RAM the firmware reported and the ranges in use,
// as sorted arrays, with a simple allocator over memory minus reserved.
// Only start-up code uses these (except reserve_mem_find_by_name).
#pragma once

#include <tarvo/types.h>

namespace tarvo {

enum memblock_flags : u32 {
	MEMBLOCK_NONE = 0,
	MEMBLOCK_HOTPLUG = 1,
	MEMBLOCK_MIRROR = 2,
	MEMBLOCK_NOMAP = 4,
	MEMBLOCK_DRIVER_MANAGED = 8,
	MEMBLOCK_RSRV_NOINIT = 16,
};

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	u32 flags;
};

struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	memblock_region* regions;
	const char* name;
};

struct memblock_t {
	bool bottom_up; // false: allocate from the top
	phys_addr_t current_limit;
	memblock_type memory;
	memblock_type reserved;
};

extern memblock_t memblock;
extern int memblock_verbose;

constexpr unsigned long INIT_MEMBLOCK_REGIONS = 128;
// End values meaning "up to the current limit".
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = ~0ULL;
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;
constexpr phys_addr_t MEMBLOCK_ALLOC_NOLEAKTRACE = 1;

[[nodiscard]] int memblock_add(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, u32 flags);
[[nodiscard]] int memblock_remove(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_reserve(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_release_virt(void* ptr, size_t size);

[[nodiscard]] int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
[[nodiscard]] int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size);

// A free range, not reserved; 0 when none.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
// Find and reserve; 0 when none.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				     int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}
// Direct-mapping address of a reserved, zeroed range; NULL when none.
void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid);
void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				 int nid);
inline void* memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_try_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}

void memblock_free_late(phys_addr_t base, phys_addr_t size);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);

phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_get_current_limit();
void memblock_set_current_limit(phys_addr_t limit);

void memblock_enable_growth();
// Hands every free range to the page allocator; returns the pages freed.
unsigned long memblock_release_all();
void memblock_dump_all();
// Set once the slab allocator runs: arrays then grow into it.
extern bool slab_is_available_flag;

// Free ranges [start, end) in address order (or reverse).
struct memblock_free_iter {
	u64 idx; // memory index low 32 bits, reserved index high 32 bits; ~0 at the end
	u32 flags; // MEMBLOCK_MIRROR: mirrored memory only; MEMBLOCK_NOMAP: no-map too
	bool reverse;
	bool started;
};
bool memblock_next_free_range(memblock_free_iter* it, phys_addr_t* start, phys_addr_t* end);

// Named reservations from "reserve_mem=".
int reserve_mem_find_by_name(const char* name, phys_addr_t* start, phys_addr_t* size);
int reserve_mem_parse(char* value);

// Test hook: resets both arrays to empty static storage.
void memblock_reset_for_test();

} // namespace tarvo
