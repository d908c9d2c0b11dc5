// Uncontended lock and unlock on one host thread, each beside a peer of its
// kind: the sleeping mutex (one compare-and-swap each way on the owner
// word) beside std::mutex; the spinlock (a compare-and-swap to take, a byte
// store to release, and the preemption count) beside the two plain spin
// locks user space writes for itself, a ticket lock and a test-and-set lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include <tarvo/mutex.h>
#include <tarvo/spinlock.h>

namespace {

using namespace tarvo;

// The critical section every case guards.
template <typename Lock, typename Unlock>
void run(benchmark::State& state, Lock lock, Unlock unlock)
{
	long guarded = 0;
	for (auto _ : state) {
		lock();
		benchmark::DoNotOptimize(++guarded);
		unlock();
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_mutex_tarvo(benchmark::State& state)
{
	DEFINE_MUTEX(m);
	run(state, [&] { mutex_lock(&m); }, [&] { mutex_unlock(&m); });
}
BENCHMARK(BM_mutex_tarvo);

void BM_mutex_std(benchmark::State& state)
{
	std::mutex m;
	run(state, [&] { m.lock(); }, [&] { m.unlock(); });
}
BENCHMARK(BM_mutex_std);

void BM_spinlock_tarvo(benchmark::State& state)
{
	DEFINE_SPINLOCK(lock);
	run(state, [&] { spin_lock(&lock); }, [&] { spin_unlock(&lock); });
}
BENCHMARK(BM_spinlock_tarvo);

// Take a ticket, wait until it is served; release serves the next.
class ticket_lock {
public:
	void lock()
	{
		const unsigned int mine = next_.fetch_add(1, std::memory_order_relaxed);
		while (serving_.load(std::memory_order_acquire) != mine)
			__builtin_ia32_pause();
	}
	void unlock() { serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
	std::atomic<unsigned int> next_{0};
	std::atomic<unsigned int> serving_{0};
};

void BM_spinlock_ticket(benchmark::State& state)
{
	ticket_lock lock;
	run(state, [&] { lock.lock(); }, [&] { lock.unlock(); });
}
BENCHMARK(BM_spinlock_ticket);

// Exchange until the word was free; spin on plain reads meanwhile.
class tas_lock {
public:
	void lock()
	{
		while (held_.exchange(true, std::memory_order_acquire))
			while (held_.load(std::memory_order_relaxed))
				__builtin_ia32_pause();
	}
	void unlock() { held_.store(false, std::memory_order_release); }

private:
	std::atomic<bool> held_{false};
};

void BM_spinlock_tas(benchmark::State& state)
{
	tas_lock lock;
	run(state, [&] { lock.lock(); }, [&] { lock.unlock(); });
}
BENCHMARK(BM_spinlock_tas);

} // namespace
