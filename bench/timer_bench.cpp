// The timer wheel and the high-resolution timers against a std::multimap
// timer queue doing the same work: arming timers at random expiries,
// cancelling them, and expiring them as time advances. Each case runs
// right before its peer; the figures are printed side by side, with the
// ratio, at the end of the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/host/time/fake_clock.h"

#include <tarvo/hrtimer.h>
#include <tarvo/jiffies.h>
#include <tarvo/tick.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>

namespace {

using namespace tarvo;

constexpr int timers = 1024;
// Timeouts as they come: mostly short, some long (jiffies).
std::vector<unsigned long> make_delays(unsigned long spread)
{
	std::mt19937_64 rng(42);
	std::vector<unsigned long> d(timers);
	for (auto& v : d)
		v = 1 + rng() % (rng() % 4 ? spread / 16 : spread);
	return d;
}

void noop_timer(timer_list*) {}
hrtimer_restart noop_hrtimer(hrtimer*) { return HRTIMER_NORESTART; }

struct peer_item {
	std::multimap<u64, peer_item*>::iterator it;
	bool queued = false;
};

bool started;
void start()
{
	if (started)
		return;
	started = true;
	timer_wheel_init();
	hrtimer_subsys_init();
	fake_clock::boot(1700000000, 1000000000, 400);
}

// --- Arm and cancel -------------------------------------------------------------------

void BM_wheel_arm_cancel(benchmark::State& state)
{
	start();
	std::vector<timer_list> t(timers);
	for (auto& x : t)
		timer_setup(&x, noop_timer, 0);
	auto delays = make_delays(100000);
	for (auto _ : state) {
		for (int i = 0; i < timers; i++)
			(void)mod_timer(&t[i], jiffies + delays[i]);
		for (int i = 0; i < timers; i++)
			(void)timer_delete(&t[i]);
	}
	state.SetItemsProcessed(state.iterations() * timers);
}

void BM_map_arm_cancel(benchmark::State& state)
{
	std::multimap<u64, peer_item*> q;
	std::vector<peer_item> t(timers);
	auto delays = make_delays(100000);
	u64 now = 1000;
	for (auto _ : state) {
		for (int i = 0; i < timers; i++) {
			t[i].it = q.emplace(now + delays[i], &t[i]);
			t[i].queued = true;
		}
		for (int i = 0; i < timers; i++) {
			q.erase(t[i].it);
			t[i].queued = false;
		}
	}
	state.SetItemsProcessed(state.iterations() * timers);
}

void BM_hrtimer_arm_cancel(benchmark::State& state)
{
	start();
	std::vector<hrtimer> t(timers);
	for (auto& x : t) {
		hrtimer_init(&x, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		x.function = noop_hrtimer;
	}
	auto delays = make_delays(10000000);
	ktime_t now = ktime_get();
	for (auto _ : state) {
		for (int i = 0; i < timers; i++)
			hrtimer_start(&t[i], now + static_cast<ktime_t>(delays[i]) * 1000, HRTIMER_MODE_ABS);
		for (int i = 0; i < timers; i++)
			(void)hrtimer_try_to_cancel(&t[i]);
	}
	state.SetItemsProcessed(state.iterations() * timers);
}

void BM_map_hr_arm_cancel(benchmark::State& state)
{
	std::multimap<u64, peer_item*> q;
	std::vector<peer_item> t(timers);
	auto delays = make_delays(10000000);
	u64 now = 1000000000;
	for (auto _ : state) {
		for (int i = 0; i < timers; i++)
			t[i].it = q.emplace(now + delays[i] * 1000, &t[i]);
		for (int i = 0; i < timers; i++)
			q.erase(t[i].it);
	}
	state.SetItemsProcessed(state.iterations() * timers);
}

// --- Expiry ---------------------------------------------------------------------------------

// All timers armed within the next 512 jiffies, then time runs until every
// one has expired.
void BM_wheel_expire(benchmark::State& state)
{
	start();
	std::vector<timer_list> t(timers);
	for (auto& x : t)
		timer_setup(&x, noop_timer, 0);
	auto delays = make_delays(512);
	for (auto _ : state) {
		for (int i = 0; i < timers; i++)
			(void)mod_timer(&t[i], jiffies + delays[i]);
		for (int j = 0; j < 600; j++) {
			jiffies++;
			timer_softirq_run();
		}
	}
	state.SetItemsProcessed(state.iterations() * timers);
}

// The peer's expiry: the queue is armed with the same delays, then time
// advances in `steps` of `unit` and the due entries are taken from the front.
void map_expire(benchmark::State& state, unsigned long spread, u64 unit)
{
	std::multimap<u64, peer_item*> q;
	std::vector<peer_item> t(timers);
	auto delays = make_delays(spread);
	u64 now = 1000000000;
	for (auto _ : state) {
		for (int i = 0; i < timers; i++)
			t[i].it = q.emplace(now + delays[i] * unit, &t[i]);
		for (int j = 0; j < 600; j++) {
			now += spread == 512 ? unit : 10 * unit;
			while (!q.empty() && q.begin()->first <= now) {
				peer_item* p = q.begin()->second;
				q.erase(q.begin());
				benchmark::DoNotOptimize(p);
			}
		}
	}
	state.SetItemsProcessed(state.iterations() * timers);
}

// Jiffies: one per step.
void BM_map_expire(benchmark::State& state) { map_expire(state, 512, 1); }

// Timers within the next 5 ms; the tick's run expires them as the clock
// advances in 10 us steps.
void BM_hrtimer_expire(benchmark::State& state)
{
	start();
	std::vector<hrtimer> t(timers);
	for (auto& x : t) {
		hrtimer_init(&x, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		x.function = noop_hrtimer;
	}
	auto delays = make_delays(5000);
	for (auto _ : state) {
		ktime_t now = ktime_get();
		for (int i = 0; i < timers; i++)
			hrtimer_start(&t[i], now + static_cast<ktime_t>(delays[i]) * 1000, HRTIMER_MODE_ABS);
		for (int j = 0; j < 600; j++) {
			fake_clock::cycles += 10000;
			hrtimer_tick_run();
		}
	}
	state.SetItemsProcessed(state.iterations() * timers);
}

// Microseconds in nanoseconds: 10 us per step.
void BM_map_hr_expire(benchmark::State& state) { map_expire(state, 5000, 1000); }

struct pair {
	const char* name;
	void (*ours)(benchmark::State&);
	const char* peer_name;
	void (*peer)(benchmark::State&);
};

const pair pairs[] = {
	{ "BM_wheel_arm_cancel", BM_wheel_arm_cancel, "BM_map_arm_cancel", BM_map_arm_cancel },
	{ "BM_wheel_expire", BM_wheel_expire, "BM_map_expire", BM_map_expire },
	{ "BM_hrtimer_arm_cancel", BM_hrtimer_arm_cancel, "BM_map_hr_arm_cancel", BM_map_hr_arm_cancel },
	{ "BM_hrtimer_expire", BM_hrtimer_expire, "BM_map_hr_expire", BM_map_hr_expire },
};

// Collects the median per-timer times and prints each case beside its peer.
class PairReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run>& runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const auto& r : runs) {
			// The median of the repetitions.
			if (r.aggregate_name != "median")
				continue;
			double items = r.counters.count("items_per_second") ? r.counters.at("items_per_second").value : 0;
			times_[r.run_name.function_name] = items ? 1e9 / items : 0;
		}
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		std::printf("\n%-24s %12s %-22s %12s %8s\n", "case", "ns/timer", "peer (std::multimap)", "ns/timer", "ratio");
		for (const pair& p : pairs) {
			double ours = times_[p.name], peer = times_[p.peer_name];
			if (ours > 0 && peer > 0)
				std::printf("%-24s %12.2f %-22s %12.2f %8.2f\n", p.name + 3, ours, p.peer_name + 3, peer,
					    peer / ours);
		}
		std::printf("(ratio = peer time / our time; above 1 means ours is faster)\n");
	}

private:
	std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	for (const pair& p : pairs) {
		benchmark::RegisterBenchmark(p.name, p.ours)->Repetitions(5)->ReportAggregatesOnly(true);
		benchmark::RegisterBenchmark(p.peer_name, p.peer)->Repetitions(5)->ReportAggregatesOnly(true);
	}
	PairReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
}
