// The vmalloc range allocator fuzzed against an interval-set model: every
// allocation must be the lowest fit the model finds (page alignment) or a
// valid fit (larger alignments), frees are lazy until a purge, and after
// every step the free list is exactly the model's free space.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include <tarvo/errno.h>

#include "../../../mm/vmalloc_internal.h"
#include "host_node.h"

using namespace tarvo;

namespace {

std::vector<std::pair<unsigned long, unsigned long>> flushes;

} // namespace

namespace tarvo {
void vmap_flush_tlb_range(unsigned long start, unsigned long end) { flushes.emplace_back(start, end); }
} // namespace tarvo

namespace {

constexpr unsigned long lo = 0x100000000UL;
constexpr unsigned long hi = lo + (256UL << 20);

struct Model {
	std::map<unsigned long, unsigned long> busy; // start -> end
	std::map<unsigned long, unsigned long> lazy;

	bool taken(unsigned long s, unsigned long e) const
	{
		for (const auto* m : {&busy, &lazy}) {
			auto it = m->upper_bound(s);
			if (it != m->begin() && std::prev(it)->second > s)
				return true;
			if (it != m->end() && it->first < e)
				return true;
		}
		return false;
	}
	// Free gaps of [lo, hi) in address order.
	std::vector<std::pair<unsigned long, unsigned long>> gaps() const
	{
		std::map<unsigned long, unsigned long> all(busy);
		all.insert(lazy.begin(), lazy.end());
		std::vector<std::pair<unsigned long, unsigned long>> out;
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
};

void collect(unsigned long s, unsigned long e, void* arg)
{
	static_cast<std::vector<std::pair<unsigned long, unsigned long>>*>(arg)->emplace_back(s, e);
}

TEST(VmallocTree, FuzzAgainstIntervalModel)
{
	mm_slab_host::slab_start();
	va_tree_init(lo, hi);
	Model model;
	std::mt19937_64 rng(12345);
	const unsigned long aligns[] = {4096, 4096, 4096, 8192, 65536, 2UL << 20};
	for (int step = 0; step < 20000; step++) {
		unsigned int op = rng() % 10;
		if (op < 5) {
			unsigned long size = (1 + rng() % 300) * 4096;
			if (rng() % 50 == 0)
				size = (1 + rng() % 8) * (8UL << 20); // large
			unsigned long align = aligns[rng() % 6];
			unsigned long vs = lo, ve = hi;
			if (rng() % 4 == 0) {
				vs = lo + (rng() % 128) * (1UL << 20);
				ve = vs + (1 + rng() % 64) * (1UL << 20);
			}
			long expect = model.lowest_fit(size, align, vs, ve);
			bool lazy_before = !model.lazy.empty();
			size_t flushes_before = flushes.size();
			long got = va_range_alloc(size, align, vs, ve, GFP_KERNEL | __GFP_NOWARN, 0, nullptr);
			if (flushes.size() != flushes_before) {
				// The allocator purged: so does the model.
				ASSERT_TRUE(lazy_before);
				model.lazy.clear();
				expect = model.lowest_fit(size, align, vs, ve);
			}
			if (got < 0) {
				ASSERT_EQ(got, -EBUSY);
				if (align == 4096 || (ve - vs == size))
					ASSERT_EQ(expect, -1) << "missed a fit of " << size;
				continue;
			}
			unsigned long a = static_cast<unsigned long>(got);
			ASSERT_EQ(a % align, 0u);
			ASSERT_GE(a, vs);
			ASSERT_LE(a + size, ve);
			ASSERT_FALSE(model.taken(a, a + size));
			if (align == 4096)
				ASSERT_EQ(got, expect);
			model.busy[a] = a + size;
		} else if (op < 9) {
			if (model.busy.empty())
				continue;
			auto it = model.busy.begin();
			std::advance(it, rng() % model.busy.size());
			vmap_area* va = va_busy_take(it->first);
			ASSERT_NE(va, nullptr);
			ASSERT_EQ(va->range_end, it->second);
			ASSERT_EQ(va_busy_take(it->first), nullptr);
			if (rng() % 8 == 0) {
				va_free_now(va); // never mapped: no flush needed
			} else {
				va_free_lazy(va);
				model.lazy[it->first] = it->second;
			}
			model.busy.erase(it);
		} else {
			bool any = !model.lazy.empty();
			size_t before = flushes.size();
			ASSERT_EQ(va_purge_lazy(), any);
			if (any) {
				ASSERT_EQ(flushes.size(), before + 1);
				// One flush covering every purged range.
				ASSERT_LE(flushes.back().first, model.lazy.begin()->first);
				ASSERT_GE(flushes.back().second, model.lazy.rbegin()->second);
			}
			model.lazy.clear();
		}
		ASSERT_TRUE(va_check_free_tree()) << "step " << step << " op " << op;
		if (step % 16 == 0) {
			std::vector<std::pair<unsigned long, unsigned long>> free_ranges;
			va_for_each_free(collect, &free_ranges);
			ASSERT_EQ(free_ranges, model.gaps()) << "step " << step;
			unsigned long lazy_pages = 0;
			for (auto [s, e] : model.lazy)
				lazy_pages += (e - s) / 4096;
			ASSERT_EQ(va_lazy_pages(), lazy_pages);
		}
	}
}

TEST(VmallocTree, BadRequests)
{
	mm_slab_host::slab_start();
	EXPECT_EQ(va_range_alloc(0, 4096, lo, hi, GFP_KERNEL, 0, nullptr), -EINVAL);
	EXPECT_EQ(va_range_alloc(100, 4096, lo, hi, GFP_KERNEL, 0, nullptr), -EINVAL);
	EXPECT_EQ(va_range_alloc(4096, 3 * 4096, lo, hi, GFP_KERNEL, 0, nullptr), -EINVAL);
}

} // namespace
