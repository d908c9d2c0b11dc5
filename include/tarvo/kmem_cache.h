// Object caches: fixed-size objects with a set alignment, taken and returned
// singly or in bulk.
//
// The slab allocator implements these in the image; host tests get them from
// a small implementation over kmalloc (so failure injection and leak counts
// apply). Only what the tree code needs is declared here.
#pragma once

#include <tarvo/gfp_types.h>

namespace tarvo {

struct kmem_cache;
struct list_lru;

using slab_flags_t = unsigned int;

// Objects may be reclaimed under memory pressure.
constexpr slab_flags_t SLAB_RECLAIM_ACCOUNT = 0x00020000;
// Creation failure stops start-up.
constexpr slab_flags_t SLAB_PANIC = 0x00040000;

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
