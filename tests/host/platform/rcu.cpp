// RCU for host tests: each thread that reads registers once; a read-side
// section costs what the image's costs (a call and a per-thread nesting
// count), plus a relaxed store of the grace-period number the outermost
// section entered under. A grace period ends when no reader of an older
// number remains. Readers take no memory barrier: the writer makes every
// running thread of the process take one (the host's process-wide barrier
// call) before it looks at the readers, so that a reader's entry is either
// seen by the writer or the reader sees what the writer changed before.
// Where that call is refused, readers take the barrier themselves.
// Callbacks queue up and run after a grace period when the queue grows, on
// rcu_barrier(), or on tarvo_host::rcu_drain().
#include <sys/syscall.h>
#include <unistd.h>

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
	uint64_t entered = 0; // grace-period number; 0: outside any section
	int nesting = 0;
};

std::atomic<uint64_t> gp_number{1};
std::mutex readers_lock;             // guards `readers`
std::vector<Reader*> readers;
std::mutex callbacks_lock;           // guards `callbacks`
std::vector<tarvo::rcu_head*> callbacks;
constexpr size_t callback_batch = 4096;

// The host's process-wide memory barrier (commands of its system call).
constexpr int membarrier_private_expedited = 1 << 3;
constexpr int membarrier_register_private_expedited = 1 << 4;
std::once_flag barrier_setup;
bool readers_fence; // set once, before the first reader registers

void setup_barrier()
{
	std::call_once(barrier_setup, [] {
#if defined(__SANITIZE_THREAD__)
		// The thread sanitizer does not know the system call's ordering.
		readers_fence = true;
#else
		readers_fence = syscall(SYS_membarrier, membarrier_register_private_expedited, 0, 0) != 0;
#endif
	});
}

void barrier_all_threads()
{
	if (!readers_fence && syscall(SYS_membarrier, membarrier_private_expedited, 0, 0) != 0)
		std::abort(); // registered, so it cannot fail
}

struct ReaderRegistration;
thread_local Reader* this_thread_reader; // trivial: no guard on the fast path

struct ReaderRegistration {
	Reader reader;
	ReaderRegistration()
	{
		setup_barrier();
		std::lock_guard<std::mutex> g(readers_lock);
		readers.push_back(&reader);
	}
	~ReaderRegistration()
	{
		std::lock_guard<std::mutex> g(readers_lock);
		std::erase(readers, &reader);
		this_thread_reader = nullptr;
	}
};

__attribute__((__noinline__)) Reader* register_this_thread()
{
	thread_local ReaderRegistration registration;
	this_thread_reader = &registration.reader;
	return this_thread_reader;
}

inline Reader* this_reader()
{
	Reader* r = this_thread_reader;
	return __builtin_expect(r != nullptr, 1) ? r : register_this_thread();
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

namespace {
std::atomic<unsigned long> softirq_quiescent_states{0};
}

unsigned long rcu_softirq_quiescent_states() { return softirq_quiescent_states; }

} // namespace tarvo_host

namespace tarvo {

void rcu_read_lock()
{
	Reader* r = this_reader();
	if (r->nesting++ == 0) {
		// Acquire: a reader that sees a new number sees what was
		// published before the writer advanced it.
		uint64_t gp = gp_number.load(std::memory_order_acquire);
		if (readers_fence)
			__atomic_store_n(&r->entered, gp, __ATOMIC_SEQ_CST);
		else
			__atomic_store_n(&r->entered, gp, __ATOMIC_RELAXED);
	}
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
}

void rcu_read_unlock()
{
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	Reader* r = this_thread_reader;
	// Release: the section's loads are done before the writer sees it left.
	if (--r->nesting == 0)
		__atomic_store_n(&r->entered, 0, __ATOMIC_RELEASE);
}

bool rcu_read_lock_held()
{
	Reader* r = this_thread_reader;
	return r && r->nesting > 0;
}

void synchronize_rcu()
{
	setup_barrier();
	uint64_t target = gp_number.fetch_add(1) + 1;
	// Every reader's entry so far is visible from here on, or that reader
	// sees the changes made before the grace period started.
	barrier_all_threads();
	std::lock_guard<std::mutex> g(readers_lock);
	for (Reader* r : readers) {
		for (;;) {
			uint64_t e = __atomic_load_n(&r->entered, __ATOMIC_SEQ_CST);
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

// kvfree_call_rcu() queues plain callbacks here.
void kvfree_rcu_barrier() { run_callbacks(); }

// Host threads are not interrupted: what interrupt entry and the softirq
// runner tell RCU is only counted.
void rcu_softirq_qs() { tarvo_host::softirq_quiescent_states++; }
void ct_interrupt_enter() {}
void ct_interrupt_exit() {}
void rcu_tick_check(int) {}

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
