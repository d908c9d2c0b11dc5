// Queue-and-run latency of a work item against a std::thread pool doing the
// same work: the caller hands over one job, a worker thread runs it, and
// the job wakes the caller, which waits for it. Workers block between jobs
// in both: ours on their task state, the peer's on a condition variable.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../tests/host/workqueue/wq_host.h"

#include <tarvo/completion.h>
#include <tarvo/workqueue.h>

namespace {

using namespace tarvo;

struct round_trip {
	work_item work;
	completion done;
};

void round_trip_fn(work_item* work) { complete(&entry_of(work, round_trip, work)->done); }

void BM_wq_queue_run(benchmark::State& state)
{
	wq_host::start();
	round_trip rt;
	INIT_WORK(&rt.work, round_trip_fn);
	init_completion(&rt.done);
	for (auto _ : state) {
		(void)queue_work(system_wq, &rt.work);
		wait_for_completion(&rt.done);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_wq_queue_run);

// The peer: one worker thread, a job queue under a mutex, condition
// variables both ways.
class thread_pool {
public:
	thread_pool() : worker_([this] { run(); }) {}
	~thread_pool()
	{
		{
			std::lock_guard<std::mutex> g(lock_);
			stop_ = true;
		}
		more_.notify_one();
		worker_.join();
	}
	void submit(void (*job)(void*), void* arg)
	{
		{
			std::lock_guard<std::mutex> g(lock_);
			jobs_.push_back({ job, arg });
		}
		more_.notify_one();
	}

private:
	struct job_entry {
		void (*fn)(void*);
		void* arg;
	};
	void run()
	{
		std::unique_lock<std::mutex> g(lock_);
		for (;;) {
			more_.wait(g, [this] { return stop_ || !jobs_.empty(); });
			if (jobs_.empty())
				return;
			job_entry j = jobs_.front();
			jobs_.pop_front();
			g.unlock();
			j.fn(j.arg);
			g.lock();
		}
	}
	std::mutex lock_;
	std::condition_variable more_;
	std::deque<job_entry> jobs_;
	bool stop_ = false;
	std::thread worker_;
};

struct peer_round_trip {
	std::mutex lock;
	std::condition_variable cv;
	bool done = false;
};

void peer_job(void* arg)
{
	auto* rt = static_cast<peer_round_trip*>(arg);
	{
		std::lock_guard<std::mutex> g(rt->lock);
		rt->done = true;
	}
	rt->cv.notify_one();
}

void BM_threadpool_queue_run(benchmark::State& state)
{
	thread_pool pool;
	peer_round_trip rt;
	for (auto _ : state) {
		pool.submit(peer_job, &rt);
		std::unique_lock<std::mutex> g(rt.lock);
		rt.cv.wait(g, [&] { return rt.done; });
		rt.done = false;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_threadpool_queue_run);

} // namespace
