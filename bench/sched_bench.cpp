// The scheduler's hot paths on the host, beside peers.
//
// EevdfPick: the EEVDF pick over a queue of 10, 100 and 1000 runnable
// entities, beside the same entities in an ordered set (std::set, a
// red-black tree) by deadline, walked from the earliest deadline to the
// first eligible entity; EevdfPickDescent, a queue whose leftmost entities
// are ineligible, so that the pick takes its O(log n) descent by subtree
// minima where the ordered set has no choice but to step past them.
//
// CondvarPingPong: two host threads handing a turn back and forth on a
// std::condition_variable; the peer of the guest's switch benchmark
// (bench/sched_switch.py), one round trip per iteration.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../kernel/sched/fair.h"

namespace {

using namespace tarvo;

struct bench_queue {
	fair_rq q;
	std::vector<std::unique_ptr<fair_entity>> entities;

	// descent: the earliest deadlines belong to the entities furthest
	// ahead in virtual time, which are ineligible, so the pick must walk
	// down the tree instead of taking the leftmost entity.
	explicit bench_queue(int n, bool descent = false)
	{
		fair_rq_init(&q);
		std::mt19937_64 rng(n);
		for (int i = 0; i < n; i++) {
			auto e = std::make_unique<fair_entity>();
			int nice = static_cast<int>(rng() % 40) - 20;
			e->load.weight = static_cast<u64>(fair_nice_weights[nice + 20]) << 10;
			e->slice = 700000;
			if (descent) {
				e->vtime = q.vtime_base + static_cast<u64>(i) * 10000;
				e->vdeadline = q.vtime_base + 100000000 - static_cast<u64>(i) * 10000;
			} else {
				e->vtime = q.vtime_base + rng() % 20000000;
				e->vdeadline = e->vtime + 1 + rng() % 3000000;
			}
			e->queued = 1;
			fair_tree_insert(&q, e.get());
			q.nr_entities++;
			entities.push_back(std::move(e));
		}
	}
};

void EevdfPick(benchmark::State& state)
{
	bench_queue b(static_cast<int>(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(fair_pick_earliest_eligible(&b.q));
}
BENCHMARK(EevdfPick)->Arg(10)->Arg(100)->Arg(1000);

void EevdfPickDescent(benchmark::State& state)
{
	bench_queue b(static_cast<int>(state.range(0)), true);
	for (auto _ : state)
		benchmark::DoNotOptimize(fair_pick_earliest_eligible(&b.q));
}
BENCHMARK(EevdfPickDescent)->Arg(10)->Arg(100)->Arg(1000);

// The peer: the entities ordered by deadline (ties by address), the first
// eligible one in that order picked.
struct by_deadline {
	bool operator()(const fair_entity* a, const fair_entity* b) const
	{
		s64 d = static_cast<s64>(a->vdeadline - b->vdeadline);
		return d < 0 || (d == 0 && a < b);
	}
};

void OrderedSetPick(benchmark::State& state)
{
	bench_queue b(static_cast<int>(state.range(0)), state.range(1) != 0);
	std::set<fair_entity*, by_deadline> queue;
	for (auto& e : b.entities)
		queue.insert(e.get());
	for (auto _ : state) {
		fair_entity* pick = nullptr;
		for (fair_entity* e : queue) {
			if (fair_entity_eligible(&b.q, e)) {
				pick = e;
				break;
			}
		}
		benchmark::DoNotOptimize(pick);
	}
}
BENCHMARK(OrderedSetPick)->ArgsProduct({ { 10, 100, 1000 }, { 0, 1 } });

void CondvarPingPong(benchmark::State& state)
{
	std::mutex m;
	std::condition_variable cv;
	int turn = 0; // 1: the echo thread's turn, 0: ours
	bool stop = false;
	std::thread echo([&] {
		std::unique_lock<std::mutex> lock(m);
		for (;;) {
			cv.wait(lock, [&] { return turn == 1 || stop; });
			if (stop)
				return;
			turn = 0;
			cv.notify_all();
		}
	});
	for (auto _ : state) {
		std::unique_lock<std::mutex> lock(m);
		turn = 1;
		cv.notify_all();
		cv.wait(lock, [&] { return turn == 0; });
	}
	{
		std::lock_guard<std::mutex> lock(m);
		stop = true;
	}
	cv.notify_all();
	echo.join();
}
BENCHMARK(CondvarPingPong)->UseRealTime();

} // namespace
