// The sleeping mutex's uncontended lock and unlock (one compare-and-swap
// each on the owner word) beside std::mutex doing the same, on one host
// thread; and the spinlock's, beside the same peer.
#include <benchmark/benchmark.h>

#include <mutex>

#include <tarvo/mutex.h>
#include <tarvo/spinlock.h>

namespace {

using namespace tarvo;

void BM_mutex_tarvo(benchmark::State& state)
{
	DEFINE_MUTEX(m);
	long guarded = 0;
	for (auto _ : state) {
		mutex_lock(&m);
		benchmark::DoNotOptimize(++guarded);
		mutex_unlock(&m);
	}
}
BENCHMARK(BM_mutex_tarvo);

void BM_spinlock_tarvo(benchmark::State& state)
{
	DEFINE_SPINLOCK(lock);
	long guarded = 0;
	for (auto _ : state) {
		spin_lock(&lock);
		benchmark::DoNotOptimize(++guarded);
		spin_unlock(&lock);
	}
}
BENCHMARK(BM_spinlock_tarvo);

void BM_mutex_std(benchmark::State& state)
{
	std::mutex m;
	long guarded = 0;
	for (auto _ : state) {
		m.lock();
		benchmark::DoNotOptimize(++guarded);
		m.unlock();
	}
}
BENCHMARK(BM_mutex_std);

} // namespace
