// The array heapsort against the C library's qsort and std::sort, and the
// list merge sort against std::list::sort, each figure beside its peer, on
// the same random input.
#include <algorithm>
#include <cstdlib>
#include <list>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <tarvo/list_sort.h>
#include <tarvo/sort.h>

namespace {

std::vector<int> random_ints(size_t n)
{
	std::mt19937 rng(42);
	std::vector<int> v(n);
	for (auto& x : v)
		x = static_cast<int>(rng());
	return v;
}

int cmp_int(const void* a, const void* b)
{
	int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
	return (x > y) - (x < y);
}

template <typename Sort>
void run_array(benchmark::State& state, Sort sort_fn)
{
	const auto input = random_ints(state.range(0));
	std::vector<int> v;
	for (auto _ : state) {
		state.PauseTiming();
		v = input;
		state.ResumeTiming();
		sort_fn(v);
		benchmark::DoNotOptimize(v.data());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_sort_tarvo(benchmark::State& s)
{
	run_array(s, [](std::vector<int>& v) { tarvo::sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr); });
}

void BM_sort_qsort(benchmark::State& s)
{
	run_array(s, [](std::vector<int>& v) { std::qsort(v.data(), v.size(), sizeof(int), cmp_int); });
}

void BM_sort_std(benchmark::State& s)
{
	run_array(s, [](std::vector<int>& v) { std::sort(v.begin(), v.end()); });
}

BENCHMARK(BM_sort_tarvo)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_sort_qsort)->Arg(100)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_sort_std)->Arg(100)->Arg(10000)->Arg(1000000);

struct node {
	tarvo::list_links link;
	int key;
};

int cmp_node(void*, const tarvo::list_links* a, const tarvo::list_links* b)
{
	const node* x = reinterpret_cast<const node*>(a);
	const node* y = reinterpret_cast<const node*>(b);
	return (x->key > y->key) - (x->key < y->key);
}

void BM_list_sort_tarvo(benchmark::State& state)
{
	const auto input = random_ints(state.range(0));
	std::vector<node> nodes(input.size());
	for (auto _ : state) {
		state.PauseTiming();
		LIST_HEAD(head);
		for (size_t i = 0; i < nodes.size(); i++) {
			nodes[i].key = input[i];
			tarvo::list_add_tail(&nodes[i].link, &head);
		}
		state.ResumeTiming();
		tarvo::list_sort(nullptr, &head, cmp_node);
		benchmark::DoNotOptimize(head.next);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_list_sort_std(benchmark::State& state)
{
	const auto input = random_ints(state.range(0));
	for (auto _ : state) {
		state.PauseTiming();
		std::list<int> l(input.begin(), input.end());
		state.ResumeTiming();
		l.sort();
		benchmark::DoNotOptimize(l.front());
		state.PauseTiming();
		l.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_list_sort_tarvo)->Arg(10000)->Arg(1000000);
BENCHMARK(BM_list_sort_std)->Arg(10000)->Arg(1000000);

} // namespace

BENCHMARK_MAIN();
