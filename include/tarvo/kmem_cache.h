// Object caches: fixed-size objects with a set alignment, taken and returned
// singly or in bulk.
//
// The slab allocator (mm/slub.cpp, mm/slab_common.cpp) implements these in
// the image; host tests of other areas get them from a small implementation
// over kmalloc (so failure injection and leak counts apply).
#pragma once

#include <tarvo/gfp_types.h>

namespace tarvo {

struct kmem_cache;
struct list_lru;

using slab_flags_t = unsigned int;

// Cache flags; the bit numbers are part of the interface (callers pass bits
// 0-14; bit 16 is set by the allocator itself). The debug requests are
// accepted and discarded.
constexpr slab_flags_t SLAB_CONSISTENCY_CHECKS = 1u << 0;
constexpr slab_flags_t SLAB_RED_ZONE = 1u << 1;
constexpr slab_flags_t SLAB_POISON = 1u << 2;
constexpr slab_flags_t SLAB_KMALLOC = 1u << 3;
constexpr slab_flags_t SLAB_HWCACHE_ALIGN = 1u << 4;
constexpr slab_flags_t SLAB_CACHE_DMA = 1u << 5;
constexpr slab_flags_t SLAB_CACHE_DMA32 = 1u << 6;
constexpr slab_flags_t SLAB_STORE_USER = 1u << 7;
// Creation failure stops start-up.
constexpr slab_flags_t SLAB_PANIC = 1u << 8;
// Slab pages go back to the page allocator only after an RCU grace period.
constexpr slab_flags_t SLAB_TYPESAFE_BY_RCU = 1u << 9;
constexpr slab_flags_t SLAB_TRACE = 1u << 10;
constexpr slab_flags_t SLAB_NOLEAKTRACE = 1u << 11;
constexpr slab_flags_t SLAB_NO_MERGE = 1u << 12;
constexpr slab_flags_t SLAB_NO_USER_FLAGS = 1u << 13;
// Objects may be reclaimed under memory pressure.
constexpr slab_flags_t SLAB_RECLAIM_ACCOUNT = 1u << 14;
constexpr slab_flags_t __CMPXCHG_DOUBLE = 1u << 16;

// Creates a cache of `size`-byte objects aligned to `align`; `ctor` (if any)
// initialises each object once, and objects go back to the cache in that
// state. Returns NULL on failure (or stops start-up with SLAB_PANIC).
kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align, slab_flags_t flags,
			      void (*ctor)(void* object));

// An object of the cache (zeroed with __GFP_ZERO, else as constructed), or
// NULL when none can be had under `flags`.
[[nodiscard]] void* kmem_cache_alloc_noprof(kmem_cache* cache, gfp_t flags);

// As above, charged to a reclaimable-object list (NULL: none).
[[nodiscard]] void* kmem_cache_alloc_lru_noprof(kmem_cache* cache, list_lru* lru, gfp_t flags);

// Fills objects[0..count); returns count, or 0 with nothing kept.
[[nodiscard]] int kmem_cache_alloc_bulk_noprof(kmem_cache* cache, gfp_t flags, size_t count, void** objects);

void kmem_cache_free(kmem_cache* cache, void* object);
void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** objects);

} // namespace tarvo
