// kmalloc/kfree against the C library's malloc/free, 8 to 8192 bytes, on
// one thread and on four (each thread one simulated CPU), over the slab
// allocator running on a simulated memory node. Each figure is printed
// beside its peer, with the ratio, at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <tarvo/slab.h>

// The slab allocator is built into this program over the simulated node of
// its host tests (the benchmark library carries the platform layer's
// stand-in kmalloc otherwise).
#include "../tests/host/mm_slab/host_node.h"
#include "tarvo_host.h"

namespace {

constexpr int batch = 32;

void start(const benchmark::State& state)
{
	mm_slab_host::slab_start();
	// The simulated node's page allocator stands in for the real one: keep
	// its own costs out of the figures.
	mm_slab_host::poison_freed_pages(false);
	tarvo_host::set_current_cpu(static_cast<unsigned int>(state.thread_index()));
}

// One allocation and its free per iteration (the hot path).
void BM_kmalloc_single(benchmark::State& state)
{
	start(state);
	size_t size = state.range(0);
	for (auto _ : state) {
		void* p = tarvo::kmalloc(size, tarvo::GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		tarvo::kfree(p);
	}
}

void BM_malloc_single(benchmark::State& state)
{
	size_t size = state.range(0);
	for (auto _ : state) {
		void* p = std::malloc(size);
		benchmark::DoNotOptimize(p);
		std::free(p);
	}
}

// 32 allocations, then their frees, per iteration (counts per object).
void BM_kmalloc_batch(benchmark::State& state)
{
	start(state);
	size_t size = state.range(0);
	void* p[batch];
	for (auto _ : state) {
		for (auto& x : p)
			x = tarvo::kmalloc(size, tarvo::GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		for (auto& x : p)
			tarvo::kfree(x);
	}
	state.SetItemsProcessed(state.iterations() * batch);
}

void BM_malloc_batch(benchmark::State& state)
{
	size_t size = state.range(0);
	void* p[batch];
	for (auto _ : state) {
		for (auto& x : p)
			x = std::malloc(size);
		benchmark::DoNotOptimize(p);
		for (auto& x : p)
			std::free(x);
	}
	state.SetItemsProcessed(state.iterations() * batch);
}

// Each kmalloc case runs right before its malloc peer, so that both see
// the same state of the host.
void register_pairs()
{
	using fn = void (*)(benchmark::State&);
	struct pair {
		const char* kname;
		fn k;
		const char* mname;
		fn m;
	};
	const pair pairs[] = {
		{"BM_kmalloc_single", BM_kmalloc_single, "BM_malloc_single", BM_malloc_single},
		{"BM_kmalloc_batch", BM_kmalloc_batch, "BM_malloc_batch", BM_malloc_batch},
	};
	for (int threads : {1, 4})
		for (const pair& p : pairs)
			for (long size = 8; size <= 8192; size *= 2) {
				auto* k = benchmark::RegisterBenchmark(p.kname, p.k)->Arg(size);
				auto* m = benchmark::RegisterBenchmark(p.mname, p.m)->Arg(size);
				if (threads > 1) {
					k->Threads(threads)->UseRealTime();
					m->Threads(threads)->UseRealTime();
				}
			}
}

// Collects the per-iteration times and prints kmalloc next to malloc.
class PairReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run>& runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto& r : runs) {
			if (!times_.count(r.benchmark_name()))
				order_.push_back(r.benchmark_name());
			times_[r.benchmark_name()] = r.GetAdjustedRealTime();
		}
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		std::printf("\n%-40s %12s %12s %8s\n", "case", "kmalloc ns", "malloc ns", "ratio");
		for (const auto& name : order_) {
			if (name.rfind("BM_kmalloc", 0) != 0)
				continue;
			double t = times_[name];
			std::string peer = "BM_malloc" + name.substr(10);
			auto it = times_.find(peer);
			if (it == times_.end())
				continue;
			std::printf("%-40s %12.2f %12.2f %8.2f\n", name.c_str() + 3, t, it->second, it->second / t);
		}
		std::printf("(ratio = malloc time / kmalloc time; above 1 means kmalloc is faster)\n");
	}

private:
	std::map<std::string, double> times_;
	std::vector<std::string> order_; // as run
};

} // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	register_pairs();
	PairReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
}
