// Slab caches: slabs of 2^order pages cut into equal slots, a lock-free
// per-CPU fast path, per-CPU lists of partly used slabs and per-node partial
// lists, with free lists threaded through the free objects (links scrambled).
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/lib_services.h>
#include <tarvo/mmzone.h>
#include <tarvo/prandom.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/start.h>
#include <tarvo/string.h>
#include <tarvo/vmstat.h>

#include "slab.h"
#include "slab_percpu.h"

namespace tarvo {

slab_state slab_boot_state = slab_down;
unsigned int slab_min_objects;
unsigned int slab_min_order;
unsigned int slab_max_order = 3;

namespace {

constexpr unsigned int MAX_OBJS_PER_SLAB = 32767;
constexpr unsigned int slab_cache_line = 64;
constexpr unsigned int SLAB_MAX_PAGE_ORDER = MAX_PAGE_ORDER;

__always_inline bool cache_has_free_zeroing(const kmem_cache* s)
{
	return init_on_free && !s->ctor && !(s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON));
}

__always_inline bool cache_wants_alloc_zeroing(const kmem_cache* s, gfp_t gfp)
{
	if (gfp & __GFP_ZERO)
		return true;
	return init_on_alloc && !s->ctor && !(s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON));
}

unsigned int reciprocal_divide(unsigned int a, slab_reciprocal r)
{
	u32 t = static_cast<u32>((static_cast<u64>(a) * r.m) >> 32);
	return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

slab_reciprocal reciprocal_value(u32 d)
{
	int l = fls(d - 1);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;
	return {static_cast<u32>(m), static_cast<u8>(l > 1 ? 1 : l), static_cast<u8>(l > 1 ? l - 1 : 0)};
}

unsigned long slab_random_long()
{
	u64 hi = get_random_u32();
	u64 lo = get_random_u32();
	return (hi << 32) | lo;
}

unsigned int slab_random_below(unsigned int bound) { return lib_random_below(bound); }

// ---- node partial lists ----------------------------------------------------

kmem_cache_node* get_node(const kmem_cache* s) { return s->node[0]; }

void add_partial(kmem_cache_node* n, slab* sl, bool tail) __requires(n->partial_lock)
{
	n->partial_slabs++;
	if (tail)
		list_add_tail(&sl->partial_link, &n->partial_list);
	else
		list_add(&sl->partial_link, &n->partial_list);
	page_set_flag(slab_page(sl), PG_workingset);
}

void remove_partial(kmem_cache_node* n, slab* sl) __requires(n->partial_lock)
{
	list_del(&sl->partial_link);
	page_clear_flag(slab_page(sl), PG_workingset);
	n->partial_slabs--;
}

bool on_node_list(const slab* sl) { return page_test_flag(slab_page(sl), PG_workingset); }

// ---- the (freelist, counters) pair -----------------------------------------

void slab_bit_lock(slab* sl)
{
	while (__atomic_fetch_or(&sl->flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) & (1UL << PG_locked))
		cpu_relax();
}

void slab_bit_unlock(slab* sl) { __atomic_fetch_and(&sl->flags, ~(1UL << PG_locked), __ATOMIC_RELEASE); }

bool slab_pair_update(const kmem_cache* s, slab* sl, void* old_fl, unsigned long old_c, void* new_fl,
		      unsigned long new_c)
{
	if (s->flags & __CMPXCHG_DOUBLE) {
		if (cmpxchg16(&sl->freelist, reinterpret_cast<unsigned long>(old_fl), old_c,
			      reinterpret_cast<unsigned long>(new_fl), new_c))
			return true;
	} else {
		IrqSaveGuard irq;
		slab_bit_lock(sl);
		bool match = sl->freelist == old_fl && sl->counters == old_c;
		if (match) {
			sl->freelist = new_fl;
			sl->counters = new_c;
		}
		slab_bit_unlock(sl);
		if (match)
			return true;
	}
	cpu_relax();
	return false;
}

// Takes the whole free list of a slab and freezes it for this CPU; NULL
// when the slab is full (then it stays unfrozen).
void* slab_take_freelist(const kmem_cache* s, slab* sl)
{
	for (;;) {
		void* fl = READ_ONCE(sl->freelist);
		unsigned long c = READ_ONCE(sl->counters);
		unsigned long nc = make_counters(counters_objects(c), counters_objects(c), fl != nullptr);
		if (slab_pair_update(s, sl, fl, c, nullptr, nc))
			return fl;
	}
}

// ---- page-level slab life ----------------------------------------------------

// Whether a request may keep using slabs built from the emergency reserves.
bool may_use_reserves(gfp_t gfp) { return (gfp & __GFP_MEMALLOC) && !(gfp & __GFP_NOMEMALLOC); }

bool slab_is_reserve(const slab* sl) { return page_test_flag(slab_page(sl), PG_active); }

void account_slab(const kmem_cache* s, unsigned int order, long sign)
{
	long bytes = static_cast<long>(page_bytes << order) * sign;
	mod_node_page_state(NODE_DATA(0), (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B,
			    bytes);
}

void slab_release_pages(kmem_cache* s, slab* sl)
{
	page* p = slab_page(sl);
	unsigned int order = slab_order(sl);
	page_clear_flag(p, PG_active);
	page_clear_flag(p, PG_workingset);
	sl->slab_owner = nullptr;
	sl->partial_link = {nullptr, nullptr};
	sl->freelist = nullptr;
	sl->counters = 0;
	page_clear_type(p);
	account_slab(s, order, -1);
	__free_pages(p, order);
}

struct slab_rcu_free {
	rcu_head head;
	kmem_cache* cache;
};

void discard_slab(kmem_cache* s, slab* sl);

void rcu_free_slab(rcu_head* head)
{
	auto* rec = reinterpret_cast<slab_rcu_free*>(head);
	kmem_cache* s = rec->cache;
	// The record lives in the slab's own memory: read it before freeing.
	slab* sl = virt_to_slab(rec);
	slab_release_pages(s, sl);
}

void discard_slab(kmem_cache* s, slab* sl)
{
	if (s->flags & SLAB_TYPESAFE_BY_RCU) {
		// The slab is empty: its first slot can carry the callback.
		auto* rec = static_cast<slab_rcu_free*>(slab_address(sl));
		rec->cache = s;
		call_rcu(&rec->head, rcu_free_slab);
		return;
	}
	slab_release_pages(s, sl);
}

void link_free_objects(kmem_cache* s, slab* sl, unsigned int objects)
{
	char* base = static_cast<char*>(slab_address(sl));
	void* first = nullptr;
	void* prev = nullptr;
	auto add = [&](void* obj) {
		if (s->ctor)
			s->ctor(obj);
		if (prev)
			set_freepointer(s, prev, obj);
		else
			first = obj;
		prev = obj;
	};
	unsigned int n = layout_objects(s->layout);
	if (s->random_order && objects >= 2) {
		unsigned int pos = slab_random_below(n);
		unsigned long limit = static_cast<unsigned long>(objects) * s->size;
		for (unsigned int i = 0; i < n; i++) {
			unsigned int off = s->random_order[(pos + i) % n];
			if (off < limit)
				add(base + off);
		}
	} else {
		for (unsigned int i = 0; i < objects; i++)
			add(base + static_cast<unsigned long>(i) * s->size);
	}
	if (prev)
		set_freepointer(s, prev, nullptr);
	sl->freelist = first;
}

constexpr gfp_t slab_page_gfp_keep = __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_RECLAIM | __GFP_NOWARN |
				     __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
				     __GFP_NOMEMALLOC | __GFP_HARDWALL | __GFP_THISNODE;

slab* slab_page_new(kmem_cache* s, gfp_t gfp, int node)
{
	if (gfp & 0xff000006u)
		gfp = kmalloc_flags_fixup(gfp);
	if (s->ctor && (gfp & __GFP_ZERO))
		WARN_ON_ONCE(true);
	gfp &= slab_page_gfp_keep & allowed_gfp;
	gfp_t flags = gfp | s->page_gfp;

	u32 oo = s->layout;
	gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((first & __GFP_DIRECT_RECLAIM) && layout_order(oo) > layout_order(s->min_layout))
		first = (first | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
	page* p = __alloc_pages_noprof(first, layout_order(oo), node, nullptr);
	if (!p) {
		oo = s->min_layout;
		p = __alloc_pages_noprof(flags, layout_order(oo), node, nullptr);
		if (!p)
			return nullptr;
	}
	slab* sl = page_slab(p);
	bool reserve = p->compound_head == emergency_mark;
	page_set_type(p, PGTY_slab);
	if (reserve)
		page_set_flag(p, PG_active);
	sl->slab_owner = s;
	sl->partial_link = {nullptr, nullptr};
	sl->counters = make_counters(0, layout_objects(oo), false);
	account_slab(s, layout_order(oo), 1);
	link_free_objects(s, sl, layout_objects(oo));
	return sl;
}

// ---- CPU partial lists and deactivation ------------------------------------

void cpu_partial_drain(kmem_cache* s, slab* list)
{
	kmem_cache_node* n = get_node(s);
	slab* discard = nullptr;
	{
		SpinIrqSaveGuard g(n->partial_lock);
		while (list) {
			slab* sl = list;
			list = sl->next_partial;
			if (counters_in_use(READ_ONCE(sl->counters)) == 0 && n->partial_slabs >= s->min_partial) {
				sl->next_partial = discard;
				discard = sl;
			} else {
				add_partial(n, sl, true);
			}
		}
	}
	while (discard) {
		slab* sl = discard;
		discard = sl->next_partial;
		discard_slab(s, sl);
	}
}

void cpu_partial_push(kmem_cache* s, slab* sl, bool drain)
{
	slab* detached = nullptr;
	{
		IrqSaveGuard irq;
		slab_cpu_state* c = this_cpu_ptr(s->cpu_state);
		slab* head = c->cpu_partial_list;
		if (head && drain && head->chain_count >= s->cpu_partial_limit) {
			detached = head;
			head = nullptr;
		}
		sl->chain_count = head ? head->chain_count + 1 : 1;
		sl->next_partial = head;
		c->cpu_partial_list = sl;
	}
	if (detached)
		cpu_partial_drain(s, detached);
}

void slab_unfreeze_to_node(kmem_cache* s, slab* sl, void* cpu_list)
{
	kmem_cache_node* n = get_node(s);
	bool tail = READ_ONCE(sl->freelist) != nullptr;
	unsigned int count = 0;
	void* last = nullptr;
	for (void* o = cpu_list; o; o = get_freepointer(s, o)) {
		count++;
		last = o;
	}
	void* new_fl;
	unsigned long nc;
	for (;;) {
		void* fl = READ_ONCE(sl->freelist);
		unsigned long c = READ_ONCE(sl->counters);
		unsigned int in_use = counters_in_use(c);
		new_fl = fl;
		if (cpu_list) {
			in_use -= count;
			set_freepointer(s, last, fl);
			new_fl = cpu_list;
		}
		nc = make_counters(in_use, counters_objects(c), false);
		if (slab_pair_update(s, sl, fl, c, new_fl, nc))
			break;
	}
	if (counters_in_use(nc) == 0 && node_partial_hint(n) >= s->min_partial) {
		discard_slab(s, sl);
	} else if (new_fl) {
		SpinIrqSaveGuard g(n->partial_lock);
		add_partial(n, sl, tail);
	}
}

// ---- allocation ------------------------------------------------------------

bool slab_suits(const slab* sl, gfp_t gfp) { return !slab_is_reserve(sl) || may_use_reserves(gfp); }

// Takes suitable slabs off the node list: the first is frozen and returned
// with its free list, more go to this CPU's partial list.
slab* get_partial(kmem_cache* s, gfp_t gfp, void** freelist)
{
	kmem_cache_node* n = get_node(s);
	if (!node_partial_hint(n))
		return nullptr;
	slab* found = nullptr;
	unsigned int moved = 0;
	{
		SpinIrqSaveGuard g(n->partial_lock);
		slab* sl;
		slab* tmp;
		list_for_each_entry_safe(sl, tmp, &n->partial_list, partial_link) {
			if (!slab_suits(sl, gfp))
				continue;
			remove_partial(n, sl);
			if (!found) {
				found = sl;
				if (s->cpu_partial_limit == 0)
					break;
				continue;
			}
			cpu_partial_push(s, sl, false);
			if (++moved > s->cpu_partial_limit / 2)
				break;
		}
	}
	if (found)
		*freelist = slab_take_freelist(s, found);
	return found;
}

// Installs `sl` as this CPU's active slab with `freelist`; returns the
// first object. Interrupts are off.
void* load_freelist(kmem_cache* s, slab_cpu_state* c, slab* sl, void* freelist)
{
	c->active_slab = sl;
	c->cpu_freelist = get_freepointer(s, freelist);
	c->cpu_tid += slab_tid_step;
	return freelist;
}

void* slab_alloc_slow(kmem_cache* s, gfp_t gfp, int node)
{
	// Interrupts stay off while this CPU's record is read or changed; they
	// come back on around every call into the node lists or the allocator.
	IrqSaveGuard irq;
	slab_cpu_state* c = this_cpu_ptr(s->cpu_state);
	slab* sl = c->active_slab;
	void* freelist;
	if (sl) {
		if (!slab_suits(sl, gfp)) {
			void* fl = c->cpu_freelist;
			c->active_slab = nullptr;
			c->cpu_freelist = nullptr;
			c->cpu_tid += slab_tid_step;
			irq.restore();
			slab_unfreeze_to_node(s, sl, fl);
			irq.save();
			c = this_cpu_ptr(s->cpu_state);
		} else {
			freelist = c->cpu_freelist;
			if (!freelist)
				freelist = slab_take_freelist(s, sl);
			if (freelist)
				return load_freelist(s, c, sl, freelist);
			// Full: forget it; frees will bring it back through a partial list.
			c->active_slab = nullptr;
			c->cpu_freelist = nullptr;
			c->cpu_tid += slab_tid_step;
		}
	}

	while (c->cpu_partial_list) {
		sl = c->cpu_partial_list;
		c->cpu_partial_list = sl->next_partial;
		if (c->cpu_partial_list)
			c->cpu_partial_list->chain_count = sl->chain_count - 1;
		sl->next_partial = nullptr;
		if (!slab_suits(sl, gfp)) {
			irq.restore();
			cpu_partial_drain(s, sl);
			irq.save();
			c = this_cpu_ptr(s->cpu_state);
			continue;
		}
		freelist = slab_take_freelist(s, sl);
		if (freelist && !c->active_slab)
			return load_freelist(s, c, sl, freelist);
		// Cannot happen while only this CPU takes from its list; keep the
		// slab reachable rather than lose it.
		irq.restore();
		slab_unfreeze_to_node(s, sl, freelist);
		irq.save();
		c = this_cpu_ptr(s->cpu_state);
	}
	irq.restore();

	bool restricted = node != NUMA_NO_NODE && !(gfp & __GFP_THISNODE);
	gfp_t try_gfp = restricted ? ((gfp & ~__GFP_RECLAIM) | __GFP_NOWARN | __GFP_THISNODE) : gfp;
	for (;;) {
		sl = get_partial(s, try_gfp, &freelist);
		if (sl)
			break;
		sl = slab_page_new(s, try_gfp, node);
		if (sl) {
			freelist = sl->freelist;
			sl->freelist = nullptr;
			sl->counters = make_counters(counters_objects(sl->counters), counters_objects(sl->counters), true);
			break;
		}
		if (!restricted)
			return nullptr;
		restricted = false;
		try_gfp = gfp;
	}

	if (!slab_suits(sl, gfp)) {
		// A reserve slab for a request that may not keep it: one object only.
		void* rest = get_freepointer(s, freelist);
		slab_unfreeze_to_node(s, sl, rest);
		return freelist;
	}
	for (;;) {
		irq.save();
		c = this_cpu_ptr(s->cpu_state);
		if (!c->active_slab)
			return load_freelist(s, c, sl, freelist);
		// Another active slab appeared meanwhile (an interrupt allocated).
		slab* old = c->active_slab;
		void* old_fl = c->cpu_freelist;
		c->active_slab = nullptr;
		c->cpu_freelist = nullptr;
		c->cpu_tid += slab_tid_step;
		irq.restore();
		slab_unfreeze_to_node(s, old, old_fl);
	}
}

__always_inline void slab_post_alloc(kmem_cache* s, void* object, gfp_t gfp)
{
	if (cache_has_free_zeroing(s) && s->free_offset < s->meta_offset)
		*reinterpret_cast<unsigned long*>(static_cast<char*>(object) + s->free_offset) = 0;
	if (cache_wants_alloc_zeroing(s, gfp))
		memset(object, 0, s->object_size);
}

// ---- free ------------------------------------------------------------------

void slab_free_zeroing_slow(kmem_cache* s, void* object)
{
	memset(object, 0, s->object_size);
	unsigned int from = s->meta_offset + (s->free_offset >= s->meta_offset ? sizeof(void*) : 0);
	if (from < s->size)
		memset(static_cast<char*>(object) + from, 0, s->size - from);
}

__always_inline void slab_free_zeroing(kmem_cache* s, void* object)
{
	if (__builtin_expect(cache_has_free_zeroing(s), 0))
		slab_free_zeroing_slow(s, object);
}

// A free that would empty a slab on the node list, made under the node
// lock: the empty slab then leaves the list (and is discarded) when the
// node has enough partial slabs. Should the slab change meanwhile so that
// the free no longer empties it, it ends as an ordinary free.
void slab_free_emptying(kmem_cache* s, slab* sl, void* head, void* tail, unsigned int cnt)
{
	kmem_cache_node* n = get_node(s);
	SpinIrqSaveGuard g(n->partial_lock);
	void* prior;
	unsigned long c, nc;
	do {
		prior = READ_ONCE(sl->freelist);
		c = READ_ONCE(sl->counters);
		set_freepointer(s, tail, prior);
		nc = make_counters(counters_in_use(c) - cnt, counters_objects(c), counters_frozen(c));
	} while (!slab_pair_update(s, sl, prior, c, head, nc));
	if (counters_frozen(c) || !prior || counters_in_use(nc) != 0) {
		g.unlock();
		if (!counters_frozen(c) && !prior)
			cpu_partial_push(s, sl, true);
		return;
	}
	if (!on_node_list(sl) || n->partial_slabs < s->min_partial)
		return;
	remove_partial(n, sl);
	g.unlock();
	discard_slab(s, sl);
}

} // namespace

// Takes the active slab and the CPU partial list off one CPU's record and
// gives them back to the node.
void slab_cpu_flush_one(kmem_cache* s, unsigned int cpu)
{
	slab* active;
	void* fl;
	slab* partial;
	{
		IrqSaveGuard irq;
		slab_cpu_state* c = per_cpu_ptr(s->cpu_state, cpu);
		active = c->active_slab;
		fl = c->cpu_freelist;
		partial = c->cpu_partial_list;
		c->active_slab = nullptr;
		c->cpu_freelist = nullptr;
		c->cpu_partial_list = nullptr;
		c->cpu_tid += slab_tid_step;
	}
	if (active)
		slab_unfreeze_to_node(s, active, fl);
	if (partial)
		cpu_partial_drain(s, partial);
}

void slab_free_slow(kmem_cache* s, slab* sl, void* head, void* tail, unsigned int cnt)
{
	void* prior;
	unsigned long c, nc;
	for (;;) {
		prior = READ_ONCE(sl->freelist);
		c = READ_ONCE(sl->counters);
		set_freepointer(s, tail, prior);
		nc = make_counters(counters_in_use(c) - cnt, counters_objects(c), counters_frozen(c));
		// Emptying a slab on the node list: the update is made under the
		// node lock, so that the slab cannot be taken meanwhile.
		if (!counters_frozen(c) && prior && counters_in_use(nc) == 0)
			break;
		if (slab_pair_update(s, sl, prior, c, head, nc)) {
			if (!counters_frozen(c) && !prior)
				cpu_partial_push(s, sl, true);
			return;
		}
	}
	slab_free_emptying(s, sl, head, tail, cnt);
}

namespace {

// ---- layout ----------------------------------------------------------------

unsigned int order_for_bytes(unsigned long bytes)
{
	unsigned int order = 0;
	while ((page_bytes << order) < bytes)
		order++;
	return order;
}

int slab_calc_order(unsigned int size)
{
	unsigned int min_objects = slab_min_objects;
	if (!min_objects) {
		unsigned int n = cpumask_weight(cpu_present_mask);
		if (n <= 1)
			n = nr_cpu_ids;
		min_objects = 4 * (fls(n) + 1);
	}
	unsigned int max_objects = (page_bytes << slab_max_order) / size;
	if (max_objects < 1)
		max_objects = 1;
	if (min_objects > max_objects)
		min_objects = max_objects;
	unsigned int min_order = order_for_bytes(static_cast<unsigned long>(min_objects) * size);
	if (min_order < slab_min_order)
		min_order = slab_min_order;
	if ((page_bytes << min_order) / size > MAX_OBJS_PER_SLAB)
		return static_cast<int>(order_for_bytes(static_cast<unsigned long>(size) * MAX_OBJS_PER_SLAB)) - 1;
	for (unsigned int fraction = 16; fraction >= 2; fraction /= 2) {
		for (unsigned int order = min_order; order <= slab_max_order; order++) {
			unsigned long bytes = page_bytes << order;
			if (bytes < size)
				continue;
			if (bytes % size <= bytes / fraction)
				return static_cast<int>(order);
		}
	}
	unsigned int order = order_for_bytes(size);
	if (order > SLAB_MAX_PAGE_ORDER)
		return -EINVAL;
	return static_cast<int>(order);
}

u32 make_layout(unsigned int order, unsigned int size)
{
	return (order << 16) | static_cast<u32>((page_bytes << order) / size);
}

unsigned int default_cpu_partial(const kmem_cache* s)
{
	return s->size >= 4096 ? 6 : s->size >= 1024 ? 24 : s->size >= 256 ? 52 : 120;
}

int calculate_sizes(kmem_cache* s, const cache_create_args* args)
{
	unsigned int size = s->object_size;
	s->meta_offset = (size + 7) & ~7u;
	size = s->meta_offset;
	if (s->ctor || (s->flags & SLAB_POISON) || ((s->flags & SLAB_TYPESAFE_BY_RCU) && !args->free_offset_given)) {
		s->free_offset = size;
		size += sizeof(void*);
	} else if ((s->flags & SLAB_TYPESAFE_BY_RCU) && args->free_offset_given) {
		s->free_offset = args->free_offset;
	} else {
		s->free_offset = (s->object_size / 2) & ~7u;
	}
	size = (size + s->align - 1) & ~(s->align - 1);
	s->size = size;
	s->size_reciprocal = reciprocal_value(size);

	int order = slab_calc_order(size);
	if (order < 0)
		return -EINVAL;
	s->page_gfp = __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->page_gfp |= GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->page_gfp |= GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->page_gfp |= __GFP_RECLAIMABLE;
	s->layout = make_layout(static_cast<unsigned int>(order), size);
	s->min_layout = make_layout(order_for_bytes(size), size);
	if (!layout_objects(s->layout))
		return -EINVAL;
	return 0;
}

// ---- node records and the bootstrap ------------------------------------------

// No other CPU sees the node before it is published.
void init_node(kmem_cache_node* n) __no_thread_safety_analysis
{
	spin_lock_init(&n->partial_lock);
	n->partial_slabs = 0;
	INIT_LIST_HEAD(&n->partial_list);
}

// The node cache's own node record, carved from its first slab.
int early_node_alloc(kmem_cache* node_cache)
{
	BUG_ON(node_cache->size < sizeof(kmem_cache_node));
	slab* sl = slab_page_new(node_cache, GFP_NOWAIT, 0);
	BUG_ON(!sl);
	void* obj = sl->freelist;
	BUG_ON(!obj);
	sl->freelist = get_freepointer(node_cache, obj);
	sl->counters = make_counters(1, counters_objects(sl->counters), false);
	auto* n = static_cast<kmem_cache_node*>(obj);
	init_node(n);
	node_cache->node[0] = n;
	SpinIrqSaveGuard g(n->partial_lock);
	add_partial(n, sl, false);
	return 0;
}

kmem_cache* kmem_cache_node_cache;

int alloc_node_records(kmem_cache* s)
{
	if (slab_boot_state == slab_down)
		return early_node_alloc(s);
	auto* n = static_cast<kmem_cache_node*>(kmem_cache_alloc_noprof(kmem_cache_node_cache, GFP_KERNEL));
	if (!n)
		return -ENOMEM;
	init_node(n);
	s->node[0] = n;
	return 0;
}

void free_node_records(kmem_cache* s)
{
	if (s->node[0])
		kmem_cache_free(kmem_cache_node_cache, s->node[0]);
	s->node[0] = nullptr;
}

int alloc_cpu_records(kmem_cache* s)
{
	s->cpu_state = slab_cpu_records_alloc();
	if (!s->cpu_state)
		return -ENOMEM;
	unsigned int cpu;
	for_each_possible_cpu(cpu) per_cpu_ptr(s->cpu_state, cpu)->cpu_tid = cpu;
	return 0;
}

} // namespace

// ---- operations offered to the front end -------------------------------------

void slab_set_cpu_partial(kmem_cache* s, unsigned int objects)
{
	unsigned int per_slab = layout_objects(s->layout);
	s->cpu_partial = objects;
	s->cpu_partial_limit = (2 * objects + per_slab - 1) / per_slab;
}

unsigned int slab_calc_align(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = slab_cache_line;
		while (size <= ralign / 2)
			ralign /= 2;
		if (ralign > align)
			align = ralign;
	}
	if (align < 8)
		align = 8;
	return (align + 7) & ~7u;
}

void slab_build_random_order(kmem_cache* s)
{
	unsigned int n = layout_objects(s->layout);
	if (n < 2 || s->random_order)
		return;
	auto* arr = static_cast<unsigned int*>(kcalloc(n, sizeof(unsigned int), GFP_KERNEL));
	if (!arr) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return;
	}
	for (unsigned int i = 0; i < n; i++)
		arr[i] = i;
	// One seed from the entropy source, the draws from a fast generator:
	// before the source is ready each of its values costs a whole block
	// of the stream cipher, and every cache shuffles at start-up.
	unsigned long seed_lo = slab_random_long(), seed_hi = slab_random_long();
	const u32 seed[4] = {static_cast<u32>(seed_lo), static_cast<u32>(seed_lo >> 32), static_cast<u32>(seed_hi),
			     static_cast<u32>(seed_hi >> 32)};
	prandom_state state;
	prandom_seed_state(&state, seed);
	for (unsigned int i = n - 1; i > 0; i--) {
		unsigned int j = static_cast<unsigned int>((static_cast<u64>(prandom_u32_state(&state)) * (i + 1)) >> 32);
		unsigned int t = arr[i];
		arr[i] = arr[j];
		arr[j] = t;
	}
	for (unsigned int i = 0; i < n; i++)
		arr[i] *= s->size;
	s->random_order = arr;
}

int slab_cache_open(kmem_cache* s, const char* name, unsigned int size, const cache_create_args* args,
		    slab_flags_t flags)
{
	s->name = name;
	s->object_size = size;
	s->size = size;
	s->flags = flags;
	s->free_ptr_key = slab_random_long();
	s->align = args->align;
	s->ctor = args->ctor;
	s->user_offset = args->user_offset;
	s->usersize = args->usersize;
	if (calculate_sizes(s, args))
		return -EINVAL;
	if (!(flags & (SLAB_CONSISTENCY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)))
		s->flags |= __CMPXCHG_DOUBLE;
	unsigned int ms = static_cast<unsigned int>(__fls(s->size)) / 2;
	s->min_partial = ms < 5 ? 5 : ms > 10 ? 10 : ms;
	slab_set_cpu_partial(s, default_cpu_partial(s));
	if (slab_boot_state >= slab_up) {
		slab_build_random_order(s);
		if (!s->random_order && layout_objects(s->layout) >= 2)
			goto fail;
	}
	if (alloc_node_records(s))
		goto fail;
	if (alloc_cpu_records(s))
		goto fail;
	return 0;
fail:
	slab_release(s);
	return -EINVAL;
}

void slab_release(kmem_cache* s)
{
	kfree(s->random_order);
	s->random_order = nullptr;
	slab_cpu_records_free(s->cpu_state);
	s->cpu_state = nullptr;
	free_node_records(s);
}

bool slab_is_empty(kmem_cache* s) { return node_partial_hint(get_node(s)) == 0; }

int slab_shutdown(kmem_cache* s)
{
	slab_cpus_flush(s);
	kmem_cache_node* n = get_node(s);
	// Callers may sleep here; start-up runs with interrupts off throughout.
	BUG_ON(irqs_disabled() && !irqs_off_at_boot);
	slab* discard = nullptr;
	{
		SpinIrqSaveGuard g(n->partial_lock);
		slab* sl;
		slab* tmp;
		list_for_each_entry_safe(sl, tmp, &n->partial_list, partial_link) {
			if (counters_in_use(sl->counters))
				continue;
			remove_partial(n, sl);
			sl->next_partial = discard;
			discard = sl;
		}
	}
	while (discard) {
		slab* sl = discard;
		discard = sl->next_partial;
		discard_slab(s, sl);
	}
	return node_partial_hint(n) != 0;
}

int kmem_cache_shrink(kmem_cache* s)
{
	slab_cpus_flush(s);
	kmem_cache_node* n = get_node(s);
	constexpr unsigned int buckets = 32;
	list_links by_free[buckets];
	for (auto& l : by_free)
		INIT_LIST_HEAD(&l);
	slab* discard = nullptr;
	{
		SpinIrqSaveGuard g(n->partial_lock);
		slab* sl;
		slab* tmp;
		list_for_each_entry_safe(sl, tmp, &n->partial_list, partial_link) {
			unsigned long c = sl->counters;
			unsigned int free = counters_objects(c) - counters_in_use(c);
			BUG_ON(free == 0);
			if (free == counters_objects(c)) {
				remove_partial(n, sl);
				sl->next_partial = discard;
				discard = sl;
			} else if (free <= buckets) {
				list_move(&sl->partial_link, &by_free[free - 1]);
			}
		}
		for (int i = buckets - 1; i >= 0; i--)
			list_splice(&by_free[i], &n->partial_list);
	}
	while (discard) {
		slab* sl = discard;
		discard = sl->next_partial;
		discard_slab(s, sl);
	}
	return 0;
}

void* slab_alloc_node_slow(kmem_cache* s, gfp_t gfp, int node)
{
	void* object = slab_alloc_slow(s, gfp, node);
	if (object)
		slab_post_alloc(s, object, gfp);
	return object;
}

void* slab_alloc_node_retry(kmem_cache* s, gfp_t gfp, int node)
{
	for (;;) {
		void* object;
		slab_fast r = slab_alloc_fast_once(s, &object);
		if (r == slab_fast::slow)
			return slab_alloc_node_slow(s, gfp, node);
		if (r == slab_fast::done) {
			slab_post_alloc(s, object, gfp);
			return object;
		}
	}
}

void slab_free_retry(kmem_cache* s, slab* sl, void* head, void* tail, unsigned int cnt)
{
	for (;;) {
		slab_fast r = slab_free_fast_once(s, sl, head, tail);
		if (r == slab_fast::slow)
			slab_free_slow(s, sl, head, tail, cnt);
		if (r != slab_fast::raced)
			return;
	}
}

void* slab_post_alloc_hooks(kmem_cache* s, void* object, gfp_t gfp)
{
	slab_post_alloc(s, object, gfp);
	return object;
}

void slab_free_zeroed(kmem_cache* s, slab* sl, void* object)
{
	slab_free_zeroing(s, object);
	slab_free_chain(s, sl, object, object, 1);
}

void slab_object_info(slab_object_record* rec, const void* object, slab* sl)
{
	kmem_cache* s = sl->slab_owner;
	char* base = static_cast<char*>(slab_address(sl));
	unsigned long off = static_cast<const char*>(object) - base;
	unsigned int index = reciprocal_divide(static_cast<unsigned int>(off), s->size_reciprocal);
	rec->cache = s;
	rec->sl = sl;
	rec->start = base + static_cast<unsigned long>(index) * s->size;
	WARN_ON_ONCE(index >= counters_objects(sl->counters));
}

// The node cache and the cache of cache records, before any other cache:
// their records start static and move into objects of "kmem_cache".
void slab_bootstrap()
{
	static kmem_cache boot_kmem_cache_node;
	static kmem_cache boot_kmem_cache;

	kmem_cache_node_cache = &boot_kmem_cache_node;
	slab_boot_cache_open(&boot_kmem_cache_node, "kmem_cache_node", sizeof(kmem_cache_node), SLAB_HWCACHE_ALIGN,
			     0, 0);
	slab_boot_state = slab_partial;
	kmem_cache_cache = &boot_kmem_cache;
	slab_boot_cache_open(&boot_kmem_cache, "kmem_cache", sizeof(kmem_cache), SLAB_HWCACHE_ALIGN, 0, 0);

	auto move = [](kmem_cache* stat) {
		auto* s = static_cast<kmem_cache*>(kmem_cache_alloc_noprof(kmem_cache_cache, GFP_NOWAIT | __GFP_ZERO));
		BUG_ON(!s);
		memcpy(s, stat, kmem_cache_cache->object_size);
		// The copy's per-CPU slabs go back to the node, where every slab
		// can be pointed at the copy.
		slab_cpus_flush(s);
		kmem_cache_node* n = get_node(s);
		{
			SpinIrqSaveGuard g(n->partial_lock);
			slab* sl;
			list_for_each_entry(sl, &n->partial_list, partial_link) sl->slab_owner = s;
		}
		list_add(&s->list, &slab_cache_list);
		return s;
	};
	kmem_cache_cache = move(&boot_kmem_cache);
	kmem_cache_node_cache = move(&boot_kmem_cache_node);
}

// ---- exported operations -----------------------------------------------------

void* kmem_cache_alloc_noprof(kmem_cache* s, gfp_t flags)
{
	return s ? slab_alloc_node(s, flags, NUMA_NO_NODE) : nullptr;
}

void* kmem_cache_alloc_node_noprof(kmem_cache* s, gfp_t flags, int node)
{
	return s ? slab_alloc_node(s, flags, node) : nullptr;
}

void* kmem_cache_alloc_lru_noprof(kmem_cache* s, list_lru*, gfp_t flags) { return kmem_cache_alloc_noprof(s, flags); }

unsigned int kmem_cache_size(kmem_cache* s) { return s->object_size; }

void kmem_cache_free(kmem_cache* s, void* object)
{
	page* p = virt_to_head_page(object);
	if (!PageSlab(p)) {
		WARN_ONCE(true, "%s: Object is not a Slab page!\n", "virt_to_cache");
		return;
	}
	slab* sl = page_slab(p);
	kmem_cache* real = sl->slab_owner;
	if (real != s)
		WARN(true, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name, real->name);
	slab_free(real, sl, object);
}

int kmem_cache_alloc_bulk_noprof(kmem_cache* s, gfp_t flags, size_t count, void** objects)
{
	if (!count)
		return 0;
	size_t i = 0;
	{
		IrqSaveGuard irq;
		slab_cpu_state* c = this_cpu_ptr(s->cpu_state);
		while (i < count) {
			void* object = c->cpu_freelist;
			if (!object || !c->active_slab) {
				c->cpu_tid += slab_tid_step;
				irq.restore();
				object = slab_alloc_slow(s, flags, NUMA_NO_NODE);
				if (!object) {
					kmem_cache_free_bulk(s, i, objects);
					return 0;
				}
				objects[i++] = object;
				irq.save();
				c = this_cpu_ptr(s->cpu_state);
				continue;
			}
			c->cpu_freelist = get_freepointer(s, object);
			objects[i++] = object;
		}
		c->cpu_tid += slab_tid_step;
	}
	for (i = 0; i < count; i++)
		slab_post_alloc(s, objects[i], flags);
	return static_cast<int>(count);
}

void kfree_large_page(page* p, const void* object);

void kmem_cache_free_bulk(kmem_cache* s, size_t count, void** objects)
{
	while (count) {
		void* object = objects[--count];
		page* p = virt_to_head_page(object);
		if (!PageSlab(p)) {
			kfree_large_page(p, object);
			continue;
		}
		slab* sl = page_slab(p);
		kmem_cache* cache = s ? s : sl->slab_owner;
		slab_free_zeroing(cache, object);
		void* head = object;
		void* tail = object;
		unsigned int cnt = 1;
		unsigned int misses = 0;
		// Gather more objects of the same slab, moving them to the end so
		// the unprocessed ones stay in front.
		size_t j = count;
		while (j > 0 && misses < 3) {
			j--;
			if (virt_to_slab(objects[j]) != sl) {
				misses++;
				continue;
			}
			void* o = objects[j];
			objects[j] = objects[--count];
			slab_free_zeroing(cache, o);
			set_freepointer(cache, o, head);
			head = o;
			cnt++;
		}
		slab_free_chain(cache, sl, head, tail, cnt);
	}
}

} // namespace tarvo
