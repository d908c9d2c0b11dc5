// The per-CPU allocator's chunks, shared by its files.
//
// A chunk manages one region of every unit in 4-byte granules. Its record
// lives until the balance work destroys it (dynamic chunks) or forever (the
// first and reserved chunks). States: in service (filed by its slot), set
// aside (slot_unmap or slot_aside, not offered to allocations while its
// pages are reclaimed), empty (slot_empty), destroyed. A chunk cannot
// disappear while percpu_mutex is held.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/page.h>
#include <tarvo/percpu_alloc.h>
#include <tarvo/spinlock.h>
#include <tarvo/types.h>

namespace tarvo {

struct vm_struct;

constexpr unsigned int PCPU_BITMAP_BLOCK_BITS = PAGE_SIZE / PCPU_MIN_ALLOC_SIZE; // granules per page
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;

// Free-run hints of a page block or of a whole chunk, in granules.
struct pcpu_block_md {
	u32 scan_len; // a run found before best_at; searches may skip it
	u32 scan_at;
	u32 best_len; // the largest known run, the better aligned among equals
	u32 best_at;
	u32 head_free; // free granules at the start
	u32 tail_free; // free granules at the end
	u32 first_free;
	u32 bit_total; // granules covered
};

// All fields but the record's identity are guarded by percpu_spin; pages
// are added and removed only under percpu_mutex.
struct pcpu_chunk {
	list_links list_link; // in a slot list
	int bytes_free; // in one unit
	pcpu_block_md chunk_hint;
	unsigned long* start_map; // page_total * 1024 + 1 bits
	void* base_addr; // unit 0 of group 0 minus that group's offset
	unsigned long* used_map; // set: allocated or hidden
	pcpu_block_md* page_hints; // one per page of the unit
	vm_struct** areas; // backing areas; none for the first and reserved chunks
	bool fixed; // pages never added or removed
	bool set_aside;
	int head_skip, tail_skip; // bytes hidden to page-align the region
	int page_total;
	int pages_mapped;
	int empty_mapped; // backed pages without any allocation
	unsigned long* mapped_map; // one bit per backed page
};

// Shared state (percpu_alloc.cpp, percpu.cpp).
extern spinlock_t percpu_spin; // interrupts off; maps, hints, slots, counters
extern mutex percpu_mutex; // population, chunk life, balance
extern pcpu_chunk* pcpu_first_chunk;
extern pcpu_chunk* pcpu_reserved_chunk;
extern list_links* pcpu_slots __pt_guarded_by(percpu_spin); // slot_count lists
extern int pcpu_slot_aside, pcpu_slot_empty, pcpu_slot_unmap, pcpu_slot_count;
extern int pcpu_empty_mapped_pages __guarded_by(percpu_spin);
extern unsigned long pcpu_mapped_pages_total __guarded_by(percpu_spin);
extern unsigned long pcpu_handle_delta; // address of unit offset 0 of the first chunk minus its handle
extern unsigned int pcpu_unit_pages, pcpu_unit_count;
extern unsigned int pcpu_lowest_unit_cpu, pcpu_highest_unit_cpu;
extern int pcpu_nr_groups;
extern unsigned long* pcpu_group_offsets;
extern size_t* pcpu_group_sizes;
extern size_t pcpu_atom_bytes;
extern bool pcpu_async_ready; // the balance work may be queued
extern bool pcpu_balance_pending; // the balance work is queued
extern bool pcpu_atomic_failed __guarded_by(percpu_spin);

// Queues the balance work (any context).
void pcpu_schedule_balance_work();

inline size_t pcpu_round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Chunk bitmap and hints (percpu_chunk.cpp), all under percpu_spin.
void percpu_hint_update(pcpu_block_md* hint, u32 start, u32 end);
// Initialises the maps of `c` for `page_total` fully free pages.
void pcpu_chunk_maps_init(pcpu_chunk* c);
// Hides [0, head_bits) and [end_bit, total) of a fresh chunk.
void pcpu_chunk_hide(pcpu_chunk* c, u32 head_bits, u32 end_bit);
// First fit of `bits` granules aligned to `align_bits`; atomic requests
// only get backed pages. -1 when none.
long pcpu_find_fit(pcpu_chunk* c, u32 bits, u32 align_bits, bool atomic);
// Marks [start, start + bits) allocated; returns the byte offset.
size_t pcpu_area_alloc(pcpu_chunk* c, u32 start, u32 bits) __requires(percpu_spin);
// Frees the area at granule `start`; returns the bytes freed.
size_t pcpu_area_free(pcpu_chunk* c, u32 start) __requires(percpu_spin);
// Whether granules [start, start + bits) all lie in backed pages.
bool pcpu_range_backed(const pcpu_chunk* c, u32 start, u32 bits, u32* next_unbacked);
bool pcpu_block_empty(const pcpu_block_md* b);
// The slot of a free run of `bytes`, and a chunk's slot by its best run.
int pcpu_size_to_slot(size_t bytes);
int pcpu_chunk_slot(const pcpu_chunk* c);
// Called on every change of a chunk's count of empty backed pages.
void pcpu_empty_pages_changed(pcpu_chunk* c, int delta) __requires(percpu_spin);

// Record memory: zeroed; up to a page from kmalloc, larger from vmalloc.
[[nodiscard]] void* pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_mem_free(void* p);

// Backing of dynamic chunks (percpu_vm.cpp in the image): vmalloc areas,
// pages per CPU, mapping; called under percpu_mutex.
// Gets the areas and sets base_addr; 0 or -ENOMEM.
[[nodiscard]] int pcpu_backing_create(pcpu_chunk* c, gfp_t gfp);
void pcpu_backing_destroy(pcpu_chunk* c);
// Backs pages [first, last) of every unit; on failure nothing stays.
[[nodiscard]] int pcpu_backing_populate(pcpu_chunk* c, int first, int last, gfp_t gfp);
// Unmaps (without TLB flush) and frees pages [first, last) of every unit.
void pcpu_backing_depopulate(pcpu_chunk* c, int first, int last);
// One TLB flush over pages [first, last) of all units.
void pcpu_backing_flush(pcpu_chunk* c, int first, int last);
// Maps `count` boot-memory pages (direct-map addresses) at `addr` while the
// page-first chunk is built; 0 or a negative error.
[[nodiscard]] int pcpu_map_boot_pages(unsigned long addr, void* const* pages, size_t count);
// The dynamic chunk whose backed page holds `addr`, or NULL.
pcpu_chunk* pcpu_backing_chunk_of(unsigned long addr);

} // namespace tarvo
