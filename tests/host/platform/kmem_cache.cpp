// Object caches for host tests, over kmalloc so that failure injection and
// leak counting apply to tree nodes too. Each object is over-allocated and
// aligned by hand; the raw block's address sits just before the object.
#include <cstdint>
#include <cstring>

#include <tarvo/kmem_cache.h>
#include <tarvo/slab.h>

namespace tarvo {

struct kmem_cache {
	const char* name;
	unsigned int size;
	unsigned int align;
	void (*ctor)(void* object);
};

kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align, slab_flags_t flags,
			      void (*ctor)(void* object))
{
	auto* cache = static_cast<kmem_cache*>(kzalloc(sizeof(kmem_cache), GFP_KERNEL));
	if (!cache)
		return nullptr;
	*cache = kmem_cache{name, size, align < alignof(void*) ? unsigned(alignof(void*)) : align, ctor};
	return cache;
}

void* kmem_cache_alloc_noprof(kmem_cache* cache, gfp_t flags)
{
	size_t slack = cache->align + sizeof(void*);
	auto* raw = static_cast<char*>(kmalloc(cache->size + slack, flags & ~__GFP_ZERO));
	if (!raw)
		return nullptr;
	uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + cache->align - 1) & ~uintptr_t(cache->align - 1);
	void* object = reinterpret_cast<void*>(at);
	reinterpret_cast<void**>(object)[-1] = raw;
	if (flags & __GFP_ZERO)
		std::memset(object, 0, cache->size);
	else if (cache->ctor)
		cache->ctor(object);
	else
		std::memset(object, 0x6b, cache->size); // uninitialised: make misuse show
	return object;
}

void* kmem_cache_alloc_lru_noprof(kmem_cache* cache, list_lru* lru, gfp_t flags)
{
	return kmem_cache_alloc_noprof(cache, flags);
}

int kmem_cache_alloc_bulk_noprof(kmem_cache* cache, gfp_t flags, size_t count, void** objects)
{
	for (size_t i = 0; i < count; i++) {
		objects[i] = kmem_cache_alloc_noprof(cache, flags);
		if (!objects[i]) {
			kmem_cache_free_bulk(cache, i, objects);
			return 0;
		}
	}
	return static_cast<int>(count);
}

void kmem_cache_free(kmem_cache* cache, void* object)
{
	if (object)
		kfree(reinterpret_cast<void**>(object)[-1]);
}

void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** objects)
{
	for (size_t i = 0; i < count; i++)
		kmem_cache_free(cache, objects[i]);
}

} // namespace tarvo
