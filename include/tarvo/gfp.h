// The page allocator's entry points.
//
// Blocks are 2^order physically contiguous frames, order 0 to 10. A NULL
// result (or address 0) means no memory under the request's flags. The
// _noprof names are the real functions; the short names are what callers
// write.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/mm_types.h>

namespace tarvo {

struct nodemask_t;
struct zone;

constexpr int NUMA_NO_NODE = -1;

// The block's head descriptor, or NULL. `nid`/`nodemask` are accepted and
// ignored (one node).
[[nodiscard]] page* __alloc_pages_noprof(gfp_t gfp, unsigned int order, int nid, nodemask_t* nodemask);
// __alloc_pages_noprof with __GFP_COMP: the block as a folio.
[[nodiscard]] folio* __folio_alloc_noprof(gfp_t gfp, unsigned int order, int nid, nodemask_t* nodemask);

[[nodiscard]] inline page* alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	return __alloc_pages_noprof(gfp, order, 0, nullptr);
}
[[nodiscard]] inline folio* folio_alloc_noprof(gfp_t gfp, unsigned int order)
{
	return __folio_alloc_noprof(gfp, order, 0, nullptr);
}

#define alloc_pages(gfp, order) ::tarvo::alloc_pages_noprof(gfp, order)
#define alloc_page(gfp) ::tarvo::alloc_pages_noprof(gfp, 0)
#define alloc_pages_node(nid, gfp, order) ::tarvo::__alloc_pages_noprof(gfp, order, nid, nullptr)
#define folio_alloc(gfp, order) ::tarvo::folio_alloc_noprof(gfp, order)

// Drops a reference on a block allocated with that order; the last one
// frees it (a non-compound block whose first page is still held frees its
// upper parts).
void __free_pages(page* p, unsigned int order);
inline void __free_page(page* p) { __free_pages(p, 0); }

// Drops a reference on a folio; the last one frees it with its order.
void folio_put(folio* f);

// Direct-mapping addresses.
[[nodiscard]] unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order);
[[nodiscard]] unsigned long get_zeroed_page_noprof(gfp_t gfp);
void free_pages(unsigned long addr, unsigned int order); // 0 is ignored
#define __get_free_pages(gfp, order) ::tarvo::get_free_pages_noprof(gfp, order)
#define __get_free_page(gfp) ::tarvo::get_free_pages_noprof(gfp, 0)
#define get_zeroed_page(gfp) ::tarvo::get_zeroed_page_noprof(gfp)
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

// Exactly `size` bytes rounded up to pages, the rest of the block freed.
[[nodiscard]] void* alloc_pages_exact_noprof(size_t size, gfp_t gfp);
void free_pages_exact(void* addr, size_t size);
#define alloc_pages_exact(size, gfp) ::tarvo::alloc_pages_exact_noprof(size, gfp)

// Fills the empty slots of `array` (or adds to `list`) with single pages;
// returns how many pages are now present.
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int nid, nodemask_t* nodemask, unsigned long nr_pages,
				      list_links* list, page** array);

// Page fragments: small pieces carved from a cached page.
struct frag_cache {
	void* base; // current page, NULL when empty
	u16 offset; // bytes still free below `offset`
	u16 size; // 32768 or 4096
	u32 held_refs; // references the cache holds for future fragments
	bool emergency_mark; // the page came from emergency reserves
};
[[nodiscard]] void* __page_frag_alloc_align(frag_cache* cache, unsigned int fragsz, gfp_t gfp,
					    unsigned int align_mask);
inline void* page_frag_alloc(frag_cache* cache, unsigned int fragsz, gfp_t gfp)
{
	return __page_frag_alloc_align(cache, fragsz, gfp, ~0u);
}
void page_frag_free(void* addr);
void __page_frag_cache_drain(page* p, unsigned int count);
void page_frag_cache_drain(frag_cache* cache);

// Boot-reserved memory given back after start-up.
unsigned long reserved_range_free(void* start, void* end, int poison, const char* name);
void free_reserved_page(page* p);
void adjust_managed_page_count(page* p, long count);

// Whether the page lies inside a free block of the buddy lists.
bool is_free_buddy_page(const page* p);

// Per-CPU page caches.
void pcp_drain_local(zone* z);
void pcp_drain_all(zone* z, bool force);

// Memory summary for system-information callers.
struct sysinfo_mem {
	unsigned long totalram, sharedram, freeram, bufferram, totalhigh, freehigh;
	unsigned int mem_unit;
};
void si_meminfo(sysinfo_mem* info);
long si_mem_available();
unsigned long nr_free_buffer_pages();

// Zero pages when handed out / when freed ("init_on_alloc", "init_on_free").
extern bool init_on_alloc, init_on_free;

// Requests with bits outside this mask are narrowed (boot: no reclaim, I/O
// or file-system calls).
extern gfp_t allowed_gfp;
constexpr gfp_t GFP_BOOT_MASK = 0xfff33f;

} // namespace tarvo
