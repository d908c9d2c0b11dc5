// The vmalloc range allocator against a plain interval-set model: four
// nodes with pools, several CPUs, lazy frees drained past the limit, pool
// decay by a quarter per purge, full purges when the window is full, and
// per-CPU chunk placement against a brute-force search.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo_host.h>

#include "../../../mm/vmalloc_internal.h"
#include "seams.h"

using namespace tarvo;
using vmalloc_host::flushes;
using vmalloc_host::full_purges;

namespace {

constexpr unsigned long lo = 0x100000000UL;
constexpr unsigned long hi = lo + (1UL << 30);
constexpr unsigned long pg = 4096;
using Span = std::pair<unsigned long, unsigned long>;

struct Model {
	unsigned int nodes;
	unsigned long zone;
	struct Range {
		unsigned long end;
		int node; // pool node recorded in the range, or -1
	};
	std::map<unsigned long, Range> busy, lazy;
	std::vector<std::array<std::deque<Span>, MAX_VA_POOL_PAGES>> pools;

	Model(unsigned int n, unsigned long z) : nodes(n), zone(z), pools(n) {}

	int node_of(unsigned long a) const { return static_cast<int>((a / zone) % nodes); }

	std::vector<Span> gaps() const
	{
		std::map<unsigned long, unsigned long> all;
		for (const auto* m : {&busy, &lazy})
			for (auto& [s, r] : *m)
				all[s] = r.end;
		for (auto& node : pools)
			for (auto& q : node)
				for (auto [s, e] : q)
					all[s] = e;
		std::vector<Span> out;
		unsigned long at = lo;
		for (auto [s, e] : all) {
			if (s > at)
				out.emplace_back(at, s);
			at = e;
		}
		if (at < hi)
			out.emplace_back(at, hi);
		return out;
	}

	long lowest_fit(unsigned long size, unsigned long align, unsigned long vs, unsigned long ve) const
	{
		for (auto [s, e] : gaps()) {
			unsigned long a = (std::max(s, vs) + align - 1) & ~(align - 1);
			if (a + size <= e && a + size <= ve)
				return static_cast<long>(a);
		}
		return -1;
	}

	unsigned long lazy_pages() const
	{
		unsigned long n = 0;
		for (auto& [s, r] : lazy)
			n += (r.end - s) / pg;
		return n;
	}

	unsigned long pool_count() const
	{
		unsigned long n = 0;
		for (auto& node : pools)
			for (auto& q : node)
				n += q.size();
		return n;
	}

	// Pool head for a whole-window request on `cpu`: taken when aligned,
	// else rotated to the tail.
	long pool_take(unsigned int cpu, unsigned long size, unsigned long align)
	{
		unsigned long idx = (size - 1) / pg;
		if (idx >= MAX_VA_POOL_PAGES)
			return -1;
		auto& q = pools[cpu % nodes][idx];
		if (q.empty())
			return -1;
		Span head = q.front();
		q.pop_front();
		if (head.first % align) {
			q.push_back(head);
			return -1;
		}
		return static_cast<long>(head.first);
	}

	bool purge(bool full)
	{
		for (auto& node : pools)
			for (auto& q : node)
				for (size_t n = full ? q.size() : q.size() / 4; n; n--)
					q.pop_back();
		if (lazy.empty())
			return false;
		for (unsigned int i = 0; i < nodes; i++)
			for (auto& [s, r] : lazy) {
				int home = r.node >= 0 ? r.node : node_of(s);
				unsigned long n = (r.end - s) / pg;
				if (home == static_cast<int>(i) && !full && r.node >= 0 && n <= MAX_VA_POOL_PAGES)
					pools[r.node][n - 1].emplace_front(s, r.end);
			}
		lazy.clear();
		return true;
	}
};

void collect(unsigned long s, unsigned long e, void* arg) { static_cast<std::vector<Span>*>(arg)->emplace_back(s, e); }

std::vector<Span> free_ranges()
{
	std::vector<Span> out;
	va_for_each_free(collect, &out);
	return out;
}

class VmallocRanges : public ::testing::Test {
protected:
	void SetUp() override
	{
		flushes.clear();
		full_purges = 0;
		vmalloc_host::notifier_frees = 0;
		vmalloc_host::failure_reports = 0;
	}
	void TearDown() override
	{
		va_teardown();
		tarvo_host::set_current_cpu(0);
	}
};

struct FuzzCase {
	unsigned int nodes;
	unsigned long zone;
	unsigned int online_cpus;
	unsigned long seed;
};

class VmallocFuzz : public VmallocRanges, public ::testing::WithParamInterface<FuzzCase> {};

TEST_P(VmallocFuzz, MatchesIntervalModel)
{
	const FuzzCase fc = GetParam();
	va_setup(lo, hi, lo, hi, fc.nodes, fc.zone, fc.online_cpus);
	ASSERT_EQ(nr_vmap_nodes, fc.nodes);
	ASSERT_EQ(lazy_max_pages(), static_cast<unsigned long>(std::bit_width(fc.online_cpus)) * 8192);
	Model model(fc.nodes, fc.zone);
	std::mt19937_64 rng(fc.seed);
	const unsigned long aligns[] = {pg, pg, pg, 2 * pg, 16 * pg, 2UL << 20};
	int pool_hits = 0, drains = 0;
	for (int step = 0; step < 10000; step++) {
		unsigned int cpu = static_cast<unsigned int>(rng() % 4);
		tarvo_host::set_current_cpu(cpu);
		unsigned int op = rng() % 20;
		if (op < 9) {
			// Mostly a few small sizes, so that pools see reuse.
			unsigned long size = (1 + rng() % (rng() % 2 ? 4 : 300)) * pg;
			if (rng() % 15 == 0)
				size = (1 + rng() % 8) * (8UL << 20);
			unsigned long align = aligns[rng() % 6];
			unsigned long vs = lo, ve = hi;
			if (rng() % 5 == 0) {
				vs = lo + (rng() % 128) * (1UL << 20);
				ve = vs + (1 + rng() % 64) * (1UL << 20);
			}
			bool window = vs == lo && ve == hi && fc.nodes > 1;
			int node = window ? static_cast<int>(cpu % fc.nodes) : -1;
			long expect = window ? model.pool_take(cpu, size, align) : -1;
			bool from_pool = expect >= 0;
			pool_hits += from_pool;
			if (!from_pool)
				expect = model.lowest_fit(size, align, vs, ve);
			int purges_before = full_purges;
			long got = va_range_alloc(size, align, vs, ve, GFP_KERNEL | __GFP_NOWARN, 0, nullptr);
			if (full_purges != purges_before) {
				// No room: one full purge before the retry (the notifier
				// frees nothing here).
				ASSERT_FALSE(from_pool);
				ASSERT_EQ(full_purges, purges_before + 1);
				if (align == pg) {
					ASSERT_LT(expect, 0) << "missed a fit of " << size;
				}
				model.purge(true);
				expect = model.lowest_fit(size, align, vs, ve);
			}
			if (got < 0) {
				ASSERT_EQ(got, -EBUSY);
				ASSERT_FALSE(from_pool);
				if (align == pg || ve - vs == size) {
					ASSERT_LT(model.lowest_fit(size, align, vs, ve), 0) << "missed a fit of " << size;
				}
				continue;
			}
			unsigned long a = static_cast<unsigned long>(got);
			ASSERT_EQ(a % align, 0u);
			ASSERT_GE(a, vs);
			ASSERT_LE(a + size, ve);
			if (from_pool || align == pg) {
				ASSERT_EQ(got, expect) << "step " << step;
			}
			model.busy[a] = {a + size, node};
		} else if (op < 18) {
			if (model.busy.empty())
				continue;
			auto it = model.busy.begin();
			std::advance(it, rng() % model.busy.size());
			vmap_area* va = va_busy_take(it->first);
			ASSERT_NE(va, nullptr);
			ASSERT_EQ(va->range_end, it->second.end);
			ASSERT_EQ(va_busy_take(it->first), nullptr);
			if (rng() % 8 == 0) {
				// Never mapped: straight back to the tree (the pool node
				// it would have gone to is dropped with it).
				va_free_now(va);
			} else {
				size_t before = flushes.size();
				va_free_lazy(va);
				model.lazy[it->first] = it->second;
				if (model.lazy_pages() > lazy_max_pages()) {
					ASSERT_TRUE(model.purge(false));
					drains++;
					ASSERT_EQ(flushes.size(), before + 1) << "drain past the lazy limit";
				} else {
					ASSERT_EQ(flushes.size(), before);
				}
			}
			model.busy.erase(it);
		} else if (op == 18 && rng() % 8 == 0) {
			size_t before = flushes.size();
			unsigned long lazy_lo = model.lazy.empty() ? 0 : model.lazy.begin()->first;
			unsigned long lazy_hi = model.lazy.empty() ? 0 : model.lazy.rbegin()->second.end;
			bool any = model.purge(false);
			ASSERT_EQ(va_purge_lazy(), any);
			ASSERT_EQ(flushes.size(), before + (any ? 1 : 0));
			if (any) {
				// One flush covering every purged range.
				ASSERT_LE(flushes.back().first, lazy_lo);
				ASSERT_GE(flushes.back().second, lazy_hi);
			}
		} else if (op == 19 && rng() % 4 == 0) {
			va_pools_shrink();
			for (auto& node : model.pools)
				for (auto& q : node)
					q.clear();
		}
		ASSERT_TRUE(va_check_free_tree()) << "step " << step << " op " << op;
		if (step % 8 == 0) {
			ASSERT_EQ(free_ranges(), model.gaps()) << "step " << step;
			ASSERT_EQ(va_lazy_pages(), model.lazy_pages());
			ASSERT_EQ(va_pool_count(), model.pool_count());
		}
	}
	// The paths the model checks were all taken.
	EXPECT_GT(drains, 0);
	EXPECT_GT(full_purges, 0);
	if (fc.nodes > 1) {
		EXPECT_GT(pool_hits, 50);
	}
}

INSTANTIATE_TEST_SUITE_P(Layouts, VmallocFuzz,
			 ::testing::Values(FuzzCase{1, 1, 1, 12345}, FuzzCase{4, 65536, 4, 777},
					   FuzzCase{3, 65536, 2, 4242}, FuzzCase{4, 1UL << 20, 8, 99}));

TEST_F(VmallocRanges, BadRequests)
{
	va_tree_init(lo, hi);
	EXPECT_EQ(va_range_alloc(0, pg, lo, hi, GFP_KERNEL, 0, nullptr), -EINVAL);
	EXPECT_EQ(va_range_alloc(100, pg, lo, hi, GFP_KERNEL, 0, nullptr), -EINVAL);
	EXPECT_EQ(va_range_alloc(pg, 3 * pg, lo, hi, GFP_KERNEL, 0, nullptr), -EINVAL);
	// Full window: a full purge, then the notifier chain, then -EBUSY.
	EXPECT_EQ(va_range_alloc(hi - lo + pg, pg, lo, hi, GFP_KERNEL, 0, nullptr), -EBUSY);
	EXPECT_EQ(full_purges, 1);
	EXPECT_EQ(vmalloc_host::failure_reports, 1);
	// A notifier that frees pages earns one more full purge.
	vmalloc_host::notifier_frees = 16;
	EXPECT_EQ(va_range_alloc(hi - lo + pg, pg, lo, hi, GFP_KERNEL | __GFP_NOWARN, 0, nullptr), -EBUSY);
	EXPECT_EQ(full_purges, 3);
	EXPECT_EQ(vmalloc_host::failure_reports, 1); // not with no-warning
}

TEST_F(VmallocRanges, LazyLimitWithFourCpus)
{
	va_setup(lo, hi, lo, hi, 1, 1, 4);
	EXPECT_EQ(lazy_max_pages(), 3u * 8192);
	// 3 x 8192 pages in 96 ranges of 256 pages: no drain yet.
	for (int i = 0; i < 96; i++) {
		long a = va_range_alloc(256 * pg, pg, lo, hi, GFP_KERNEL, 0, nullptr);
		ASSERT_GE(a, 0);
		va_free_lazy(va_busy_take(static_cast<unsigned long>(a)));
	}
	EXPECT_TRUE(flushes.empty());
	EXPECT_EQ(va_lazy_pages(), 3u * 8192);
	// One page more schedules the drain: one flush, nothing left lazy.
	long a = va_range_alloc(pg, pg, lo, hi, GFP_KERNEL, 0, nullptr);
	ASSERT_GE(a, 0);
	va_free_lazy(va_busy_take(static_cast<unsigned long>(a)));
	EXPECT_EQ(flushes.size(), 1u);
	EXPECT_EQ(va_lazy_pages(), 0u);
	EXPECT_EQ(free_ranges(), (std::vector<Span>{{lo, hi}}));
}

TEST_F(VmallocRanges, PoolRangeReturnsToItsNodeAndDecays)
{
	va_setup(lo, hi, lo, hi, 2, 65536, 1);
	tarvo_host::set_current_cpu(1);
	long a = va_range_alloc(2 * pg, pg, lo, hi, GFP_KERNEL, 0, nullptr);
	ASSERT_GE(a, 0);
	vmap_area* va = va_busy_take(static_cast<unsigned long>(a));
	EXPECT_EQ(va->range_flags >> VMAP_NODE_SHIFT, 2u); // node 1, plus one
	va_free_lazy(va);
	EXPECT_TRUE(va_purge_lazy());
	EXPECT_EQ(va_pool_count(), 1u);
	// Another CPU of node 1 gets the same range back from the pool.
	tarvo_host::set_current_cpu(3);
	EXPECT_EQ(va_range_alloc(2 * pg, pg, lo, hi, GFP_KERNEL, 0, nullptr), a);
	va_free_lazy(va_busy_take(static_cast<unsigned long>(a)));
	// Four ranges in one pool: a purge gives one back to the tree.
	for (int i = 0; i < 3; i++)
		ASSERT_GE(va_range_alloc(2 * pg, pg, lo, hi, GFP_KERNEL, 0, nullptr), 0);
	for (unsigned long s = lo; s < lo + 8 * pg; s += 2 * pg)
		if (vmap_area* v = va_busy_take(s))
			va_free_lazy(v);
	EXPECT_TRUE(va_purge_lazy());
	EXPECT_EQ(va_pool_count(), 4u);
	EXPECT_FALSE(va_purge_lazy());
	EXPECT_EQ(va_pool_count(), 3u);
	// A full purge empties the pools.
	EXPECT_FALSE(va_purge(~0UL, 0, true));
	EXPECT_EQ(va_pool_count(), 0u);
	EXPECT_EQ(free_ranges(), (std::vector<Span>{{lo, hi}}));
}

TEST_F(VmallocRanges, LookupAcrossNodeZones)
{
	va_setup(lo, hi, lo, hi, 4, 65536, 1);
	// Restricted bounds: no pool node, the range starts in node 0's zone
	// and spans the zones of all four nodes.
	long a = va_range_alloc(1UL << 20, pg, lo, hi - pg, GFP_KERNEL, 0, nullptr);
	ASSERT_EQ(a, static_cast<long>(lo));
	EXPECT_EQ(addr_to_node(lo) - vmap_nodes, 0);
	EXPECT_EQ(addr_to_node(lo + 0x50000) - vmap_nodes, 1);
	vmap_area* va = va_busy_find(lo + 0x50000);
	ASSERT_NE(va, nullptr);
	EXPECT_EQ(va->range_start, lo);
	EXPECT_EQ(va->range_flags >> VMAP_NODE_SHIFT, 0u);
	EXPECT_EQ(va_busy_find(lo + (1UL << 20)), nullptr);
	EXPECT_EQ(va_busy_take(lo + pg), nullptr); // not its start
	EXPECT_EQ(va_busy_take(lo), va);
	va_free_now(va);
}

TEST_F(VmallocRanges, NodeArrayFailureLeavesOneNode)
{
	va_tree_init(lo, hi); // the record cache exists from here on
	va_teardown();
	tarvo_host::fail_allocations(1);
	va_setup(lo, hi, lo, hi, 8, 65536, 1);
	tarvo_host::fail_allocations(0);
	EXPECT_EQ(nr_vmap_nodes, 1u);
	EXPECT_EQ(vmap_zone_size, 1u);
	long a = va_range_alloc(pg, pg, lo, hi, GFP_KERNEL, 0, nullptr);
	EXPECT_EQ(a, static_cast<long>(lo));
}

// The highest aligned base at which every span lies in a free gap.
long brute_force_base(const std::vector<Span>& gaps, const std::vector<unsigned long>& off,
		      const std::vector<size_t>& size, unsigned long align)
{
	unsigned long last_end = 0;
	for (size_t i = 0; i < off.size(); i++)
		last_end = std::max(last_end, off[i] + size[i]);
	std::vector<unsigned long> cands;
	if (hi - lo >= last_end)
		cands.push_back((hi - last_end) & ~(align - 1));
	for (auto [s, e] : gaps)
		for (size_t i = 0; i < off.size(); i++)
			if (e >= off[i] + size[i])
				cands.push_back((e - off[i] - size[i]) & ~(align - 1));
	long best = -1;
	for (unsigned long b : cands) {
		bool ok = b >= lo && b + last_end <= hi;
		for (size_t i = 0; ok && i < off.size(); i++) {
			unsigned long s = b + off[i], e = s + size[i];
			ok = false;
			for (auto [gs, ge] : gaps)
				ok |= gs <= s && e <= ge;
		}
		if (ok && static_cast<long>(b) > best)
			best = static_cast<long>(b);
	}
	return best;
}

TEST_F(VmallocRanges, PercpuSpansMatchBruteForce)
{
	va_setup(lo, hi, lo, hi, 1, 1, 1);
	std::mt19937_64 rng(2024);
	std::vector<unsigned long> held;
	for (int round = 0; round < 300; round++) {
		// Scatter busy ranges through the window.
		for (int i = 0; i < 6; i++) {
			unsigned long size = (1 + rng() % 2048) * pg;
			unsigned long vs = lo + (rng() % 255) * (1UL << 20);
			long a = va_range_alloc(size, pg, vs, hi, GFP_KERNEL | __GFP_NOWARN, 0, nullptr);
			if (a >= 0)
				held.push_back(static_cast<unsigned long>(a));
		}
		int count = 1 + static_cast<int>(rng() % 4);
		unsigned long align = pg << (rng() % 4);
		std::vector<unsigned long> off;
		std::vector<size_t> size;
		unsigned long at = 0;
		for (int i = 0; i < count; i++) {
			at += (rng() % 64) * align;
			off.push_back(at);
			size.push_back((1 + rng() % 32) * align);
			at += size.back();
		}
		long expect = brute_force_base(free_ranges(), off, size, align);
		std::vector<vmap_area*> vas(count);
		for (auto& v : vas)
			v = va_record(GFP_KERNEL);
		long got = va_place_spans(off.data(), size.data(), count, align, lo, hi, vas.data());
		ASSERT_EQ(got, expect) << "round " << round;
		ASSERT_TRUE(va_check_free_tree());
		if (got < 0) {
			for (auto* v : vas)
				va_record_free(v);
		} else {
			for (int i = 0; i < count; i++) {
				unsigned long s = static_cast<unsigned long>(got) + off[i];
				ASSERT_EQ(va_busy_find(s), vas[i]);
				ASSERT_EQ(vas[i]->range_end, s + size[i]);
				held.push_back(s);
			}
		}
		if (round == 150) {
			// Spans wider than the window, or a span larger than any gap.
			const unsigned long far[] = {0, hi - lo};
			const unsigned long near[] = {0, 64 * pg};
			const size_t one[] = {pg, pg};
			const size_t huge[] = {pg, hi - lo};
			vmap_area* two[2] = {va_record(GFP_KERNEL), va_record(GFP_KERNEL)};
			EXPECT_EQ(va_place_spans(far, one, 2, pg, lo, hi, two), -EBUSY);
			EXPECT_EQ(va_place_spans(near, huge, 2, pg, lo, hi, two), -EBUSY);
			EXPECT_TRUE(va_check_free_tree());
			va_record_free(two[0]);
			va_record_free(two[1]);
		}
		// Release about half of what is held.
		std::shuffle(held.begin(), held.end(), rng);
		while (held.size() > 20) {
			va_free_now(va_busy_take(held.back()));
			held.pop_back();
		}
	}
}

} // namespace
