// Area lookups (find_vma: the first area ending above an address) in the
// area tree beside a std::map of ranges keyed by their end, at 16 to 65530
// areas of 1 to 16 pages with gaps of 0 to 16 pages between them. Probes are
// random addresses over the mapped span, inside areas and in gaps alike.
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <tarvo/mm.h>
#include <tarvo/mman.h>
#include <tarvo/slab.h>

namespace tarvo {

percpu_counter committed_pages;
s32 commit_batch() { return 1; }
int vm_enough_memory(const mm_struct*, long) { return 0; }
// Never reached: nothing is unmapped here.
void unmap_gathered_tables(mm_struct*, vm_area_struct* const*, unsigned int, unsigned long, unsigned long,
			   unsigned long, unsigned long)
{
}

} // namespace tarvo

namespace {

using namespace tarvo;

struct range {
	unsigned long start, end;
};

std::vector<range> make_ranges(size_t n)
{
	std::mt19937_64 rng(n);
	std::vector<range> out;
	unsigned long addr = 0x10000000;
	for (size_t i = 0; i < n; i++) {
		addr += (1 + rng() % 16) * PAGE_BYTES; // at least one page apart: no merging
		const unsigned long len = (1 + rng() % 16) * PAGE_BYTES;
		out.push_back({addr, addr + len});
		addr += len;
	}
	return out;
}

std::vector<unsigned long> make_probes(const std::vector<range>& r)
{
	std::mt19937_64 rng(7);
	std::vector<unsigned long> probes(4096);
	const unsigned long lo = r.front().start, span = r.back().end - lo;
	for (auto& p : probes)
		p = lo + rng() % span;
	return probes;
}

void BM_find_vma_maple(benchmark::State& state)
{
	static bool cache_ready = [] {
		maple_tree_cache_init();
		return true;
	}();
	(void)cache_ready;
	const auto ranges = make_ranges(static_cast<size_t>(state.range(0)));
	const auto probes = make_probes(ranges);
	mm_struct mm{};
	mm_record_init(&mm);
	mmap_write_lock(&mm);
	std::vector<vm_area_struct*> areas;
	for (const range& r : ranges) {
		vm_area_struct* a = vma_alloc_for_mm(&mm);
		a->start = r.start;
		a->end = r.end;
		a->vm_flags = vmf::read;
		if (area_link_new(&mm, a))
			state.SkipWithError("out of memory");
		areas.push_back(a);
	}
	mmap_write_unlock(&mm);
	size_t i = 0;
	mmap_read_lock(&mm);
	for (auto _ : state) {
		benchmark::DoNotOptimize(find_vma(&mm, probes[i]));
		i = (i + 1) & 4095;
	}
	mmap_read_unlock(&mm);
	state.SetItemsProcessed(state.iterations());
	mmap_write_lock(&mm);
	__mt_destroy(&mm.area_tree);
	mmap_write_unlock(&mm);
	for (vm_area_struct* a : areas)
		kfree(a);
}

void BM_find_vma_std_map(benchmark::State& state)
{
	const auto ranges = make_ranges(static_cast<size_t>(state.range(0)));
	const auto probes = make_probes(ranges);
	std::map<unsigned long, range> by_end;
	for (const range& r : ranges)
		by_end.emplace(r.end, r);
	size_t i = 0;
	for (auto _ : state) {
		auto it = by_end.upper_bound(probes[i]);
		benchmark::DoNotOptimize(it == by_end.end() ? nullptr : &it->second);
		i = (i + 1) & 4095;
	}
	state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_find_vma_maple)->Name("find_vma/maple")->RangeMultiplier(16)->Range(16, 65536);
BENCHMARK(BM_find_vma_std_map)->Name("find_vma/std_map")->RangeMultiplier(16)->Range(16, 65536);
