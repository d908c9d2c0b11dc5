// Internal records of the slab allocator, shared by its front end
// (slab_common.cpp) and the cache mechanics (slub.cpp).
#pragma once

#include <tarvo/gfp.h>
#include <tarvo/list.h>
#include <tarvo/page.h>
#include <tarvo/percpu.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>

namespace tarvo {

// One CPU's view of one cache. (cpu_freelist, cpu_tid) change together
// through one 16-byte compare-and-exchange; only the owning CPU writes the
// record, the slow paths with interrupts off.
struct alignas(16) slab_cpu_state {
	void* cpu_freelist;
	// Transaction id: always congruent to the CPU number modulo
	// slab_tid_step, so ids of different CPUs never meet.
	unsigned long cpu_tid;
	struct slab* active_slab; // frozen
	struct slab* cpu_partial_list; // unfrozen slabs, chained by next_partial
};

// Step between transaction ids of one CPU: a power of two at least the
// number of possible CPU ids.
constexpr unsigned long slab_tid_step = NR_CPUS;

struct kmem_cache_node {
	spinlock_t partial_lock; // taken with interrupts off; innermost slab lock
	unsigned long partial_slabs; // partial_lock
	list_links partial_list; // partial_lock
};

// Reciprocal of the slot size: a / size without a division, for a < 2^32.
struct slab_reciprocal {
	u32 m;
	u8 sh1, sh2;
};

// Page order in the high 16 bits, objects per slab in the low 16.
inline unsigned int layout_order(u32 oo) { return oo >> 16; }
inline unsigned int layout_objects(u32 oo) { return oo & 0xffff; }

constexpr unsigned int MAX_SLAB_NODES = 1;
constexpr unsigned long page_bytes = PAGE_SIZE;

struct kmem_cache {
	slab_cpu_state __percpu* cpu_state;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size; // slot stride
	unsigned int object_size;
	slab_reciprocal size_reciprocal;
	unsigned int free_offset;
	unsigned int cpu_partial; // objects, as configured
	unsigned int cpu_partial_limit; // slabs, as enforced
	u32 layout;
	u32 min_layout;
	gfp_t page_gfp;
	int refcount; // slab_list_lock; -1: boot cache
	void (*ctor)(void* object);
	unsigned int meta_offset;
	unsigned int align;
	const char* name;
	list_links list; // slab_list_lock
	unsigned long free_ptr_key;
	unsigned int* random_order;
	unsigned int user_offset;
	unsigned int usersize;
	kmem_cache_node* node[MAX_SLAB_NODES];
};

// The slab's view of its head page descriptor: flags, page_type and
// _refcount stay where the page allocator keeps them.
struct slab {
	unsigned long flags; // PG_locked: fallback pair lock; PG_active: reserve slab;
			     // PG_workingset: on the node list (partial_lock)
	kmem_cache* slab_owner;
	union {
		list_links partial_link; // node list (partial_lock)
		struct {
			slab* next_partial; // CPU partial list
			u32 chain_count; // slabs from here to the end (head only)
			u32 chain_pad;
		};
	};
	// Changed together through slab_pair_update.
	alignas(16) void* freelist;
	unsigned long counters;
	u32 page_type;
	s32 refcount;
	unsigned long reserved_word;
};
static_assert(sizeof(slab) == sizeof(page));
static_assert(__builtin_offsetof(slab, slab_owner) == 8 && __builtin_offsetof(slab, freelist) == 32);
static_assert(__builtin_offsetof(slab, counters) == 40 && __builtin_offsetof(slab, page_type) == 48);

// counters: in_use bits 0-15, objects bits 16-30, frozen bit 31.
inline unsigned int counters_in_use(unsigned long c) { return c & 0xffff; }
inline unsigned int counters_objects(unsigned long c) { return (c >> 16) & 0x7fff; }
inline bool counters_frozen(unsigned long c) { return (c >> 31) & 1; }
inline unsigned long make_counters(unsigned int in_use, unsigned int objects, bool frozen)
{
	return in_use | (static_cast<unsigned long>(objects) << 16) | (static_cast<unsigned long>(frozen) << 31);
}

inline page* slab_page(const slab* s) { return reinterpret_cast<page*>(const_cast<slab*>(s)); }
inline slab* page_slab(const page* p) { return reinterpret_cast<slab*>(const_cast<page*>(p)); }
inline void* slab_address(const slab* s) { return page_address(slab_page(s)); }
inline unsigned int slab_order(const slab* s) { return compound_order(slab_page(s)); }
inline slab* virt_to_slab(const void* addr)
{
	page* p = virt_to_head_page(addr);
	return PageSlab(p) ? page_slab(p) : nullptr;
}

enum slab_state { slab_down, slab_partial, slab_up, slab_full };
extern slab_state slab_boot_state;

extern spinlock_t slab_list_lock; // stands in for the list mutex: guards slab_cache_list, refcounts
extern list_links slab_cache_list;
extern kmem_cache* kmem_cache_cache; // "kmem_cache": the cache records
extern unsigned int slab_min_objects, slab_min_order, slab_max_order;
extern bool slab_merge_disabled;

// Cache mechanics (slub.cpp).
[[nodiscard]] int slab_cache_open(kmem_cache* s, const char* name, unsigned int size, const cache_create_args* args,
				  slab_flags_t flags);
[[nodiscard]] int slab_shutdown(kmem_cache* s);
void slab_release(kmem_cache* s);
bool slab_is_empty(kmem_cache* s);
void slab_cpus_flush(kmem_cache* s);
void slab_build_random_order(kmem_cache* s);
void* slab_alloc_node(kmem_cache* s, gfp_t gfp, int node);
void slab_free(kmem_cache* s, slab* sl, void* object);
unsigned int slab_calc_align(slab_flags_t flags, unsigned int align, unsigned int size);
void slab_bootstrap();

struct slab_object_record {
	kmem_cache* cache;
	slab* sl;
	void* start;
};
void slab_object_info(slab_object_record* rec, const void* object, slab* sl);
// Returns when [ptr, ptr + n) lies in the object's user-copy window; reports
// and stops otherwise.
void slab_usercopy_check(const void* ptr, unsigned long n, slab* sl, bool to_user);

// Front end (slab_common.cpp).
gfp_t kmalloc_flags_fixup(gfp_t flags);
void slab_boot_cache_open(kmem_cache* s, const char* name, unsigned int size, slab_flags_t flags,
			  unsigned int user_offset, unsigned int usersize);
bool slab_never_merges(const kmem_cache* s);
inline bool slab_ready() { return slab_boot_state > slab_partial; }
unsigned int kmalloc_size_index(size_t size);

} // namespace tarvo
