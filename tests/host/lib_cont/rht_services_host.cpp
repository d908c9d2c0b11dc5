#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "rht_services_host.h"

#include <tarvo/rhashtable-services.h>

namespace {

std::mutex lock; // guards queue and running
std::condition_variable changed;
std::deque<tarvo::rht_work*> queue;
tarvo::rht_work* running;
std::thread worker;
std::atomic<bool> worker_stop{false};

bool run_one()
{
	tarvo::rht_work* w;
	{
		std::unique_lock<std::mutex> g(lock);
		if (queue.empty())
			return false;
		w = queue.front();
		queue.pop_front();
		running = w;
		__atomic_store_n(&w->pending, 0UL, __ATOMIC_SEQ_CST);
	}
	w->func(w);
	{
		std::lock_guard<std::mutex> g(lock);
		running = nullptr;
	}
	changed.notify_all();
	return true;
}

} // namespace

namespace rht_host {

int run_queued_work()
{
	int n = 0;
	while (run_one())
		n++;
	return n;
}

int queued_work()
{
	std::lock_guard<std::mutex> g(lock);
	return static_cast<int>(queue.size());
}

void start_worker()
{
	worker_stop = false;
	worker = std::thread([] {
		while (!worker_stop.load()) {
			if (!run_one())
				std::this_thread::yield();
		}
	});
}

void stop_worker()
{
	worker_stop = true;
	worker.join();
}

} // namespace rht_host

namespace tarvo {

u32 get_random_u32()
{
	static std::mutex m;
	static std::mt19937 rng(4242);
	std::lock_guard<std::mutex> g(m);
	return static_cast<u32>(rng());
}

void cond_resched() { std::this_thread::yield(); }

bool rht_queue_work(rht_work* work)
{
	if (__atomic_exchange_n(&work->pending, 1UL, __ATOMIC_SEQ_CST))
		return false;
	std::lock_guard<std::mutex> g(lock);
	queue.push_back(work);
	return true;
}

bool rht_cancel_work_sync(rht_work* work)
{
	std::unique_lock<std::mutex> g(lock);
	bool was_pending = false;
	for (auto it = queue.begin(); it != queue.end(); ++it) {
		if (*it == work) {
			queue.erase(it);
			was_pending = true;
			break;
		}
	}
	__atomic_store_n(&work->pending, 0UL, __ATOMIC_SEQ_CST);
	changed.wait(g, [&] { return running != work; });
	return was_pending;
}

} // namespace tarvo
