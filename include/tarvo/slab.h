// Sized kernel allocations and the object-cache front end.
//
// The slab allocator implements these in the image; host tests of other
// areas get kmalloc/kfree/ksize/krealloc from the host platform layer, which
// can be told to fail allocations.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/kmem_cache.h>

namespace tarvo {

[[nodiscard]] void* kmalloc(size_t size, gfp_t flags);
[[nodiscard]] void* krealloc(const void* ptr, size_t new_size, gfp_t flags);
void kfree(const void* ptr);
size_t ksize(const void* ptr);

[[nodiscard]] inline void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

[[nodiscard]] inline void* kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kmalloc(bytes, flags);
}

[[nodiscard]] inline void* kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

// A zero-byte request returns this marker; frees and size queries treat
// every address up to it (NULL included) as nothing.
#define ZERO_SIZE_PTR (reinterpret_cast<void*>(16))
inline bool zero_or_null_ptr(const void* p) { return reinterpret_cast<unsigned long>(p) <= 16; }

// The largest request served from a sized cache, and the largest that can
// succeed at all (order 10).
constexpr size_t KMALLOC_MAX_CACHE_SIZE = 8192;
constexpr unsigned int KMALLOC_SHIFT_HIGH = 13;
constexpr size_t KMALLOC_MAX_SIZE = 4UL << 20;

// Rows of the sized caches.
enum kmalloc_cache_type : unsigned int { KMALLOC_NORMAL = 0, KMALLOC_RECLAIM = 1, KMALLOC_DMA = 2, NR_KMALLOC_TYPES = 3 };
constexpr unsigned int KMALLOC_INDEXES = KMALLOC_SHIFT_HIGH + 1;
using kmem_buckets = kmem_cache* [KMALLOC_INDEXES];

// Read-only after start-up.
extern kmem_cache* kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_INDEXES];

// The creation record of __kmem_cache_create_args.
struct cache_create_args {
	unsigned int align;
	unsigned int user_offset;
	unsigned int usersize;
	unsigned int free_offset; // only with free_offset_given and SLAB_TYPESAFE_BY_RCU
	bool free_offset_given;
	void (*ctor)(void* object);
};

[[nodiscard]] kmem_cache* __kmem_cache_create_args(const char* name, unsigned int object_size,
						    cache_create_args* args, slab_flags_t flags);
void kmem_cache_destroy(kmem_cache* cache);
int kmem_cache_shrink(kmem_cache* cache);
unsigned int kmem_cache_size(kmem_cache* cache);
inline bool kmem_cache_charge(void*, gfp_t) { return true; }

[[nodiscard]] void* kmem_cache_alloc_node_noprof(kmem_cache* cache, gfp_t flags, int node);

[[nodiscard]] void* __kmalloc_noprof(size_t size, gfp_t flags);
[[nodiscard]] void* __kmalloc_node_noprof(size_t size, kmem_buckets* b, gfp_t flags, int node);
[[nodiscard]] void* __kmalloc_node_track_caller_noprof(size_t size, kmem_buckets* b, gfp_t flags, int node,
							unsigned long caller);
[[nodiscard]] void* __kmalloc_cache_noprof(kmem_cache* cache, gfp_t flags, size_t size);
[[nodiscard]] void* __kmalloc_cache_node_noprof(kmem_cache* cache, gfp_t flags, int node, size_t size);
[[nodiscard]] void* __kmalloc_large_noprof(size_t size, gfp_t flags);
[[nodiscard]] void* __kmalloc_large_node_noprof(size_t size, gfp_t flags, int node);
[[nodiscard]] void* krealloc_noprof(const void* ptr, size_t new_size, gfp_t flags);
void kfree_sensitive(const void* ptr);
size_t kmalloc_size_roundup(size_t size);

// A private copy of the normal sized caches (never merged).
[[nodiscard]] kmem_buckets* kmem_buckets_create(const char* name, slab_flags_t flags, unsigned int user_offset,
						 unsigned int usersize, void (*ctor)(void*));

// Describes a slab object on the current log line; false when `object` is
// not one.
bool kmem_dump_obj(const void* object);

// Start-up: the allocator's own caches and the sized caches; then the late
// step (flush work queue).
void kmem_cache_init();
void kmem_cache_init_late();

} // namespace tarvo
