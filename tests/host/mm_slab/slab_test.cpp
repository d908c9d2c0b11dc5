// Slab caches and kmalloc over a simulated node: layouts, size routing,
// the front-end helpers, list policies, and a multi-CPU stress run with an
// ownership checker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <tarvo/cpumask.h>
#include <tarvo/slab.h>

#include "../../../mm/slab.h"
#include "host_node.h"
#include "tarvo_host.h"

using namespace tarvo;

namespace {

class Slab : public ::testing::Test {
protected:
	void SetUp() override
	{
		mm_slab_host::slab_start();
		tarvo_host::set_current_cpu(0);
	}
};

kmem_cache* owner_of(const void* p)
{
	slab* sl = virt_to_slab(p);
	return sl ? sl->slab_owner : nullptr;
}

kmem_cache* make_cache(const char* name, unsigned int size, slab_flags_t flags, void (*ctor)(void*) = nullptr)
{
	cache_create_args args{};
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}

void ctor_fill(void* p) { std::memset(p, 0xc5, 24); }

// Walks a cache's node list and checks every slab: owner, counters against
// its free list, free objects on slot boundaries and unique.
void check_node_lists(kmem_cache* s)
{
	kmem_cache_node* n = s->node[0];
	SpinIrqSaveGuard g(n->partial_lock);
	unsigned long count = 0;
	slab* sl;
	list_for_each_entry(sl, &n->partial_list, partial_link) {
		count++;
		ASSERT_EQ(sl->slab_owner, s);
		ASSERT_TRUE(page_test_flag(slab_page(sl), PG_workingset));
		ASSERT_FALSE(counters_frozen(sl->counters));
		char* base = static_cast<char*>(slab_address(sl));
		unsigned int objects = counters_objects(sl->counters);
		std::set<void*> seen;
		for (void* o = sl->freelist; o;) {
			unsigned long off = static_cast<char*>(o) - base;
			ASSERT_LT(off, static_cast<unsigned long>(objects) * s->size);
			ASSERT_EQ(off % s->size, 0u);
			ASSERT_TRUE(seen.insert(o).second);
			unsigned long where = reinterpret_cast<unsigned long>(o) + s->free_offset;
			unsigned long stored = *reinterpret_cast<unsigned long*>(where);
			o = reinterpret_cast<void*>(stored ^ s->free_ptr_key ^ __builtin_bswap64(where));
		}
		ASSERT_EQ(seen.size() + counters_in_use(sl->counters), objects);
	}
	ASSERT_EQ(count, n->partial_slabs);
}

TEST_F(Slab, BootCachesAndBanner)
{
	// The banner was printed by the start-up run (shared by every test).
	EXPECT_NE(kmem_cache_cache, nullptr);
	EXPECT_STREQ(kmem_cache_cache->name, "kmem_cache");
	EXPECT_EQ(kmem_cache_cache->refcount, -1);
	EXPECT_EQ(owner_of(kmem_cache_cache), kmem_cache_cache);
	EXPECT_GE(slab_boot_state, slab_up);
	for (unsigned int t = 0; t < NR_KMALLOC_TYPES; t++)
		for (unsigned int i = 1; i < KMALLOC_INDEXES; i++)
			ASSERT_NE(kmalloc_caches[t][i], nullptr) << t << " " << i;
	EXPECT_STREQ(kmalloc_caches[KMALLOC_RECLAIM][10]->name, "kmalloc-rcl-1k");
	EXPECT_TRUE(kmalloc_caches[KMALLOC_RECLAIM][10]->flags & SLAB_RECLAIM_ACCOUNT);
	EXPECT_TRUE(kmalloc_caches[KMALLOC_DMA][1]->flags & SLAB_CACHE_DMA);
}

struct LayoutCase {
	unsigned int size;
	unsigned int present;
	unsigned int possible;
	unsigned int order, objects, min_partial, cpu_partial, cpu_partial_limit;
};

TEST_F(Slab, LayoutTable)
{
	const LayoutCase cases[] = {
		{4096, 2, 16, 3, 8, 6, 6, 2},
		{192, 2, 16, 0, 21, 5, 120, 12},
		{512, 2, 16, 1, 16, 5, 52, 7},
		{512, 1, 1, 0, 8, 5, 52, 13},
		{8, 2, 16, 0, 512, 5, 120, 1},
	};
	cpumask saved_present = __cpu_present_mask;
	unsigned int saved_ids = nr_cpu_ids;
	for (const auto& c : cases) {
		cpumask_clear(&__cpu_present_mask);
		for (unsigned int cpu = 0; cpu < c.present; cpu++)
			cpumask_set_cpu(cpu, &__cpu_present_mask);
		nr_cpu_ids = c.possible;
		kmem_cache* s = make_cache("layout", c.size, SLAB_NO_MERGE);
		__cpu_present_mask = saved_present;
		nr_cpu_ids = saved_ids;
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(layout_order(s->layout), c.order) << c.size;
		EXPECT_EQ(layout_objects(s->layout), c.objects) << c.size;
		EXPECT_EQ(s->min_partial, c.min_partial) << c.size;
		EXPECT_EQ(s->cpu_partial, c.cpu_partial) << c.size;
		EXPECT_EQ(s->cpu_partial_limit, c.cpu_partial_limit) << c.size;
		kmem_cache_destroy(s);
	}
}

TEST_F(Slab, FreePointerPlacement)
{
	kmem_cache* plain = make_cache("fp-plain", 24, SLAB_NO_MERGE);
	kmem_cache* with_ctor = make_cache("fp-ctor", 24, 0, ctor_fill);
	ASSERT_NE(plain, nullptr);
	ASSERT_NE(with_ctor, nullptr);
	EXPECT_EQ(plain->meta_offset, 24u);
	EXPECT_EQ(plain->free_offset, 8u);
	EXPECT_EQ(plain->size, 24u);
	EXPECT_EQ(with_ctor->free_offset, 24u);
	EXPECT_EQ(with_ctor->size, 32u);
	// Constructed objects come back constructed, the free pointer outside.
	auto* o = static_cast<unsigned char*>(kmem_cache_alloc_noprof(with_ctor, GFP_KERNEL));
	for (int i = 0; i < 24; i++)
		ASSERT_EQ(o[i], 0xc5);
	kmem_cache_free(with_ctor, o);
	kmem_cache_destroy(plain);
	kmem_cache_destroy(with_ctor);
}

TEST_F(Slab, KmallocRouting)
{
	struct Row {
		size_t size;
		gfp_t gfp;
		const char* cache; // NULL: the page allocator
		size_t usable;
	};
	const Row rows[] = {
		{1, GFP_KERNEL, "kmalloc-8", 8},
		{8, GFP_KERNEL, "kmalloc-8", 8},
		{9, GFP_KERNEL, "kmalloc-16", 16},
		{65, GFP_KERNEL, "kmalloc-96", 96},
		{96, GFP_KERNEL, "kmalloc-96", 96},
		{97, GFP_KERNEL, "kmalloc-128", 128},
		{129, GFP_KERNEL, "kmalloc-192", 192},
		{193, GFP_KERNEL, "kmalloc-256", 256},
		{1000, GFP_KERNEL, "kmalloc-1k", 1024},
		{8192, GFP_KERNEL, "kmalloc-8k", 8192},
		{8193, GFP_KERNEL, nullptr, 16384},
		{100, GFP_KERNEL | __GFP_RECLAIMABLE, "kmalloc-rcl-128", 128},
		{100, GFP_KERNEL | GFP_DMA, "dma-kmalloc-128", 128},
		{4u << 20, GFP_KERNEL, nullptr, 4u << 20},
	};
	for (const auto& r : rows) {
		void* p = kmalloc(r.size, r.gfp);
		ASSERT_NE(p, nullptr) << r.size;
		kmem_cache* s = owner_of(p);
		if (r.cache) {
			ASSERT_NE(s, nullptr) << r.size;
			EXPECT_STREQ(s->name, r.cache) << r.size;
		} else {
			EXPECT_EQ(s, nullptr) << r.size;
		}
		EXPECT_EQ(ksize(p), r.usable) << r.size;
		std::memset(p, 0xab, r.size);
		kfree(p);
	}
	EXPECT_EQ(kmalloc((4u << 20) + 1, GFP_KERNEL), nullptr);
}

TEST_F(Slab, LargeAllocationsAreCounted)
{
	long before = mm_slab_host::slab_unreclaimable_bytes();
	void* p = kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(mm_slab_host::slab_unreclaimable_bytes() - before, 16384);
	kfree(p);
	EXPECT_EQ(mm_slab_host::slab_unreclaimable_bytes(), before);
}

TEST_F(Slab, RoundupTable)
{
	const std::pair<size_t, size_t> rows[] = {{0, 0},		{1, 8},		 {100, 128},
						  {8192, 8192},		{8193, 16384},	 {4194304, 4194304},
						  {4194305, 4194305}, {150, 192},	 {70, 96}};
	for (auto [in, out] : rows)
		EXPECT_EQ(kmalloc_size_roundup(in), out) << in;
}

TEST_F(Slab, ZeroSizeMarker)
{
	long warnings = tarvo_host::warnings();
	void* p = kmalloc(0, GFP_KERNEL);
	EXPECT_EQ(p, ZERO_SIZE_PTR);
	EXPECT_EQ(reinterpret_cast<unsigned long>(p), 16u);
	EXPECT_EQ(ksize(p), 0u);
	kfree(p);
	kfree(nullptr);
	kfree_sensitive(nullptr);
	EXPECT_EQ(tarvo_host::warnings(), warnings);
}

TEST_F(Slab, Krealloc)
{
	auto* p = static_cast<char*>(kmalloc(100, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 128; i++)
		p[i] = static_cast<char>(i);
	EXPECT_EQ(krealloc(p, 120, GFP_KERNEL), p);
	auto* q = static_cast<char*>(krealloc(p, 200, GFP_KERNEL));
	ASSERT_NE(q, p);
	EXPECT_STREQ(owner_of(q)->name, "kmalloc-256");
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(q[i], static_cast<char>(i));
	// Failure keeps the old block.
	mm_slab_host::fail_orders_from(0);
	void* big = krealloc(q, 9000, GFP_KERNEL);
	mm_slab_host::fail_orders_from(-1);
	EXPECT_EQ(big, nullptr);
	EXPECT_EQ(q[5], 5);
	EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
}

TEST_F(Slab, ZeroingFlag)
{
	for (size_t size : {8, 96, 512, 8192}) {
		auto* p = static_cast<unsigned char*>(kmalloc(size, GFP_KERNEL));
		std::memset(p, 0xff, size);
		kfree(p);
		p = static_cast<unsigned char*>(kzalloc(size, GFP_KERNEL));
		for (size_t i = 0; i < size; i++)
			ASSERT_EQ(p[i], 0) << size;
		kfree(p);
	}
}

// The free path finds an object's slab and cache from its page: in the
// slab's first page the owner comes from the head-or-tail word, in later
// pages through the head; a page run that is no slab gives none.
TEST_F(Slab, ObjectSlabFromHeadAndTailPages)
{
	for (size_t size : {64, 1024, 4096, 8192}) {
		kmem_cache* cache = kmalloc_caches[KMALLOC_NORMAL][kmalloc_size_index(size)];
		std::vector<void*> objs;
		unsigned int tails = 0;
		for (unsigned int i = 0; i < 2 * layout_objects(cache->layout); i++) {
			void* o = kmalloc(size, GFP_KERNEL);
			ASSERT_NE(o, nullptr);
			objs.push_back(o);
			kmem_cache* owner = nullptr;
			slab* sl = object_slab(o, &owner);
			ASSERT_EQ(sl, virt_to_slab(o)) << size;
			ASSERT_EQ(owner, cache) << size;
			tails += virt_to_page(o) != slab_page(sl);
		}
		if (layout_order(cache->layout) > 0) {
			EXPECT_GT(tails, 0u) << size << ": objects beyond the first page were met";
		}
		for (void* o : objs)
			kfree(o);
	}
	void* big = kmalloc(3 * 4096 + 1, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	kmem_cache* owner = nullptr;
	EXPECT_EQ(object_slab(big, &owner), nullptr);
	EXPECT_EQ(object_slab(static_cast<char*>(big) + 2 * 4096, &owner), nullptr);
	EXPECT_EQ(owner, nullptr);
	kfree(big);
}

// The boot-time zeroing switches, set for one test and put back after it.
class ZeroingSwitches {
public:
	ZeroingSwitches(bool on_alloc, bool on_free) : alloc_(init_on_alloc), free_(init_on_free)
	{
		init_on_alloc = on_alloc;
		init_on_free = on_free;
	}
	~ZeroingSwitches()
	{
		init_on_alloc = alloc_;
		init_on_free = free_;
	}

private:
	bool alloc_, free_;
};

bool all_bytes(const void* p, size_t n, unsigned char v, size_t skip_from = 0, size_t skip_len = 0)
{
	for (size_t i = 0; i < n; i++)
		if ((i < skip_from || i >= skip_from + skip_len) && static_cast<const unsigned char*>(p)[i] != v)
			return false;
	return true;
}

// The switches reach past the fast path: zeroing at allocation, at free
// (all but the free pointer while the object is free, that word wiped when
// it is handed out again), and never for a cache with a constructor.
TEST_F(Slab, ZeroingSwitches)
{
	kmem_cache* with_ctor = make_cache("zero_ctor", 24, SLAB_NO_MERGE, ctor_fill);
	struct row {
		bool on_alloc, on_free;
		size_t size;
	};
	const row rows[] = {
		{true, false, 8},   {true, false, 96},   {true, false, 4096},
		{false, true, 64},  {false, true, 192},  {false, true, 8192},
		{true, true, 32},   {false, false, 512},
	};
	for (const row& r : rows) {
		ZeroingSwitches z(r.on_alloc, r.on_free);
		auto* p = static_cast<unsigned char*>(kmalloc(r.size, GFP_KERNEL));
		ASSERT_NE(p, nullptr);
		kmem_cache* s = owner_of(p);
		std::memset(p, 0xab, r.size);
		kfree(p);
		if (r.on_free) {
			// Still the head of this CPU's freelist: only its link is set.
			EXPECT_TRUE(all_bytes(p, s->size, 0, s->free_offset, sizeof(void*))) << r.size;
		}
		auto* q = static_cast<unsigned char*>(kmalloc(r.size, GFP_KERNEL));
		ASSERT_EQ(q, p) << "the freed object comes back first";
		if (r.on_alloc || r.on_free)
			EXPECT_TRUE(all_bytes(q, r.size, 0)) << r.size;
		else
			EXPECT_TRUE(all_bytes(q, r.size, 0xab, s->free_offset, sizeof(void*))) << r.size;
		kfree(q);

		auto* c = static_cast<unsigned char*>(kmem_cache_alloc_noprof(with_ctor, GFP_KERNEL));
		ASSERT_NE(c, nullptr);
		EXPECT_TRUE(all_bytes(c, 24, 0xc5, with_ctor->free_offset, sizeof(void*)));
		kmem_cache_free(with_ctor, c);
		EXPECT_TRUE(all_bytes(c, 24, 0xc5, with_ctor->free_offset, sizeof(void*)));
	}
	kmem_cache_destroy(with_ctor);
}

// After a lost exchange the fast paths start again out of line; those
// entries behave as the first pass: an object of the active slab comes
// from and goes back to the head of this CPU's freelist, an object of
// another slab goes to its own slab.
TEST_F(Slab, RetryEntriesActLikeTheFirstPass)
{
	kmem_cache* s = make_cache("retry", 40, SLAB_NO_MERGE);
	slab_cpu_state* c = per_cpu_ptr(s->cpu_state, 0);
	void* a = slab_alloc_node_retry(s, GFP_KERNEL, NUMA_NO_NODE);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(owner_of(a), s);
	ASSERT_EQ(virt_to_slab(a), c->active_slab);
	void* b = slab_alloc_node_retry(s, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE);
	ASSERT_NE(b, nullptr);
	EXPECT_TRUE(all_bytes(b, 40, 0));
	unsigned long tid = c->cpu_tid;
	slab_free_retry(s, virt_to_slab(a), a, a, 1);
	EXPECT_EQ(c->cpu_freelist, a);
	EXPECT_EQ(c->cpu_tid, tid + slab_tid_step);

	// Fill the active slab and move on: its objects now free slow.
	unsigned int per_slab = layout_objects(s->layout);
	std::vector<void*> held{b};
	slab* first = virt_to_slab(b);
	while (c->active_slab == first || c->active_slab == nullptr) {
		void* o = kmem_cache_alloc_noprof(s, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		held.push_back(o);
		ASSERT_LE(held.size(), 2 * per_slab + 1);
	}
	EXPECT_NE(virt_to_slab(held.back()), first);
	void* fl = c->cpu_freelist;
	slab_free_retry(s, first, b, b, 1);
	EXPECT_EQ(c->cpu_freelist, fl) << "a slow free leaves this CPU's freelist alone";
	EXPECT_EQ(c->cpu_partial_list, first) << "a full slab that gets a free joins this CPU's partial list";
	for (size_t i = 1; i < held.size(); i++)
		kmem_cache_free(s, held[i]);
	kmem_cache_destroy(s);
}

TEST_F(Slab, Merging)
{
	kmem_cache* a = make_cache("merge-a", 30, 0);
	int ref = a->refcount;
	kmem_cache* b = make_cache("merge-b", 32, 0);
	kmem_cache* c = make_cache("merge-c", 30, 0, ctor_fill);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->size, 32u);
	EXPECT_EQ(a->refcount, ref + 1);
	EXPECT_NE(c, a);
	kmem_cache* d = make_cache("merge-d", 30, SLAB_RECLAIM_ACCOUNT);
	EXPECT_NE(d, a);
	EXPECT_TRUE(d->flags & SLAB_RECLAIM_ACCOUNT);
	kmem_cache_destroy(c);
	kmem_cache_destroy(d);
	kmem_cache_destroy(b);
	EXPECT_EQ(a->refcount, ref);
	kmem_cache_destroy(a);
}

TEST_F(Slab, CreationErrors)
{
	long warnings = tarvo_host::warnings();
	EXPECT_EQ(make_cache("bad-flags", 64, 1u << 15), nullptr);
	cache_create_args args{};
	args.free_offset_given = true;
	args.free_offset = 12; // not a multiple of 8
	EXPECT_EQ(__kmem_cache_create_args("bad-fp", 64, &args, SLAB_TYPESAFE_BY_RCU), nullptr);
	args.free_offset = 8; // needs the RCU flag
	EXPECT_EQ(__kmem_cache_create_args("bad-fp2", 64, &args, 0), nullptr);
	EXPECT_GE(tarvo_host::warnings(), warnings + 3);
	// An oversized user-copy region is dropped with a warning.
	cache_create_args user{};
	user.usersize = 100;
	kmem_cache* s = __kmem_cache_create_args("user-region", 64, &user, SLAB_NO_MERGE);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->usersize, 0u);
	kmem_cache_destroy(s);
}

TEST_F(Slab, EmptySlabFreedOnceNodeHasMinPartial)
{
	kmem_cache* s = make_cache("minpartial", 2048, SLAB_NO_MERGE);
	ASSERT_NE(s, nullptr);
	unsigned int per_slab = layout_objects(s->layout);
	long base = mm_slab_host::frames_in_use();
	// Fill min_partial + 2 slabs, then free one object from each of the
	// first ones so they become partial.
	std::vector<std::vector<void*>> slabs(s->min_partial + 2);
	for (auto& objs : slabs)
		for (unsigned int i = 0; i < per_slab; i++)
			objs.push_back(kmem_cache_alloc_noprof(s, GFP_KERNEL));
	slab_cpus_flush(s);
	// Free everything: the node keeps at most min_partial empty slabs.
	for (auto& objs : slabs)
		for (void* o : objs)
			kmem_cache_free(s, o);
	slab_cpus_flush(s);
	check_node_lists(s);
	EXPECT_LE(s->node[0]->partial_slabs, s->min_partial);
	EXPECT_LE(mm_slab_host::frames_in_use() - base, static_cast<long>(s->min_partial << layout_order(s->layout)));
	// Shrink frees every empty slab regardless of min_partial.
	kmem_cache_shrink(s);
	EXPECT_EQ(s->node[0]->partial_slabs, 0u);
	EXPECT_EQ(mm_slab_host::frames_in_use(), base);
	kmem_cache_destroy(s);
}

TEST_F(Slab, CpuPartialListDrainsAtLimit)
{
	kmem_cache* s = make_cache("cpupartial", 1024, SLAB_NO_MERGE);
	unsigned int per_slab = layout_objects(s->layout);
	unsigned int limit = s->cpu_partial_limit;
	ASSERT_GT(limit, 0u);
	// limit + 2 full slabs, none active.
	std::vector<std::vector<void*>> slabs(limit + 3);
	for (auto& objs : slabs)
		for (unsigned int i = 0; i < per_slab; i++)
			objs.push_back(kmem_cache_alloc_noprof(s, GFP_KERNEL));
	slab_cpus_flush(s);
	slab_cpu_state* c = this_cpu_ptr(s->cpu_state);
	for (unsigned int k = 0; k < limit; k++) {
		kmem_cache_free(s, slabs[k][0]);
		ASSERT_EQ(c->cpu_partial_list->chain_count, k + 1);
	}
	EXPECT_EQ(s->node[0]->partial_slabs, 0u);
	// The next free into a full slab moves the whole list to the node.
	kmem_cache_free(s, slabs[limit][0]);
	EXPECT_EQ(c->cpu_partial_list->chain_count, 1u);
	EXPECT_EQ(s->node[0]->partial_slabs, limit);
	check_node_lists(s);
	for (unsigned int k = 0; k <= limit; k++)
		slabs[k].erase(slabs[k].begin());
	for (auto& objs : slabs)
		for (void* o : objs)
			kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

TEST_F(Slab, ZeroCpuPartialMovesNoExtraSlab)
{
	kmem_cache* s = make_cache("cpupartial0", 256, SLAB_NO_MERGE);
	s->cpu_partial = 0;
	s->cpu_partial_limit = 0;
	unsigned int per_slab = layout_objects(s->layout);
	std::vector<void*> objs;
	for (unsigned int i = 0; i < 4 * per_slab; i++)
		objs.push_back(kmem_cache_alloc_noprof(s, GFP_KERNEL));
	slab_cpus_flush(s);
	kmem_cache_free(s, objs[0]);
	kmem_cache_free(s, objs[per_slab]);
	slab_cpu_state* c = this_cpu_ptr(s->cpu_state);
	EXPECT_EQ(c->cpu_partial_list->chain_count, 1u);
	EXPECT_EQ(s->node[0]->partial_slabs, 1u);
	// A refill takes one slab and moves none to the CPU list.
	kmem_cache_free(s, objs[2 * per_slab]);
	slab_cpus_flush(s);
	void* o = kmem_cache_alloc_noprof(s, GFP_KERNEL);
	EXPECT_EQ(c->cpu_partial_list, nullptr);
	kmem_cache_free(s, o);
	for (unsigned int i = 0; i < objs.size(); i++)
		if (i != 0 && i != per_slab && i != 2 * per_slab)
			kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
}

TEST_F(Slab, FallbackOrderWhenPreferredFails)
{
	kmem_cache* s = make_cache("fallback", 4096, SLAB_NO_MERGE);
	ASSERT_EQ(layout_order(s->layout), 3u);
	mm_slab_host::fail_orders_from(1);
	void* o = kmem_cache_alloc_noprof(s, GFP_KERNEL);
	mm_slab_host::fail_orders_from(-1);
	ASSERT_NE(o, nullptr);
	slab* sl = virt_to_slab(o);
	EXPECT_EQ(slab_order(sl), 0u);
	EXPECT_EQ(counters_objects(sl->counters), 1u);
	kmem_cache_free(s, o);
	slab_cpus_flush(s);
	kmem_cache_shrink(s);
	mm_slab_host::fail_orders_from(0);
	EXPECT_EQ(kmem_cache_alloc_noprof(s, GFP_KERNEL), nullptr);
	mm_slab_host::fail_orders_from(-1);
	kmem_cache_destroy(s);
}

TEST_F(Slab, ReserveSlabOnlyForReserveRequests)
{
	kmem_cache* s = make_cache("reserve", 512, SLAB_NO_MERGE);
	mm_slab_host::next_pages_from_reserves();
	void* a = kmem_cache_alloc_noprof(s, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	slab* reserve = virt_to_slab(a);
	EXPECT_TRUE(page_test_flag(slab_page(reserve), PG_active));
	// An ordinary request did not keep the reserve slab active: the next one
	// comes from another slab.
	void* b = kmem_cache_alloc_noprof(s, GFP_KERNEL);
	EXPECT_NE(virt_to_slab(b), reserve);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
}

TEST_F(Slab, BulkOperations)
{
	kmem_cache* s = make_cache("bulk", 64, SLAB_NO_MERGE);
	void* objs[300];
	EXPECT_EQ(kmem_cache_alloc_bulk_noprof(s, GFP_KERNEL, 0, objs), 0);
	kmem_cache_free_bulk(s, 0, objs);
	ASSERT_EQ(kmem_cache_alloc_bulk_noprof(s, GFP_KERNEL | __GFP_ZERO, 300, objs), 300);
	std::set<void*> unique(objs, objs + 300);
	EXPECT_EQ(unique.size(), 300u);
	for (void* o : objs)
		for (int i = 0; i < 64; i++)
			ASSERT_EQ(static_cast<char*>(o)[i], 0);
	kmem_cache_free_bulk(s, 300, objs);
	check_node_lists(s);
	// A failing bulk request keeps nothing.
	slab_cpus_flush(s);
	kmem_cache_shrink(s);
	long base = mm_slab_host::frames_in_use();
	mm_slab_host::fail_next_pages(3);
	mm_slab_host::fail_orders_from(-1);
	// 3 failed attempts = one slab's two tries plus one: the second slab fails.
	void* few[100];
	unsigned int per_slab = layout_objects(s->layout);
	mm_slab_host::fail_next_pages(0);
	ASSERT_EQ(kmem_cache_alloc_bulk_noprof(s, GFP_KERNEL, per_slab, few), static_cast<int>(per_slab));
	mm_slab_host::fail_orders_from(0);
	EXPECT_EQ(kmem_cache_alloc_bulk_noprof(s, GFP_KERNEL, 1, few + per_slab), 0);
	mm_slab_host::fail_orders_from(-1);
	kmem_cache_free_bulk(s, per_slab, few);
	kmem_cache_shrink(s);
	EXPECT_EQ(mm_slab_host::frames_in_use(), base);
	// With no cache, objects of several caches and large blocks mix.
	void* mixed[6] = {kmalloc(8, GFP_KERNEL),     kmalloc(20000, GFP_KERNEL), kmalloc(300, GFP_KERNEL),
			  kmalloc(8, GFP_KERNEL),     kmalloc(9000, GFP_KERNEL),  kmem_cache_alloc_noprof(s, GFP_KERNEL)};
	long large = mm_slab_host::slab_unreclaimable_bytes();
	kmem_cache_free_bulk(nullptr, 6, mixed);
	EXPECT_EQ(large - mm_slab_host::slab_unreclaimable_bytes(), 32768 + 16384);
	kmem_cache_destroy(s);
}

TEST_F(Slab, WrongCacheAndNonSlabFrees)
{
	kmem_cache* s = make_cache("wrong", 128, SLAB_NO_MERGE);
	long warnings = tarvo_host::warnings();
	void* o = kmalloc(128, GFP_KERNEL);
	kmem_cache_free(s, o); // goes back to kmalloc-128
	EXPECT_EQ(tarvo_host::warnings(), warnings + 1);
	void* big = kmalloc(20000, GFP_KERNEL);
	kmem_cache_free(s, big); // not a slab page: warning, nothing freed
	EXPECT_EQ(tarvo_host::warnings(), warnings + 2);
	kfree(big);
	kmem_cache_destroy(s);
}

TEST_F(Slab, DestroyWithObjectsKeepsCache)
{
	kmem_cache* s = make_cache("leaky", 200, SLAB_NO_MERGE);
	void* o = kmem_cache_alloc_noprof(s, GFP_KERNEL);
	void* p = kmem_cache_alloc_noprof(s, GFP_KERNEL);
	kmem_cache_free(s, p);
	long warnings = tarvo_host::warnings();
	kmem_cache_destroy(s);
	EXPECT_EQ(tarvo_host::warnings(), warnings + 1);
	// The record stays usable for the leaked object.
	kmem_cache_free(s, o);
}

TEST_F(Slab, KmemDumpObj)
{
	auto* p = static_cast<char*>(kmalloc(64, GFP_KERNEL));
	mm_slab_host::log_clear();
	EXPECT_TRUE(kmem_dump_obj(p + 10));
	std::string text = mm_slab_host::log_text();
	EXPECT_NE(text.find(" slab kmalloc-64 start "), std::string::npos) << text;
	EXPECT_NE(text.find(" pointer offset 10 size 64\n"), std::string::npos) << text;
	EXPECT_FALSE(kmem_dump_obj(reinterpret_cast<void*>(100)));
	kfree(p);
}

TEST_F(Slab, Buckets)
{
	kmem_buckets* b = kmem_buckets_create("bk", 0, 0, 1u << 20, nullptr);
	ASSERT_NE(b, nullptr);
	std::set<kmem_cache*> caches;
	for (unsigned int i = 1; i < KMALLOC_INDEXES; i++) {
		kmem_cache* s = (*b)[i];
		ASSERT_NE(s, nullptr);
		EXPECT_NE(s, kmalloc_caches[0][i]);
		EXPECT_EQ(s->object_size, kmalloc_caches[0][i]->object_size);
		EXPECT_TRUE(s->flags & SLAB_NO_MERGE);
		caches.insert(s);
	}
	EXPECT_EQ(caches.size(), 13u);
	EXPECT_STREQ((*b)[1]->name, "bk-96");
	EXPECT_STREQ((*b)[13]->name, "bk-8k");
	void* p = __kmalloc_node_noprof(100, b, GFP_KERNEL, -1);
	EXPECT_STREQ(owner_of(p)->name, "bk-128");
	kfree(p);
}

TEST_F(Slab, DoubleFreeOfListHeadStops)
{
	EXPECT_DEATH(
		{
			void* p = kmalloc(32, GFP_KERNEL);
			kfree(p);
			kfree(p);
		},
		"");
}

// Threads play CPUs; objects are freed by their allocating thread or handed
// to another one. Every live object carries its owner's tag, checked at
// free; a global table catches an object handed out twice.
TEST_F(Slab, MultiCpuStressWithOwnershipChecker)
{
	constexpr unsigned int threads = 8;
	constexpr unsigned int rounds = 40000;
	kmem_cache* s = make_cache("stress", 72, SLAB_NO_MERGE);
	std::mutex live_lock;
	std::map<void*, unsigned int> live; // object -> owner thread
	std::mutex hand_lock;
	std::vector<void*> handed;
	std::atomic<bool> failed{false};
	auto claim = [&](void* o, unsigned int t) {
		std::lock_guard<std::mutex> g(live_lock);
		if (!live.emplace(o, t).second)
			failed = true;
	};
	auto release = [&](void* o) {
		std::lock_guard<std::mutex> g(live_lock);
		if (live.erase(o) != 1)
			failed = true;
	};
	// A handed-over object carries bit 0 set when it is the cache's.
	auto free_handed = [&](void* h) {
		bool cache_obj = reinterpret_cast<unsigned long>(h) & 1;
		void* o = cache_obj ? static_cast<char*>(h) - 1 : h;
		release(o);
		if (cache_obj)
			kmem_cache_free(s, o);
		else
			kfree(o);
	};
	auto worker = [&](unsigned int t) {
		tarvo_host::set_current_cpu(t);
		std::mt19937 rng(t * 7919 + 1);
		std::vector<std::pair<void*, size_t>> mine;
		for (unsigned int r = 0; r < rounds && !failed; r++) {
			unsigned int op = rng() % 8;
			if (op < 4 || mine.empty()) {
				bool sized = rng() % 2;
				size_t size = sized ? 8u << (rng() % 10) : 72;
				void* o = sized ? kmalloc(size, GFP_KERNEL) : kmem_cache_alloc_noprof(s, GFP_KERNEL);
				if (!o) {
					failed = true;
					break;
				}
				claim(o, t);
				std::memset(o, static_cast<int>(t + 1), size);
				mine.emplace_back(o, sized ? size : 0);
			} else {
				size_t i = rng() % mine.size();
				auto [o, size] = mine[i];
				mine[i] = mine.back();
				mine.pop_back();
				size_t n = size ? size : 72;
				for (size_t k = 0; k < n; k++)
					if (static_cast<unsigned char*>(o)[k] != t + 1)
						failed = true;
				if (op == 7) {
					// Hand it over: another thread frees it.
					std::memset(o, 0xee, n);
					std::lock_guard<std::mutex> g(hand_lock);
					handed.push_back(size ? o : static_cast<char*>(o) + 1);
					continue;
				}
				release(o);
				if (size)
					kfree(o);
				else
					kmem_cache_free(s, o);
			}
			if (r % 64 == 0) {
				std::vector<void*> take;
				{
					std::lock_guard<std::mutex> g(hand_lock);
					take.swap(handed);
				}
				for (void* h : take)
					free_handed(h);
			}
		}
		for (auto [o, size] : mine) {
			release(o);
			if (size)
				kfree(o);
			else
				kmem_cache_free(s, o);
		}
	};
	std::vector<std::thread> pool;
	for (unsigned int t = 0; t < threads; t++)
		pool.emplace_back(worker, t);
	for (auto& th : pool)
		th.join();
	for (void* h : handed)
		free_handed(h);
	EXPECT_FALSE(failed.load());
	EXPECT_TRUE(live.empty());
	// Every CPU's transaction id still names its CPU.
	unsigned int cpu;
	for_each_possible_cpu(cpu) EXPECT_EQ(per_cpu_ptr(s->cpu_state, cpu)->cpu_tid % slab_tid_step, cpu);
	slab_cpus_flush(s);
	check_node_lists(s);
	for (unsigned int t = 0; t < NR_KMALLOC_TYPES; t++)
		for (unsigned int i = 1; i < KMALLOC_INDEXES; i++) {
			slab_cpus_flush(kmalloc_caches[t][i]);
			check_node_lists(kmalloc_caches[t][i]);
		}
	// With nothing in use every slab of the cache sits on its node list;
	// destruction gives all of them back.
	long held = static_cast<long>(s->node[0]->partial_slabs) << layout_order(s->layout);
	long before = mm_slab_host::frames_in_use();
	long warnings = tarvo_host::warnings();
	kmem_cache_destroy(s);
	EXPECT_EQ(tarvo_host::warnings(), warnings); // nothing left in use
	EXPECT_GE(before - mm_slab_host::frames_in_use(), held); // plus any slab its records emptied
}

} // namespace
