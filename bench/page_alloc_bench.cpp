// Page allocation and free per order: the buddy allocator (with its
// per-CPU lists for orders 0-3) over a simulated node, beside a plain
// free-list allocator that keeps one list of ready blocks per order and
// never splits or merges. Each iteration takes 32 blocks and gives them
// back. The ratios (buddy time / free-list time) close the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

#include "../tests/host/mm_pages/mm_node.h"

namespace {

using namespace tarvo;

constexpr int batch = 32;

struct node_once {
	node_once()
	{
		mm_test::node_options o;
		o.ram = { { 1 * mm_test::MiB, 1 * mm_test::GiB } };
		o.reserved = { { 16 * mm_test::MiB, 20 * mm_test::MiB } };
		mm_test::node_build(o);
	}
};

void BM_buddy(benchmark::State& state)
{
	static node_once node;
	unsigned int order = static_cast<unsigned int>(state.range(0));
	page* held[batch];
	for (auto _ : state) {
		for (int i = 0; i < batch; i++)
			held[i] = alloc_pages(GFP_KERNEL, order);
		for (int i = 0; i < batch; i++)
			__free_pages(held[i], order);
	}
	benchmark::DoNotOptimize(held);
	state.SetItemsProcessed(state.iterations() * batch);
}

// The baseline: one singly linked list of ready blocks per order, carved
// once from a static arena.
struct freelist_allocator {
	struct block {
		block* next;
	};
	block* lists[NR_PAGE_ORDERS] = {};
	std::vector<char> arena;
	freelist_allocator() : arena(static_cast<size_t>(batch) * 2 * (PAGE_SIZE << MAX_PAGE_ORDER) + PAGE_SIZE)
	{
		char* p = arena.data();
		for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
			for (int i = 0; i < batch * 2 / (o ? 2 : 1) && p + (PAGE_SIZE << o) <= arena.data() + arena.size(); i++) {
				auto* b = reinterpret_cast<block*>(p);
				b->next = lists[o];
				lists[o] = b;
				p += PAGE_SIZE << o;
			}
	}
	void* alloc(unsigned int order)
	{
		block* b = lists[order];
		if (b)
			lists[order] = b->next;
		return b;
	}
	void free(void* p, unsigned int order)
	{
		auto* b = static_cast<block*>(p);
		b->next = lists[order];
		lists[order] = b;
	}
};

void BM_freelist(benchmark::State& state)
{
	static freelist_allocator fl;
	unsigned int order = static_cast<unsigned int>(state.range(0));
	void* held[batch];
	for (auto _ : state) {
		for (int i = 0; i < batch; i++)
			held[i] = fl.alloc(order);
		for (int i = 0; i < batch; i++)
			fl.free(held[i], order);
	}
	benchmark::DoNotOptimize(held);
	state.SetItemsProcessed(state.iterations() * batch);
}

// Buddy and baseline side by side for each order.
void register_all()
{
	for (int order = 0; order <= static_cast<int>(MAX_PAGE_ORDER); order++) {
		benchmark::RegisterBenchmark("buddy", BM_buddy)->Arg(order);
		benchmark::RegisterBenchmark("freelist", BM_freelist)->Arg(order);
	}
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run>& runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run& r : runs) {
			std::string name = r.benchmark_name();
			int order = std::atoi(name.substr(name.find('/') + 1).c_str());
			double t = r.GetAdjustedRealTime();
			(name.rfind("buddy", 0) == 0 ? buddy : freelist)[order] = t;
		}
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		std::printf("\norder  buddy/freelist (time per %d alloc+free pairs)\n", batch);
		for (auto& [order, t] : buddy)
			if (freelist.count(order) && freelist[order] > 0)
				std::printf("%5d  %8.1fx\n", order, t / freelist[order]);
	}

private:
	std::map<int, double> buddy, freelist;
};

} // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	register_all();
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
