// Priority-inheritance mutexes: waiter order, boosting along chains of
// locks and its undoing, deadlock detection and the chain-depth limit.
// Waiters other than the test thread are model tasks (records with a
// priority that never run), queued through the proxy operations.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/errno.h>
#include <tarvo/rtmutex.h>
#include <tarvo/sched_sleep.h>

#include "tarvo_host_sched.h"

using namespace tarvo;
using tarvo_host::task_prio;

namespace {

constexpr int FAIR = 120;

struct ModelTask {
	task_struct* task;
	explicit ModelTask(int prio, int pid = 1) : task(tarvo_host::model_task_create(prio, pid)) {}
	~ModelTask() { tarvo_host::model_task_destroy(task); }
	ModelTask(const ModelTask&) = delete;
	ModelTask& operator=(const ModelTask&) = delete;
};

std::unique_ptr<rt_mutex> new_lock()
{
	auto lock = std::make_unique<rt_mutex>();
	rt_mutex_init(lock.get());
	return lock;
}

unsigned long owner_word(const rt_mutex& lock) { return __atomic_load_n(&lock.owner, __ATOMIC_ACQUIRE); }

// Tasks 0..n each own lock i; task i (1 <= i < n) waits on lock i + 1, so
// the chain from lock 1 crosses n locks. Returns what task 0 gets when it
// finally blocks on lock 1.
struct Chain {
	std::vector<std::unique_ptr<ModelTask>> tasks;
	std::vector<std::unique_ptr<rt_mutex>> locks;
	std::vector<rt_mutex_wait_entry> entries;

	explicit Chain(int n, int head_prio = FAIR) : entries(static_cast<size_t>(n) + 1)
	{
		for (int i = 0; i <= n; i++) {
			tasks.push_back(std::make_unique<ModelTask>(i == 0 ? head_prio : FAIR, i));
			locks.push_back(new_lock());
			rt_mutex_wait_entry own;
			EXPECT_EQ(pi_start_proxy_lock(locks[i].get(), &own, task(i)), 1);
		}
		for (int i = n - 1; i >= 1; i--)
			EXPECT_EQ(pi_start_proxy_lock(locks[i + 1].get(), &entries[i], task(i)), 0) << i;
	}
	task_struct* task(int i) { return tasks[static_cast<size_t>(i)]->task; }
	int block_head() { return pi_start_proxy_lock(locks[1].get(), &entries[0], task(0)); }
};

TEST(RtMutexChain, DepthLimitGivesDeadlock)
{
	struct Case {
		int limit;
		int locks; // in the chain the head blocks on
		int expect;
	} cases[] = {
		{ 4, 3, 0 },
		{ 4, 5, 0 },
		{ 4, 6, -EDEADLK },
		{ 1024, 1025, 0 },
		{ 1024, 1026, -EDEADLK },
	};
	int saved = max_lock_depth;
	for (const Case& c : cases) {
		max_lock_depth = c.limit;
		Chain chain(c.locks);
		EXPECT_EQ(chain.block_head(), c.expect) << c.limit << " " << c.locks;
		if (c.expect) {
			EXPECT_EQ(rb_first_cached(&chain.locks[1]->waiters), nullptr); // the head left again
	}
	max_lock_depth = saved;
		}
}

TEST(RtMutexChain, CyclesAreDeadlocks)
{
	ModelTask a(FAIR), b(FAIR), c(FAIR);
	auto la = new_lock(), lb = new_lock(), lc = new_lock();
	rt_mutex_wait_entry own, ea, eb, ec;
	ASSERT_EQ(pi_start_proxy_lock(la.get(), &own, a.task), 1);
	ASSERT_EQ(pi_start_proxy_lock(lb.get(), &own, b.task), 1);
	ASSERT_EQ(pi_start_proxy_lock(lc.get(), &own, c.task), 1);
	// A lock its blocker owns.
	EXPECT_EQ(pi_start_proxy_lock(la.get(), &ea, a.task), -EDEADLK);
	// a -> lb (b) -> lc (c) -> la (a): c closes the cycle.
	EXPECT_EQ(pi_start_proxy_lock(lb.get(), &ea, a.task), 0);
	EXPECT_EQ(pi_start_proxy_lock(lc.get(), &eb, b.task), 0);
	EXPECT_EQ(pi_start_proxy_lock(la.get(), &ec, c.task), -EDEADLK);
	// c was taken off la again: la has no waiters.
	EXPECT_EQ(owner_word(*la) & RT_MUTEX_HAS_WAITERS, 0UL);
	EXPECT_TRUE(pi_cleanup_proxy_lock(lc.get(), &eb));
	EXPECT_TRUE(pi_cleanup_proxy_lock(lb.get(), &ea));
}

// t1 (prio 10) waits on l1 held by t2, which waits on l2 held by t3: both
// owners run at 10; a more urgent waiter on l2 lifts only t3; leaving
// undoes each boost.
TEST(RtMutexBoost, PropagatesAlongTheChainAndUndoes)
{
	ModelTask t1(10), t2(FAIR), t3(FAIR), t4(5);
	auto l1 = new_lock(), l2 = new_lock();
	rt_mutex_wait_entry own, e1, e2, e4;
	ASSERT_EQ(pi_start_proxy_lock(l1.get(), &own, t2.task), 1);
	ASSERT_EQ(pi_start_proxy_lock(l2.get(), &own, t3.task), 1);
	ASSERT_EQ(pi_start_proxy_lock(l2.get(), &e2, t2.task), 0);
	EXPECT_EQ(task_prio(t3.task), FAIR); // fair waiters boost nobody
	ASSERT_EQ(pi_start_proxy_lock(l1.get(), &e1, t1.task), 0);
	EXPECT_EQ(task_prio(t2.task), 10);
	EXPECT_EQ(task_prio(t3.task), 10);
	ASSERT_EQ(pi_start_proxy_lock(l2.get(), &e4, t4.task), 0);
	EXPECT_EQ(task_prio(t2.task), 10);
	EXPECT_EQ(task_prio(t3.task), 5);
	EXPECT_TRUE(pi_cleanup_proxy_lock(l1.get(), &e1));
	EXPECT_EQ(task_prio(t2.task), FAIR);
	EXPECT_EQ(task_prio(t3.task), 5);
	EXPECT_TRUE(pi_cleanup_proxy_lock(l2.get(), &e4));
	EXPECT_EQ(task_prio(t3.task), FAIR);
	// A priority change of a blocked task is carried along the chain.
	tarvo_host::set_policy_prio(t2.task, 20);
	pi_adjust_chain(t2.task);
	EXPECT_EQ(task_prio(t3.task), 20);
	EXPECT_TRUE(pi_cleanup_proxy_lock(l2.get(), &e2));
	EXPECT_EQ(task_prio(t3.task), FAIR);
}

TEST(RtMutexBoost, OwnerIsTheCallingThread)
{
	ModelTask urgent(10);
	auto lock = new_lock();
	rt_mutex_lock(lock.get());
	EXPECT_EQ(owner_word(*lock), reinterpret_cast<unsigned long>(get_current()));
	rt_mutex_wait_entry e;
	ASSERT_EQ(pi_start_proxy_lock(lock.get(), &e, urgent.task), 0);
	EXPECT_EQ(task_prio(get_current()), 10);
	// The unlock de-boosts before handing over, and leaves the bare
	// has-waiters bit for the woken waiter: a fair trylock cannot steal.
	rt_mutex_unlock(lock.get());
	EXPECT_EQ(task_prio(get_current()), FAIR);
	EXPECT_EQ(owner_word(*lock), RT_MUTEX_HAS_WAITERS);
	EXPECT_EQ(rt_mutex_trylock(lock.get()), 0);
	EXPECT_FALSE(pi_cleanup_proxy_lock(lock.get(), &e)); // the waiter takes it
	EXPECT_EQ(rt_mutex_owner(lock.get()), urgent.task);
}

TEST(RtMutexWaiters, PriorityOrderAndStealing)
{
	ModelTask owner(FAIR), w50(50), w10a(10), w30(30), w10b(10), fair(FAIR), thief(5);
	auto lock = new_lock();
	rt_mutex_wait_entry own, e50, e10a, e30, e10b, ef, et;
	ASSERT_EQ(pi_start_proxy_lock(lock.get(), &own, owner.task), 1);
	for (auto [e, t] : { std::pair{ &e50, w50.task }, { &e10a, w10a.task }, { &e30, w30.task },
			     { &e10b, w10b.task } })
		ASSERT_EQ(pi_start_proxy_lock(lock.get(), e, t), 0);
	std::vector<task_struct*> order;
	for (rb_tree_node* n = rb_first_cached(&lock->waiters); n; n = rb_next(n))
		order.push_back(rb_entry(n, rt_mutex_wait_entry, lock_key.node)->task);
	EXPECT_EQ(order, (std::vector<task_struct*>{ w10a.task, w10b.task, w30.task, w50.task }));
	EXPECT_EQ(task_prio(owner.task), 10);
	// Handed over: the lock is free with waiters; only a more urgent task
	// than the top waiter may take it first.
	spin_lock_irq(&lock->wait_lock);
	__atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
	spin_unlock_irq(&lock->wait_lock);
	EXPECT_EQ(pi_start_proxy_lock(lock.get(), &ef, fair.task), 0); // queued, not taken
	EXPECT_EQ(pi_start_proxy_lock(lock.get(), &et, thief.task), 1);
	EXPECT_EQ(rt_mutex_owner(lock.get()), thief.task);
	EXPECT_EQ(task_prio(thief.task), 5);
}

TEST(RtMutexThreads, MutualExclusionAndFastPath)
{
	auto lock = new_lock();
	rt_mutex_lock(lock.get());
	EXPECT_EQ(owner_word(*lock), reinterpret_cast<unsigned long>(get_current()));
	rt_mutex_unlock(lock.get());
	EXPECT_EQ(owner_word(*lock), 0UL);
	EXPECT_EQ(rt_mutex_trylock(lock.get()), 1);
	rt_mutex_unlock(lock.get());

	long counter = 0;
	std::atomic<int> inside{0};
	std::atomic<bool> overlap{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 20000; i++) {
				rt_mutex_lock(lock.get());
				if (inside.fetch_add(1) != 0)
					overlap = true;
				counter++;
				inside.fetch_sub(1);
				rt_mutex_unlock(lock.get());
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_FALSE(overlap.load());
	EXPECT_EQ(counter, 80000);
	EXPECT_EQ(owner_word(*lock), 0UL);
}

TEST(RtMutexThreads, InterruptibleWaitEndsOnSignal)
{
	auto lock = new_lock();
	rt_mutex_lock(lock.get());
	int got = 1;
	std::thread waiter([&] {
		tarvo_host::set_signal_pending(true);
		got = rt_mutex_lock_interruptible(lock.get());
		tarvo_host::set_signal_pending(false);
	});
	waiter.join();
	EXPECT_EQ(got, -EINTR);
	EXPECT_EQ(owner_word(*lock), reinterpret_cast<unsigned long>(get_current()));
	rt_mutex_unlock(lock.get());
	EXPECT_EQ(owner_word(*lock), 0UL);
}

} // namespace
