// The slab allocator's front end: creating, merging and destroying named
// caches, the sized allocations (kmalloc) and their helpers.
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/mmzone.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/string.h>
#include <tarvo/vmstat.h>

#include <tarvo/sprintf.h>

#include "slab.h"

// Image bounds of read-only data (weak: host builds have none).
extern "C" const char __start_rodata[] __attribute__((weak));
extern "C" const char __end_rodata[] __attribute__((weak));

namespace tarvo {


kmem_cache* kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_INDEXES];
DEFINE_SPINLOCK(slab_list_lock);
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_cache_list);
kmem_cache* kmem_cache_cache;
bool slab_merge_disabled;

namespace {

kmem_cache* bucket_set_cache;

// Size index of requests of 1..192 bytes, at (size - 1) / 8.
constexpr u8 kmalloc_index_table[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

struct kmalloc_name {
	const char* name[NR_KMALLOC_TYPES];
	unsigned int size;
};

constexpr kmalloc_name kmalloc_names[KMALLOC_INDEXES] = {
	{{nullptr, nullptr, nullptr}, 0},
	{{"kmalloc-96", "kmalloc-rcl-96", "dma-kmalloc-96"}, 96},
	{{"kmalloc-192", "kmalloc-rcl-192", "dma-kmalloc-192"}, 192},
	{{"kmalloc-8", "kmalloc-rcl-8", "dma-kmalloc-8"}, 8},
	{{"kmalloc-16", "kmalloc-rcl-16", "dma-kmalloc-16"}, 16},
	{{"kmalloc-32", "kmalloc-rcl-32", "dma-kmalloc-32"}, 32},
	{{"kmalloc-64", "kmalloc-rcl-64", "dma-kmalloc-64"}, 64},
	{{"kmalloc-128", "kmalloc-rcl-128", "dma-kmalloc-128"}, 128},
	{{"kmalloc-256", "kmalloc-rcl-256", "dma-kmalloc-256"}, 256},
	{{"kmalloc-512", "kmalloc-rcl-512", "dma-kmalloc-512"}, 512},
	{{"kmalloc-1k", "kmalloc-rcl-1k", "dma-kmalloc-1k"}, 1024},
	{{"kmalloc-2k", "kmalloc-rcl-2k", "dma-kmalloc-2k"}, 2048},
	{{"kmalloc-4k", "kmalloc-rcl-4k", "dma-kmalloc-4k"}, 4096},
	{{"kmalloc-8k", "kmalloc-rcl-8k", "dma-kmalloc-8k"}, 8192},
};

constexpr slab_flags_t slab_create_mask = SLAB_KMALLOC | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 |
					  SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE | SLAB_NO_MERGE |
					  SLAB_NO_USER_FLAGS | SLAB_RECLAIM_ACCOUNT;
constexpr slab_flags_t slab_never_merge_flags = SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE |
						SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE | SLAB_NO_MERGE;
constexpr slab_flags_t slab_merge_same = SLAB_RECLAIM_ACCOUNT | SLAB_CACHE_DMA | SLAB_CACHE_DMA32;

// Most requests name neither zone nor reclaimability: one test for them.
__always_inline unsigned int kmalloc_type(gfp_t flags)
{
	if (__builtin_expect(!(flags & (GFP_DMA | __GFP_RECLAIMABLE)), 1))
		return KMALLOC_NORMAL;
	return (flags & GFP_DMA) ? KMALLOC_DMA : KMALLOC_RECLAIM;
}

unsigned int large_order(size_t size)
{
	unsigned int order = 0;
	while ((page_bytes << order) < size)
		order++;
	return order;
}

bool name_is_constant(const char* name)
{
	return __start_rodata && name >= __start_rodata && name < __end_rodata;
}

const char* copy_name(const char* name)
{
	if (name_is_constant(name))
		return name;
	size_t len = strlen(name) + 1;
	char* copy = static_cast<char*>(kmalloc(len, GFP_KERNEL));
	if (copy)
		memcpy(copy, name, len);
	return copy;
}

void free_name(const char* name)
{
	if (!name_is_constant(name))
		kfree(name);
}

kmem_cache* find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags, void (*ctor)(void*),
			   unsigned int usersize)
{
	if (slab_merge_disabled || ctor || usersize || (flags & slab_never_merge_flags))
		return nullptr;
	unsigned int size8 = (size + 7) & ~7u;
	unsigned int a = slab_calc_align(flags, align, size8);
	unsigned int want = (size8 + a - 1) & ~(a - 1);
	kmem_cache* s;
	// Oldest first: the list is kept newest first.
	list_for_each_entry_reverse(s, &slab_cache_list, list) {
		if (slab_never_merges(s) || s->size < want)
			continue;
		if ((s->flags & slab_merge_same) != (flags & slab_merge_same))
			continue;
		if (s->size % a || s->size - want >= 8)
			continue;
		return s;
	}
	return nullptr;
}

void large_account(page* p, unsigned int order, long sign)
{
	mod_node_page_state(page_pgdat(p), NR_SLAB_UNRECLAIMABLE_B, sign * static_cast<long>(page_bytes << order));
}

int setup_uint(char* str, unsigned int* out)
{
	unsigned int v;
	if (kstrtouint(str, 0, &v))
		return 1;
	*out = v;
	return 1;
}

int setup_slab_min_objects(char* str) { return setup_uint(str, &slab_min_objects); }

int setup_slab_max_order(char* str)
{
	unsigned int v;
	if (kstrtouint(str, 0, &v))
		return 1;
	slab_max_order = v > MAX_PAGE_ORDER ? MAX_PAGE_ORDER : v;
	if (slab_min_order > slab_max_order)
		slab_min_order = slab_max_order;
	return 1;
}

int setup_slab_min_order(char* str)
{
	unsigned int v;
	if (kstrtouint(str, 0, &v))
		return 1;
	slab_min_order = v;
	if (slab_max_order < slab_min_order)
		slab_max_order = slab_min_order;
	return 1;
}

int setup_slab_merge(char*)
{
	slab_merge_disabled = false;
	return 1;
}

int setup_slab_nomerge(char*)
{
	slab_merge_disabled = true;
	return 1;
}

} // namespace

__setup_param("slab_min_objects=", slab_min_objects, setup_slab_min_objects, 0);
__setup_param("slub_min_objects=", slub_min_objects, setup_slab_min_objects, 0);
__setup_param("slab_max_order=", slab_max_order, setup_slab_max_order, 0);
__setup_param("slub_max_order=", slub_max_order, setup_slab_max_order, 0);
__setup_param("slab_min_order=", slab_min_order, setup_slab_min_order, 0);
__setup_param("slub_min_order=", slub_min_order, setup_slab_min_order, 0);
__setup_param("slab_merge", slab_merge, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge, setup_slab_merge, 0);
__setup_param("slab_nomerge", slab_nomerge, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge, setup_slab_nomerge, 0);

unsigned int kmalloc_size_index(size_t size)
{
	if (size <= 192)
		return kmalloc_index_table[(size - 1) / 8];
	return fls_long(size - 1);
}

gfp_t kmalloc_flags_fixup(gfp_t flags)
{
	gfp_t invalid = flags & 0xff000006u;
	gfp_t fixed = flags & 0x00fffff9u;
	if (invalid)
		WARN(true, "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid,
		     fixed, &fixed);
	return fixed;
}

bool slab_never_merges(const kmem_cache* s)
{
	if (slab_merge_disabled || (s->flags & slab_never_merge_flags) || s->ctor || s->usersize)
		return true;
	return s->refcount < 0;
}

void slab_boot_cache_open(kmem_cache* s, const char* name, unsigned int size, slab_flags_t flags,
			  unsigned int user_offset, unsigned int usersize)
{
	unsigned int align = 8;
	if ((flags & SLAB_KMALLOC) && size) {
		align = size & -size;
		if (align < 8)
			align = 8;
	}
	cache_create_args args{};
	args.align = slab_calc_align(flags, align, size);
	args.user_offset = user_offset;
	args.usersize = usersize;
	int err = slab_cache_open(s, name, size, &args, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

namespace {

// Merges the request into an existing cache, adding the name as an alias;
// NULL when none fits (or the alias cannot be made).
kmem_cache* merge_into_existing(const char* name, unsigned int object_size, const cache_create_args* args,
				slab_flags_t flags)
{
	kmem_cache* s;
	{
		SpinGuard g(slab_list_lock);
		s = find_mergeable(object_size, args->align, flags, args->ctor, args->usersize);
	}
	if (!s || slab_alias_link(s, name))
		return nullptr;
	SpinGuard g(slab_list_lock);
	s->refcount++;
	if (s->object_size < object_size)
		s->object_size = object_size;
	unsigned int size8 = (object_size + 7) & ~7u;
	if (s->meta_offset < size8)
		s->meta_offset = size8;
	return s;
}

int create_cache(const char* name, unsigned int object_size, cache_create_args* args, slab_flags_t flags,
		 kmem_cache** out)
{
	if (flags & ~((1u << 15) - 1))
		return -EINVAL;
	flags &= slab_create_mask;
	if ((args->usersize && (args->usersize > object_size || args->user_offset > object_size - args->usersize)) ||
	    (!args->usersize && args->user_offset)) {
		WARN_ON_ONCE(true);
		args->user_offset = args->usersize = 0;
	}
	MutexGuard m(slab_mutex);
	*out = merge_into_existing(name, object_size, args, flags);
	if (*out)
		return 0;
	const char* cache_name = copy_name(name);
	if (!cache_name)
		return -ENOMEM;
	cache_create_args a = *args;
	a.align = slab_calc_align(flags, args->align, object_size);
	int err = -EINVAL;
	kmem_cache* s = nullptr;
	if (a.free_offset_given &&
	    (a.free_offset >= object_size || (a.free_offset & 7) || !(flags & SLAB_TYPESAFE_BY_RCU)))
		goto fail;
	err = -ENOMEM;
	s = static_cast<kmem_cache*>(kmem_cache_alloc_noprof(kmem_cache_cache, GFP_KERNEL | __GFP_ZERO));
	if (!s)
		goto fail;
	err = slab_cache_open(s, cache_name, object_size, &a, flags);
	if (err) {
		kmem_cache_free(kmem_cache_cache, s);
		goto fail;
	}
	s->refcount = 1;
	if (slab_boot_state == slab_full) {
		err = slab_dir_add(s);
		if (err) {
			slab_release(s);
			kmem_cache_free(kmem_cache_cache, s);
			goto fail;
		}
	}
	{
		SpinGuard g(slab_list_lock);
		list_add(&s->list, &slab_cache_list);
	}
	*out = s;
	return 0;
fail:
	free_name(cache_name);
	return err;
}

} // namespace

kmem_cache* __kmem_cache_create_args(const char* name, unsigned int object_size, cache_create_args* args,
				     slab_flags_t flags)
{
	kmem_cache* s;
	int err = create_cache(name, object_size, args, flags, &s);
	if (!err)
		return s;
	if (flags & SLAB_PANIC)
		panic("%s: Failed to create slab '%s'. Error %d\n", "__kmem_cache_create_args", name, err);
	WARN(true, "%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
	return nullptr;
}

kmem_cache* kmem_cache_create(const char* name, unsigned int size, unsigned int align, slab_flags_t flags,
			      void (*ctor)(void* object))
{
	cache_create_args args{};
	args.align = align;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}

void slab_cache_free(kmem_cache* s)
{
	const char* name = s->name;
	slab_release(s);
	free_name(name);
	kmem_cache_free(kmem_cache_cache, s);
}

void kmem_cache_destroy(kmem_cache* s)
{
	if (!s)
		return;
	// No deferred frees (batched kfree_rcu() ones or callbacks) may still
	// target this cache.
	kvfree_rcu_barrier();
	rcu_barrier();
	MutexGuard m(slab_mutex);
	{
		SpinGuard g(slab_list_lock);
		if (--s->refcount > 0)
			return;
	}
	bool busy = slab_shutdown(s);
	if (busy)
		WARN(true, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy", s->name,
		     __builtin_return_address(0));
	bool shown = slab_dir_shown(s);
	if (shown)
		slab_dir_unlink(s);
	{
		SpinGuard g(slab_list_lock);
		list_del(&s->list);
	}
	if (busy)
		return;
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		rcu_barrier();
	if (shown)
		slab_dir_release(s); // its release frees the cache
	else
		slab_cache_free(s);
}

// ---- sized allocations -------------------------------------------------------

void* __kmalloc_large_node_noprof(size_t size, gfp_t flags, int node)
{
	if (flags & 0xff000006u)
		flags = kmalloc_flags_fixup(flags);
	unsigned int order = large_order(size);
	if (order > MAX_PAGE_ORDER)
		return nullptr;
	page* p = __alloc_pages_noprof(flags | __GFP_COMP, order, node, nullptr);
	if (!p)
		return nullptr;
	large_account(p, order, 1);
	return page_address(p);
}

void* __kmalloc_large_noprof(size_t size, gfp_t flags) { return __kmalloc_large_node_noprof(size, flags, NUMA_NO_NODE); }

__always_inline void* kmalloc_node(size_t size, kmem_buckets* b, gfp_t flags, int node)
{
	if (__builtin_expect(size > KMALLOC_MAX_CACHE_SIZE, 0))
		return __kmalloc_large_node_noprof(size, flags, node);
	if (__builtin_expect(!size, 0))
		return ZERO_SIZE_PTR;
	unsigned int index = kmalloc_size_index(size);
	kmem_cache* const* row = b ? *b : kmalloc_caches[kmalloc_type(flags)];
	kmem_cache* s = row[index];
	if (__builtin_expect(!s, 0))
		return nullptr;
	return slab_alloc_node(s, flags, node);
}

void* __kmalloc_noprof(size_t size, gfp_t flags) { return kmalloc_node(size, nullptr, flags, NUMA_NO_NODE); }
void* kmalloc(size_t size, gfp_t flags) { return kmalloc_node(size, nullptr, flags, NUMA_NO_NODE); }

void* __kmalloc_node_noprof(size_t size, kmem_buckets* b, gfp_t flags, int node)
{
	return kmalloc_node(size, b, flags, node);
}

void* __kmalloc_node_track_caller_noprof(size_t size, kmem_buckets* b, gfp_t flags, int node, unsigned long)
{
	return kmalloc_node(size, b, flags, node);
}

void* __kmalloc_cache_noprof(kmem_cache* s, gfp_t flags, size_t)
{
	return s ? slab_alloc_node(s, flags, NUMA_NO_NODE) : nullptr;
}

void* __kmalloc_cache_node_noprof(kmem_cache* s, gfp_t flags, int node, size_t)
{
	return s ? slab_alloc_node(s, flags, node) : nullptr;
}

void kfree_large_page(page* p, const void* object)
{
	folio* f = page_folio(p);
	unsigned int order = folio_order(f);
	if (order == 0) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON_ONCE(true);
			pr_warn("object pointer: 0x%p\n", object);
		}
	}
	large_account(p, order, -1);
	folio_put(f);
}

void kfree(const void* object)
{
	if (zero_or_null_ptr(object))
		return;
	kmem_cache* s;
	slab* sl = object_slab(object, &s);
	if (__builtin_expect(sl != nullptr, 1)) {
		slab_free(s, sl, const_cast<void*>(object));
		return;
	}
	kfree_large_page(virt_to_head_page(object), object);
}

size_t ksize(const void* object)
{
	if (zero_or_null_ptr(object))
		return 0;
	page* p = virt_to_head_page(object);
	if (PageSlab(p)) {
		kmem_cache* s = page_slab(p)->slab_owner;
		if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER))
			return s->meta_offset;
		return s->size;
	}
	folio* f = page_folio(p);
	size_t bytes = page_bytes << folio_order(f);
	if (WARN_ON_ONCE(bytes <= KMALLOC_MAX_CACHE_SIZE || page_address(p) != object))
		return 0;
	return bytes;
}

void* krealloc_noprof(const void* ptr, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(ptr);
		return ZERO_SIZE_PTR;
	}
	size_t ks = ksize(ptr);
	if (ks >= new_size) {
		if (init_on_alloc || (flags & __GFP_ZERO))
			memset(static_cast<char*>(const_cast<void*>(ptr)) + new_size, 0, ks - new_size);
		return const_cast<void*>(ptr);
	}
	void* p = __kmalloc_node_track_caller_noprof(new_size, nullptr, flags, NUMA_NO_NODE, 0);
	if (!p)
		return nullptr;
	if (ks)
		memcpy(p, ptr, ks);
	kfree(ptr);
	return p;
}

void* krealloc(const void* ptr, size_t new_size, gfp_t flags) { return krealloc_noprof(ptr, new_size, flags); }

void kfree_sensitive(const void* ptr)
{
	size_t n = ksize(ptr);
	if (n) {
		memset(const_cast<void*>(ptr), 0, n);
		asm volatile("" : : "r"(ptr) : "memory"); // keep the clear
	}
	kfree(ptr);
}

size_t kmalloc_size_roundup(size_t size)
{
	if (!size)
		return 0;
	if (size <= KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_names[kmalloc_size_index(size)].size;
	if (size <= KMALLOC_MAX_SIZE)
		return page_bytes << large_order(size);
	return size;
}

kmem_buckets* kmem_buckets_create(const char* name, slab_flags_t flags, unsigned int user_offset,
				  unsigned int usersize, void (*ctor)(void*))
{
	if (WARN_ON_ONCE(!bucket_set_cache))
		return nullptr;
	auto* b = static_cast<kmem_buckets*>(kmem_cache_alloc_noprof(bucket_set_cache, GFP_KERNEL | __GFP_ZERO));
	if (WARN_ON_ONCE(!b))
		return nullptr;
	flags |= SLAB_NO_MERGE;
	bool created[KMALLOC_INDEXES] = {};
	for (unsigned int idx = 0; idx < KMALLOC_INDEXES; idx++) {
		kmem_cache* normal = kmalloc_caches[KMALLOC_NORMAL][idx];
		if (!normal || !normal->object_size)
			continue;
		const char* dash = strchr(normal->name, '-');
		if (WARN_ON_ONCE(!dash))
			goto fail;
		unsigned int size = normal->object_size;
		unsigned int target = kmalloc_size_index(size);
		if ((*b)[target]) {
			(*b)[idx] = (*b)[target];
			continue;
		}
		char full[64];
		snprintf(full, sizeof(full), "%s-%s", name, dash + 1);
		cache_create_args args{};
		if (user_offset < size) {
			args.user_offset = user_offset;
			args.usersize = size - user_offset < usersize ? size - user_offset : usersize;
		}
		args.ctor = ctor;
		kmem_cache* s = __kmem_cache_create_args(full, size, &args, flags);
		if (WARN_ON_ONCE(!s))
			goto fail;
		(*b)[target] = s;
		created[target] = true;
		(*b)[idx] = s;
	}
	return b;
fail:
	for (unsigned int idx = 0; idx < KMALLOC_INDEXES; idx++)
		if (created[idx])
			kmem_cache_destroy((*b)[idx]);
	kmem_cache_free(bucket_set_cache, b);
	return nullptr;
}

bool kmem_dump_obj(const void* object)
{
	unsigned long addr = reinterpret_cast<unsigned long>(object);
	if (addr < PAGE_SIZE || addr < page_offset_base)
		return false;
	unsigned long pfn = virt_to_phys(object) >> PAGE_SHIFT;
	if (!frame_has_map(pfn))
		return false;
	slab* sl = virt_to_slab(object);
	if (!sl)
		return false;
	slab_object_record rec;
	slab_object_info(&rec, object, sl);
	if (rec.cache && rec.cache->name)
		pr_cont(" slab%s %s", "", rec.cache->name);
	else
		pr_cont(" slab%s", "");
	pr_cont(" start %px", rec.start);
	pr_cont(" pointer offset %lu", static_cast<unsigned long>(static_cast<const char*>(object) -
								  static_cast<const char*>(rec.start)));
	if (rec.cache && rec.cache->object_size)
		pr_cont(" size %u", rec.cache->object_size);
	pr_cont("\n");
	return true;
}

// ---- start-up ----------------------------------------------------------------

namespace {

void create_kmalloc_caches()
{
	constexpr slab_flags_t type_flag[NR_KMALLOC_TYPES] = {0, SLAB_RECLAIM_ACCOUNT, SLAB_CACHE_DMA};
	constexpr unsigned int order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
	for (unsigned int type = 0; type < NR_KMALLOC_TYPES; type++) {
		for (unsigned int idx : order) {
			if (kmalloc_caches[type][idx])
				continue;
			const kmalloc_name& n = kmalloc_names[idx];
			auto* s = static_cast<kmem_cache*>(
				kmem_cache_alloc_noprof(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO));
			if (!s)
				panic("Out of memory when creating slab %s\n", n.name[type]);
			slab_boot_cache_open(s, n.name[type], n.size, SLAB_KMALLOC | type_flag[type], 0, n.size);
			list_add(&s->list, &slab_cache_list);
			s->refcount = 1;
			kmalloc_caches[type][idx] = s;
		}
	}
	slab_boot_state = slab_up;
	bucket_set_cache = kmem_cache_create("kmalloc_buckets", sizeof(kmem_buckets), 0, SLAB_NO_MERGE, nullptr);
}

} // namespace

int slab_cpu_dead(unsigned int cpu)
{
	MutexGuard m(slab_mutex);
	kmem_cache* s;
	list_for_each_entry(s, &slab_cache_list, list) slab_cpu_flush_one(s, cpu);
	return 0;
}

void kmem_cache_init()
{
	slab_bootstrap();
	create_kmalloc_caches();
	// Start-up runs alone: the list is walked without its lock because
	// building the arrays allocates.
	kmem_cache* s;
	list_for_each_entry(s, &slab_cache_list, list) slab_build_random_order(s);
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", 64, slab_min_order,
		slab_max_order, slab_min_objects, nr_cpu_ids, 1u);
	(void)__cpuhp_setup_state(CPUHP_SLUB_DEAD, "slub:dead", false, nullptr, slab_cpu_dead);
}

} // namespace tarvo
