// Internal records of the slab allocator, shared by its front end
// (slab_common.cpp) and the cache mechanics (slub.cpp).
#pragma once

#include <tarvo/bug.h>
#include <tarvo/gfp.h>
#include <tarvo/kobject.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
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
	unsigned long partial_slabs __guarded_by(partial_lock);
	list_links partial_list __guarded_by(partial_lock);
};

// The count read without the lock: a hint (is there anything, is the node
// over its minimum) that the locked code then decides on.
inline unsigned long node_partial_hint(const kmem_cache_node* n) __no_thread_safety_analysis
{
	return READ_ONCE(n->partial_slabs);
}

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
	// The cache's directory under /sys/kernel/slab; its release frees the
	// cache. Never initialised while the cache has no directory.
	kobject sysfs_obj;
	struct slab_alias* aliases; // names merged into the cache (slab_mutex)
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

// The slab that holds `object`, with its owner in *owner; NULL when the
// object's page is no slab. A tail page keeps its head's address (bit 0
// set) in the word where a slab's head page keeps its owner, so for an
// object in its slab's first page the load that tells head from tail also
// names the cache: a free reaches the cache one dependent load sooner.
static_assert(__builtin_offsetof(page, compound_head) == __builtin_offsetof(slab, slab_owner));
__always_inline slab* object_slab(const void* object, kmem_cache** owner)
{
	page* p = virt_to_page(object);
	unsigned long word = READ_ONCE(p->compound_head);
	if (__builtin_expect(word & 1, 0))
		p = compound_head(p);
	if (!PageSlab(p))
		return nullptr;
	slab* sl = page_slab(p);
	*owner = (word & 1) ? sl->slab_owner : reinterpret_cast<kmem_cache*>(word);
	return sl;
}

enum slab_state { slab_down, slab_partial, slab_up, slab_full };
extern slab_state slab_boot_state;

extern spinlock_t slab_list_lock; // guards slab_cache_list and refcounts for walkers that cannot sleep
// Serialises creation, merging and destruction with each other and with
// the caches' sysfs view; taken before slab_list_lock.
extern mutex slab_mutex;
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
// Takes the active slab and the partial list off one CPU's record, with
// interrupts off: safe against that CPU's fast paths only when run on it (or
// while it runs none).
void slab_cpu_flush_one(kmem_cache* s, unsigned int cpu);
// A dead CPU's active slab and partial list of every cache go back to
// their nodes (hot-plug "slub:dead").
int slab_cpu_dead(unsigned int cpu);
// Every CPU's records back to the node (slab_percpu.h's seam: each online
// CPU flushes its own in the image).
void slab_cpus_flush(kmem_cache* s);
void slab_build_random_order(kmem_cache* s);
// Sets the configured CPU partial objects and the enforced slab count.
void slab_set_cpu_partial(kmem_cache* s, unsigned int objects);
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
// Frees a destroyed cache's record, name and per-CPU and node records.
void slab_cache_free(kmem_cache* s);

// The caches' sysfs view (slab_sysfs.cpp); all under slab_mutex.
// A name merged into a cache, shown as a link to the cache's directory.
struct slab_alias {
	slab_alias* next;
	const char* name; // kstrdup'd
};
[[nodiscard]] int slab_dir_add(kmem_cache* s);
[[nodiscard]] int slab_alias_link(kmem_cache* s, const char* name);
// Whether the cache has a directory (else destruction frees it at once).
inline bool slab_dir_shown(const kmem_cache* s) { return s->sysfs_obj.state & KOBJ_INITIALIZED; }
void slab_dir_unlink(kmem_cache* s);
void slab_dir_release(kmem_cache* s);
// The sysfs step of start-up: the "slab" set and every cache made so far.
int slab_sysfs_start();
unsigned int kmalloc_size_index(size_t size);


// ---- the fast paths ------------------------------------------------------------
//
// Inline here so that kmalloc, kfree and the cache operations each carry
// them whole: an object of the active slab costs one this-CPU 16-byte
// compare-and-exchange and no call. Everything else (empty CPU freelist,
// another CPU's slab, zeroing) leaves through one out-of-line call.

// One 16-byte compare-and-exchange. A CPU's own record, which only that
// CPU changes, needs no bus lock: one instruction is atomic against
// interrupts. Shared words (a slab's pair) take the locked form.
template <bool shared>
__always_inline bool cmpxchg16_form(void* ptr, unsigned long old1, unsigned long old2, unsigned long new1,
				    unsigned long new2)
{
	bool ok;
	asm volatile(".if %c[lock]\n\tlock\n\t.endif\n\tcmpxchg16b %1"
		     : "=@ccz"(ok), "+m"(*static_cast<unsigned __int128*>(ptr)), "+a"(old1), "+d"(old2)
		     : "b"(new1), "c"(new2), [lock] "i"(shared ? 1 : 0)
		     : "memory");
	return ok;
}

__always_inline bool cmpxchg16(void* ptr, unsigned long o1, unsigned long o2, unsigned long n1, unsigned long n2)
{
	return cmpxchg16_form<true>(ptr, o1, o2, n1, n2);
}

__always_inline bool this_cpu_cmpxchg16(void* ptr, unsigned long o1, unsigned long o2, unsigned long n1,
					unsigned long n2)
{
	return cmpxchg16_form<false>(ptr, o1, o2, n1, n2);
}

// Free pointers are stored scrambled: next ^ key ^ byte-swapped address of
// the pointer word.
__always_inline unsigned long freeptr_code(const kmem_cache* s, void* next, unsigned long where)
{
	return reinterpret_cast<unsigned long>(next) ^ s->free_ptr_key ^ __builtin_bswap64(where);
}

__always_inline void* get_freepointer(const kmem_cache* s, void* object)
{
	unsigned long where = reinterpret_cast<unsigned long>(object) + s->free_offset;
	unsigned long stored = READ_ONCE(*reinterpret_cast<unsigned long*>(where));
	return reinterpret_cast<void*>(stored ^ s->free_ptr_key ^ __builtin_bswap64(where));
}

__always_inline void set_freepointer(const kmem_cache* s, void* object, void* next)
{
	// An object linked to itself is a double free.
	BUG_ON(object == next);
	unsigned long where = reinterpret_cast<unsigned long>(object) + s->free_offset;
	*reinterpret_cast<unsigned long*>(where) = freeptr_code(s, next, where);
}

// The outcome of one pass of a fast path.
enum class slab_fast : unsigned char { done, slow, raced };

// One pass of the allocation fast path: takes the head of this CPU's
// freelist into *object, or tells that the CPU has no object ready (no
// active slab or an empty freelist: slow) or that the exchange lost to an
// interrupt or a move to another CPU (raced: start again).
__always_inline slab_fast slab_alloc_fast_once(kmem_cache* s, void** object)
{
	// Preemption stays off across the read and the exchange so the
	// exchange hits the record the ids were read from; interrupts on this
	// CPU are caught by the id.
	preempt_disable();
	slab_cpu_state* c = this_cpu_ptr(s->cpu_state);
	unsigned long tid = READ_ONCE(c->cpu_tid);
	barrier();
	void* head = READ_ONCE(c->cpu_freelist);
	slab* sl = READ_ONCE(c->active_slab);
	if (__builtin_expect(!head || !sl, 0)) {
		preempt_enable();
		return slab_fast::slow;
	}
	void* next = get_freepointer(s, head);
	bool ok = this_cpu_cmpxchg16(&c->cpu_freelist, reinterpret_cast<unsigned long>(head), tid,
				     reinterpret_cast<unsigned long>(next), tid + slab_tid_step);
	preempt_enable();
	if (__builtin_expect(!ok, 0))
		return slab_fast::raced;
	// Prefetching never faults: a null next needs no test.
	__builtin_prefetch(static_cast<char*>(next) + s->free_offset);
	*object = head;
	return slab_fast::done;
}

// One pass of the free fast path: pushes the chain head..tail onto this
// CPU's freelist when `sl` is this CPU's active slab (else slow).
__always_inline slab_fast slab_free_fast_once(kmem_cache* s, slab* sl, void* head, void* tail)
{
	preempt_disable();
	slab_cpu_state* c = this_cpu_ptr(s->cpu_state);
	unsigned long tid = READ_ONCE(c->cpu_tid);
	barrier();
	if (__builtin_expect(READ_ONCE(c->active_slab) != sl, 0)) {
		preempt_enable();
		return slab_fast::slow;
	}
	void* fl = READ_ONCE(c->cpu_freelist);
	set_freepointer(s, tail, fl);
	bool ok = this_cpu_cmpxchg16(&c->cpu_freelist, reinterpret_cast<unsigned long>(fl), tid,
				     reinterpret_cast<unsigned long>(head), tid + slab_tid_step);
	preempt_enable();
	return __builtin_expect(ok, 1) ? slab_fast::done : slab_fast::raced;
}

// Out of line, so that the inline passes hold no registers across a call:
// the slow allocation (with the post-allocation rules), the passes after a
// lost exchange (rare), the post-allocation rules alone, a free with the
// free-time zeroing, and the slow free.
void* slab_alloc_node_slow(kmem_cache* s, gfp_t gfp, int node);
void* slab_alloc_node_retry(kmem_cache* s, gfp_t gfp, int node);
void* slab_post_alloc_hooks(kmem_cache* s, void* object, gfp_t gfp);
void slab_free_zeroed(kmem_cache* s, slab* sl, void* object);
void slab_free_slow(kmem_cache* s, slab* sl, void* head, void* tail, unsigned int cnt);
void slab_free_retry(kmem_cache* s, slab* sl, void* head, void* tail, unsigned int cnt);

// Whether an allocation may need more than its free-pointer word left
// alone: one test of the zeroing switches and the request, the cache's own
// rules are checked out of line.
__always_inline bool slab_alloc_hooks_wanted(gfp_t gfp) { return (gfp & __GFP_ZERO) | init_on_alloc | init_on_free; }

__always_inline void* slab_alloc_node(kmem_cache* s, gfp_t gfp, int node)
{
	void* object;
	slab_fast r = slab_alloc_fast_once(s, &object);
	if (__builtin_expect(r == slab_fast::slow, 0))
		return slab_alloc_node_slow(s, gfp, node);
	if (__builtin_expect(r == slab_fast::raced, 0))
		return slab_alloc_node_retry(s, gfp, node);
	if (__builtin_expect(slab_alloc_hooks_wanted(gfp), 0))
		return slab_post_alloc_hooks(s, object, gfp);
	return object;
}

// Frees the chain head..tail (cnt objects of slab `sl`).
__always_inline void slab_free_chain(kmem_cache* s, slab* sl, void* head, void* tail, unsigned int cnt)
{
	slab_fast r = slab_free_fast_once(s, sl, head, tail);
	if (__builtin_expect(r == slab_fast::slow, 0))
		slab_free_slow(s, sl, head, tail, cnt);
	else if (__builtin_expect(r == slab_fast::raced, 0))
		slab_free_retry(s, sl, head, tail, cnt);
}

__always_inline void slab_free(kmem_cache* s, slab* sl, void* object)
{
	if (__builtin_expect(init_on_free, 0))
		return slab_free_zeroed(s, sl, object);
	slab_free_chain(s, sl, object, object, 1);
}

} // namespace tarvo
