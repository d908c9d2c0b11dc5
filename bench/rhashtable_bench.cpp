// Resizable hash table against std::unordered_map: lookups (hits and
// misses) and insert+remove churn at several sizes. Both hash the 64-bit
// key with the same function (jhash2 over its two words with a seed, the
// table's default for such keys); std::hash of an integer is the integer
// itself, which would spare the peer the hashing. Each lookup takes the
// RCU read lock, as the table's callers do. The resize work is run inline
// between batches, as a workqueue would run it.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tarvo/jhash.h>
#include <tarvo/rhashtable.h>

using namespace tarvo;

namespace {

std::mutex work_lock; // guards work_queue
std::deque<rht_work*> work_queue;

void run_work()
{
	for (;;) {
		rht_work* w;
		{
			std::lock_guard<std::mutex> g(work_lock);
			if (work_queue.empty())
				return;
			w = work_queue.front();
			work_queue.pop_front();
		}
		__atomic_store_n(&w->pending, 0UL, __ATOMIC_SEQ_CST);
		w->func(w);
	}
}

struct Obj {
	u64 key;
	u64 value;
	rht_node node;
};

struct Table {
	rhashtable ht;
	std::vector<Obj> objs;

	explicit Table(size_t n) : objs(n)
	{
		rht_params p{};
		p.key_len = sizeof(u64);
		p.key_offset = offsetof(Obj, key);
		p.head_offset = offsetof(Obj, node);
		p.automatic_shrinking = true;
		if (rhashtable_init(&ht, &p))
			std::abort();
		for (size_t i = 0; i < n; i++) {
			objs[i].key = i * 2654435761u;
			objs[i].value = i;
			if (rhashtable_insert_fast(&ht, &objs[i].node))
				std::abort();
			if (i % 1024 == 0)
				run_work();
		}
		run_work();
	}
	~Table() { rhashtable_destroy(&ht); }
};

// The peer's hash: the one the table uses for an 8-byte key.
struct JhashKey {
	size_t operator()(u64 key) const { return jhash2(reinterpret_cast<const u32*>(&key), 2, 0x9e3779b9); }
};
using PeerMap = std::unordered_map<u64, u64, JhashKey>;

std::vector<u64> probe_keys(size_t n, bool hits)
{
	std::mt19937_64 rng(7);
	std::vector<u64> keys(4096);
	for (auto& k : keys)
		k = hits ? (rng() % n) * 2654435761u : (rng() | 1) * 2654435761u + 1;
	return keys;
}

void BM_rhashtable_lookup(benchmark::State& state, bool hits)
{
	size_t n = state.range(0);
	Table t(n);
	auto keys = probe_keys(n, hits);
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(rhashtable_lookup_fast(&t.ht, &keys[i++ & 4095]));
}

void BM_unordered_map_lookup(benchmark::State& state, bool hits)
{
	size_t n = state.range(0);
	PeerMap m;
	for (size_t i = 0; i < n; i++)
		m.emplace(i * 2654435761u, i);
	auto keys = probe_keys(n, hits);
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(m.find(keys[i++ & 4095]));
}

void BM_rhashtable_churn(benchmark::State& state)
{
	size_t n = state.range(0);
	Table t(n);
	size_t i = 0;
	for (auto _ : state) {
		Obj& o = t.objs[i++ % n];
		(void)rhashtable_remove_fast(&t.ht, &o.node);
		(void)rhashtable_insert_fast(&t.ht, &o.node);
		if ((i & 1023) == 0)
			run_work();
	}
}

void BM_unordered_map_churn(benchmark::State& state)
{
	size_t n = state.range(0);
	PeerMap m;
	for (size_t i = 0; i < n; i++)
		m.emplace(i * 2654435761u, i);
	size_t i = 0;
	for (auto _ : state) {
		u64 k = (i++ % n) * 2654435761u;
		m.erase(k);
		m.emplace(k, i);
	}
}

void BM_rhashtable_build(benchmark::State& state)
{
	for (auto _ : state) {
		Table t(state.range(0));
		benchmark::DoNotOptimize(t.ht.tbl);
	}
}

void BM_unordered_map_build(benchmark::State& state)
{
	for (auto _ : state) {
		PeerMap m;
		for (long i = 0; i < state.range(0); i++)
			m.emplace(i * 2654435761u, i);
		benchmark::DoNotOptimize(m.size());
	}
}

} // namespace

namespace tarvo {

u32 get_random_u32()
{
	static std::mt19937 rng(1);
	return static_cast<u32>(rng());
}

void cond_resched() {}

bool rht_queue_work(rht_work* work)
{
	if (__atomic_exchange_n(&work->pending, 1UL, __ATOMIC_SEQ_CST))
		return false;
	std::lock_guard<std::mutex> g(work_lock);
	work_queue.push_back(work);
	return true;
}

bool rht_cancel_work_sync(rht_work* work)
{
	std::lock_guard<std::mutex> g(work_lock);
	std::erase(work_queue, work);
	return __atomic_exchange_n(&work->pending, 0UL, __ATOMIC_SEQ_CST);
}

} // namespace tarvo

BENCHMARK_CAPTURE(BM_rhashtable_lookup, hit, true)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_unordered_map_lookup, hit, true)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_rhashtable_lookup, miss, false)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_unordered_map_lookup, miss, false)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_rhashtable_churn)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_unordered_map_churn)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_rhashtable_build)->Arg(1 << 16);
BENCHMARK(BM_unordered_map_build)->Arg(1 << 16);

BENCHMARK_MAIN();
