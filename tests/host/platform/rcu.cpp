// RCU for host tests: readers publish the grace-period number they entered
// under; a grace period ends when no reader of an older number remains.
// Callbacks queue up and run after a grace period when the queue grows, on
// rcu_barrier(), or on tarvo_host::rcu_drain().
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>

#include "tarvo_host.h"

namespace {

struct Reader {
	std::atomic<uint64_t> entered{0}; // 0: outside any read-side section
	int nesting = 0;
};

std::atomic<uint64_t> gp_number{1};
std::mutex readers_lock;             // guards `readers`
std::vector<Reader*> readers;
std::mutex callbacks_lock;           // guards `callbacks`
std::vector<tarvo::rcu_head*> callbacks;
constexpr size_t callback_batch = 4096;

struct ReaderRegistration {
	Reader reader;
	ReaderRegistration()
	{
		std::lock_guard<std::mutex> g(readers_lock);
		readers.push_back(&reader);
	}
	~ReaderRegistration()
	{
		std::lock_guard<std::mutex> g(readers_lock);
		std::erase(readers, &reader);
	}
};

Reader& this_reader()
{
	thread_local ReaderRegistration registration;
	return registration.reader;
}

// kfree_rcu() stores the object's offset where a callback would be.
constexpr uintptr_t max_free_offset = 4096;

void run_callback(tarvo::rcu_head* head)
{
	auto offset = reinterpret_cast<uintptr_t>(__atomic_load_n(&head->func, __ATOMIC_RELAXED));
	if (offset < max_free_offset)
		tarvo::kfree(reinterpret_cast<char*>(head) - offset);
	else
		head->func(head);
}

void run_callbacks()
{
	std::vector<tarvo::rcu_head*> batch;
	{
		std::lock_guard<std::mutex> g(callbacks_lock);
		batch.swap(callbacks);
	}
	if (batch.empty())
		return;
	tarvo::synchronize_rcu();
	for (auto* head : batch)
		run_callback(head);
}

} // namespace

namespace tarvo_host {

void rcu_drain() { run_callbacks(); }

} // namespace tarvo_host

namespace tarvo {

void rcu_read_lock()
{
	Reader& r = this_reader();
	if (r.nesting++ == 0)
		r.entered.store(gp_number.load());
}

void rcu_read_unlock()
{
	Reader& r = this_reader();
	if (--r.nesting == 0)
		r.entered.store(0);
}

bool rcu_read_lock_held() { return this_reader().nesting > 0; }

void synchronize_rcu()
{
	uint64_t target = gp_number.fetch_add(1) + 1;
	std::lock_guard<std::mutex> g(readers_lock);
	for (Reader* r : readers) {
		for (;;) {
			uint64_t e = r->entered.load();
			if (e == 0 || e >= target)
				break;
			std::this_thread::yield();
		}
	}
}

void call_rcu(rcu_head* head, rcu_callback_t func)
{
	// The head may sit inside an object that readers still load from.
	__atomic_store_n(&head->func, func, __ATOMIC_RELAXED);
	size_t queued;
	{
		std::lock_guard<std::mutex> g(callbacks_lock);
		callbacks.push_back(head);
		queued = callbacks.size();
	}
	// Never wait for a grace period from inside a read-side section.
	if (queued >= callback_batch && !rcu_read_lock_held())
		run_callbacks();
}

void rcu_barrier() { run_callbacks(); }

void kvfree_call_rcu(rcu_head* head, void* ptr)
{
	auto offset = reinterpret_cast<uintptr_t>(head) - reinterpret_cast<uintptr_t>(ptr);
	if (offset >= max_free_offset) {
		// Too far for the offset encoding: wait here instead.
		synchronize_rcu();
		kfree(ptr);
		return;
	}
	call_rcu(head, reinterpret_cast<rcu_callback_t>(offset));
}

} // namespace tarvo
