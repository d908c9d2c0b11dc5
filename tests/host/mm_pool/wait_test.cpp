// Wait queues: insertion order, the wake walk's counting and stopping rules,
// key filtering, signals, and real threads sleeping and being woken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/wait.h>

#include "eventually.h"
#include "tarvo_host.h"
#include "tarvo_host_sched.h"

using namespace tarvo;

namespace {

// An entry whose callback records its call and answers as told; `want_key`
// filters like a keyed waiter (nullptr: any key).
struct probe {
	wait_entry entry;
	char name;
	int answer;
	void* want_key;
	std::string* log;
};

int probe_wake(wait_entry* e, unsigned int, int, void* key)
{
	auto* p = static_cast<probe*>(e->private_);
	if (p->want_key && p->want_key != key)
		return 0;
	*p->log += p->name;
	return p->answer;
}

struct probe_spec {
	char name;
	bool exclusive;
	int answer;
};

class probes {
public:
	probes(waitqueue_head* q, const std::vector<probe_spec>& specs) : q_(q), items_(specs.size())
	{
		for (size_t i = 0; i < specs.size(); i++) {
			probe& p = items_[i];
			p.name = specs[i].name;
			p.answer = specs[i].answer;
			p.want_key = nullptr;
			p.log = &log;
			init_waitqueue_func_entry(&p.entry, probe_wake, &p);
			if (specs[i].exclusive)
				add_wait_queue_exclusive(q, &p.entry);
			else
				add_wait_queue(q, &p.entry);
		}
	}
	~probes()
	{
		for (probe& p : items_)
			if (!list_empty(&p.entry.link))
				remove_wait_queue(q_, &p.entry);
	}
	probe& operator[](size_t i) { return items_[i]; }
	std::string log;

private:
	waitqueue_head* q_;
	std::vector<probe> items_;
};

std::string queue_order(waitqueue_head* q)
{
	std::string s;
	for (list_links* pos = q->head.next; pos != &q->head; pos = pos->next)
		s += static_cast<probe*>(list_entry(pos, wait_entry, link)->private_)->name;
	return s;
}

size_t queue_length(waitqueue_head* q) { return pool_test::locked_length(q->lock, &q->head); }

bool wait_for_length(waitqueue_head* q, size_t n)
{
	return pool_test::eventually([&] { return queue_length(q) == n; });
}

TEST(WaitQueue, InsertionOrder)
{
	struct row {
		const char* adds; // n: non-exclusive, x: exclusive, p: priority
		const char* order;
	} rows[] = {
		{ "nnn", "cba" },  // each non-exclusive entry goes to the front
		{ "xxx", "abc" },  // exclusive ones to the tail
		{ "nxn", "cab" },
		{ "pnp", "acb" },  // priority entries first, in the order added
		{ "xpnpx", "bdcae" },
	};
	for (const row& r : rows) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		std::string log;
		std::vector<probe> items(strlen(r.adds));
		for (size_t i = 0; i < items.size(); i++) {
			items[i] = probe{ {}, static_cast<char>('a' + i), 1, nullptr, &log };
			init_waitqueue_func_entry(&items[i].entry, probe_wake, &items[i]);
			switch (r.adds[i]) {
			case 'n': add_wait_queue(&q, &items[i].entry); break;
			case 'x': add_wait_queue_exclusive(&q, &items[i].entry); break;
			case 'p': add_wait_queue_priority(&q, &items[i].entry); break;
			}
		}
		EXPECT_EQ(queue_order(&q), r.order) << r.adds;
		for (probe& p : items)
			remove_wait_queue(&q, &p.entry);
		EXPECT_FALSE(waitqueue_active(&q));
	}
}

TEST(WaitQueue, WakeWalkCountsExclusiveWakeUps)
{
	struct row {
		std::vector<probe_spec> entries; // added in order: non-exclusive ones join at the front
		int nr_exclusive;
		const char* called; // in queue order
		int woken;	    // what __wake_up returns
	} rows[] = {
		// One non-exclusive and two exclusive waiters, one exclusive wake-up.
		{ { { 'n', false, 1 }, { 'a', true, 1 }, { 'b', true, 1 } }, 1, "na", 1 },
		{ { { 'a', true, 1 }, { 'b', true, 1 }, { 'n', false, 1 } }, 1, "na", 1 },
		// A callback answering 0 is not counted; the walk goes on.
		{ { { 'a', true, 0 }, { 'b', true, 1 }, { 'c', true, 1 } }, 1, "ab", 1 },
		// A negative answer stops the walk.
		{ { { 'a', true, 1 }, { 'b', true, -1 }, { 'c', true, 1 } }, 0, "ab", 1 },
		// 0 (or less) never stops on exclusive entries.
		{ { { 'a', true, 1 }, { 'b', true, 1 }, { 'c', true, 1 } }, 0, "abc", 3 },
		{ { { 'a', true, 1 }, { 'b', true, 1 }, { 'c', true, 1 } }, -2, "abc", 3 },
		{ { { 'a', true, 1 }, { 'b', true, 1 }, { 'c', true, 1 } }, 2, "ab", 2 },
		// Non-exclusive wake-ups are never counted.
		{ { { 'a', false, 1 }, { 'b', false, 1 } }, 1, "ba", 0 },
		{ {}, 1, "", 0 },
	};
	for (const row& r : rows) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		probes p(&q, r.entries);
		p.log.clear();
		EXPECT_EQ(__wake_up(&q, TASK_NORMAL, r.nr_exclusive, nullptr), r.woken) << r.called;
		EXPECT_EQ(p.log, r.called);
	}
}

TEST(WaitQueue, LockedKeyWakeFiltersByKey)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	int key_a, key_b;
	probes p(&q, { { 'a', true, 1 }, { 'b', true, 1 }, { 'c', true, 1 } });
	p[0].want_key = &key_a;
	p[1].want_key = &key_b;
	p[2].want_key = &key_b;
	struct row {
		void* key;
		const char* called;
	} rows[] = {
		{ &key_b, "b" },  // 'a' ignores it (0, not counted); 'b' is the one exclusive wake-up
		{ &key_a, "a" },
		{ nullptr, "" }, // nobody is interested
	};
	for (const row& r : rows) {
		p.log.clear();
		unsigned long flags;
		spin_lock_irqsave(&q.lock, flags);
		__wake_up_locked_key(&q, TASK_NORMAL, r.key);
		spin_unlock_irqrestore(&q.lock, flags);
		EXPECT_EQ(p.log, r.called);
	}
	// The synchronous form of a null head is ignored.
	__wake_up_sync_key(nullptr, TASK_NORMAL, nullptr);
}

TEST(WaitQueue, FinishWaitRemovesAStillQueuedEntry)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	wait_entry w;
	init_wait_entry(&w, 0);
	EXPECT_EQ(w.private_, get_current());
	prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
	EXPECT_TRUE(waitqueue_active(&q));
	EXPECT_EQ(tarvo_host::current_state(), TASK_UNINTERRUPTIBLE);
	prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE); // already queued: not added twice
	EXPECT_EQ(queue_length(&q), 1u);
	finish_wait(&q, &w);
	EXPECT_EQ(tarvo_host::current_state(), TASK_RUNNING);
	EXPECT_FALSE(waitqueue_active(&q));
	EXPECT_TRUE(list_empty(&w.link)); // self-linked, reusable
	finish_wait(&q, &w);		   // and a second finish finds nothing to do
}

TEST(WaitQueue, AutoremoveUnlinksOnlyWhenWoken)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	wait_entry w;
	init_wait_entry(&w, 0);
	prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
	// An interruptible-only wake-up does not match an uninterruptible sleeper.
	EXPECT_EQ(__wake_up(&q, TASK_INTERRUPTIBLE, 0, nullptr), 0);
	EXPECT_TRUE(waitqueue_active(&q));
	EXPECT_EQ(tarvo_host::current_state(), TASK_UNINTERRUPTIBLE);
	wake_up(&q); // waking oneself
	EXPECT_FALSE(waitqueue_active(&q));
	EXPECT_EQ(tarvo_host::current_state(), TASK_RUNNING);
	EXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT); // running: no sleep
	finish_wait(&q, &w);
}

TEST(WaitQueue, PrepareExclusiveReportsAnEmptyQueue)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	wait_entry a, b;
	init_wait_entry(&a, 0);
	init_wait_entry(&b, 0);
	EXPECT_TRUE(prepare_to_wait_exclusive(&q, &a, TASK_UNINTERRUPTIBLE));
	EXPECT_FALSE(prepare_to_wait_exclusive(&q, &a, TASK_UNINTERRUPTIBLE)); // already queued
	EXPECT_FALSE(prepare_to_wait_exclusive(&q, &b, TASK_UNINTERRUPTIBLE));
	EXPECT_TRUE(a.flags & WQ_FLAG_EXCLUSIVE);
	EXPECT_EQ(queue_length(&q), 2u);
	finish_wait(&q, &a);
	finish_wait(&q, &b);
	EXPECT_FALSE(waitqueue_active(&q));
}

TEST(WaitQueue, PrepareEventSeesOnlySignalsTheStateAllows)
{
	struct row {
		unsigned int state;
		bool signal, fatal;
		long result;
	} rows[] = {
		{ TASK_UNINTERRUPTIBLE, true, true, 0 },
		{ TASK_INTERRUPTIBLE, false, false, 0 },
		{ TASK_INTERRUPTIBLE, true, false, -ERESTARTSYS },
		{ TASK_KILLABLE, true, false, 0 },
		{ TASK_KILLABLE, true, true, -ERESTARTSYS },
	};
	for (const row& r : rows) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		wait_entry w;
		init_wait_entry(&w, 0);
		// Queued by an earlier round of the caller's loop.
		add_wait_queue(&q, &w);
		tarvo_host::set_signal_pending(r.signal, r.fatal);
		EXPECT_EQ(prepare_to_wait_event(&q, &w, r.state), r.result) << r.state;
		if (r.result) {
			EXPECT_TRUE(list_empty(&w.link));
			EXPECT_EQ(tarvo_host::current_state(), TASK_RUNNING);
		} else {
			EXPECT_EQ(queue_length(&q), 1u);
			EXPECT_EQ(tarvo_host::current_state(), r.state);
		}
		tarvo_host::set_signal_pending(false);
		finish_wait(&q, &w);
		EXPECT_FALSE(waitqueue_active(&q));
	}
}

TEST(WaitQueue, DoWaitIntrReturnsWithTheLockHeldOnASignal)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	wait_entry w;
	init_wait_entry(&w, 0);
	tarvo_host::set_signal_pending(true);
	spin_lock_irq(&q.lock);
	EXPECT_EQ(do_wait_intr_irq(&q, &w), -ERESTARTSYS);
	EXPECT_TRUE(spin_is_locked(&q.lock));
	list_del_init(&w.link);
	spin_unlock_irq(&q.lock);
	tarvo_host::set_signal_pending(false);
	__set_current_state(TASK_RUNNING);
}

TEST(WaitQueue, RemovePoisonsTheNode)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	wait_entry w;
	init_wait_entry(&w, 0);
	add_wait_queue(&q, &w);
	remove_wait_queue(&q, &w);
	EXPECT_EQ(w.link.next, LIST_POISON1);
	EXPECT_EQ(w.link.prev, LIST_POISON2);
	EXPECT_FALSE(waitqueue_active(&q));
}

TEST(WaitQueue, PollfreeWarnsWhenWaitersRemain)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	std::string log;
	probe stubborn{ {}, 's', 0, nullptr, &log }; // answers 0 and stays queued
	init_waitqueue_func_entry(&stubborn.entry, probe_wake, &stubborn);
	add_wait_queue(&q, &stubborn.entry);
	long before = tarvo_host::warnings();
	__wake_up_pollfree(&q);
	EXPECT_EQ(log, "s");
	EXPECT_EQ(tarvo_host::warnings(), before + 1);
	remove_wait_queue(&q, &stubborn.entry);
}

// A thread that sleeps on `q` until `go` is set, counting its wake-ups.
void sleeper(waitqueue_head* q, bool exclusive, std::atomic<int>* go, std::atomic<int>* done)
{
	wait_entry w;
	init_wait_entry(&w, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
	for (;;) {
		if (prepare_to_wait_event(q, &w, TASK_UNINTERRUPTIBLE) != 0)
			break;
		if (go->load() > 0) {
			go->fetch_sub(1);
			break;
		}
		schedule();
	}
	finish_wait(q, &w);
	done->fetch_add(1);
}

TEST(WaitQueueThreads, ExclusiveWakeUpsEndOneSleeperEach)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	std::atomic<int> go{0}, done{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; i++)
		threads.emplace_back(sleeper, &q, true, &go, &done);
	ASSERT_TRUE(wait_for_length(&q, 4));
	for (int woken = 1; woken <= 4; woken++) {
		go.fetch_add(1);
		EXPECT_EQ(__wake_up(&q, TASK_NORMAL, 1, nullptr), 1);
		ASSERT_TRUE(wait_for_length(&q, 4 - woken));
		EXPECT_TRUE(pool_test::eventually([&] { return done.load() >= woken; }));
		EXPECT_EQ(done.load(), woken);
	}
	for (std::thread& t : threads)
		t.join();
}

TEST(WaitQueueThreads, OneExclusiveWakeUpAlsoEndsTheNonExclusiveSleeper)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	std::atomic<int> go{0}, done{0};
	std::vector<std::thread> threads;
	threads.emplace_back(sleeper, &q, true, &go, &done);
	ASSERT_TRUE(wait_for_length(&q, 1));
	threads.emplace_back(sleeper, &q, true, &go, &done);
	ASSERT_TRUE(wait_for_length(&q, 2));
	threads.emplace_back(sleeper, &q, false, &go, &done);
	ASSERT_TRUE(wait_for_length(&q, 3));

	go.store(2);
	EXPECT_EQ(__wake_up(&q, TASK_NORMAL, 1, nullptr), 1);
	EXPECT_TRUE(pool_test::eventually([&] { return done.load() >= 2; }));
	EXPECT_EQ(done.load(), 2);
	EXPECT_EQ(queue_length(&q), 1u); // the second exclusive sleeper stays queued

	go.store(1);
	wake_up_all(&q);
	for (std::thread& t : threads)
		t.join();
	EXPECT_EQ(done.load(), 3);
	EXPECT_FALSE(waitqueue_active(&q));
}

TEST(WaitQueueThreads, WaitWokenDoesNotMissAWakeUpBeforeTheSleep)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	std::atomic<bool> ready{false};
	std::atomic<int> rounds{0};
	constexpr int N = 200;
	std::thread consumer([&] {
		wait_entry w;
		init_waitqueue_func_entry(&w, woken_wake_function, get_current());
		add_wait_queue(&q, &w);
		for (int seen = 0; seen < N;) {
			if (ready.exchange(false)) {
				seen++;
				rounds.fetch_add(1);
				continue;
			}
			(void)wait_woken(&w, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		}
		remove_wait_queue(&q, &w);
	});
	for (int i = 0; i < N; i++) {
		while (ready.load())
			std::this_thread::yield();
		ready.store(true);
		wake_up_interruptible(&q);
	}
	consumer.join();
	EXPECT_EQ(rounds.load(), N);
}

TEST(WaitQueueThreads, TimedSleepEndsWithNothingLeft)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(schedule_timeout(2), 0);
	EXPECT_EQ(tarvo_host::current_state(), TASK_RUNNING);
	EXPECT_EQ(schedule_timeout(-1), 0);
}

} // namespace

namespace {

TEST(WaitEvent, ConditionAlreadyMet)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	tarvo_host::set_signal_pending(true, true);
	long sleeps = tarvo_host::sleeps();
	EXPECT_EQ(wait_event_timeout(q, [] { return true; }, 7), 7);
	EXPECT_EQ(wait_event_timeout(q, [] { return true; }, 0), 1); // met, though no time was left
	EXPECT_EQ(wait_event_interruptible(q, [] { return true; }), 0);
	EXPECT_EQ(wait_event_killable_timeout(q, [] { return true; }, 5), 5);
	wait_event(q, [] { return true; });
	EXPECT_EQ(tarvo_host::sleeps(), sleeps);
	EXPECT_FALSE(waitqueue_active(&q));
	tarvo_host::set_signal_pending(false);
}

TEST(WaitEvent, SignalsAndTimeOuts)
{
	struct row {
		const char* name;
		bool signal, fatal;
		long interruptible, killable_timeout; // results; timeout of 3 ticks
	} rows[] = {
		{ "none", false, false, 0, 0 },
		{ "plain signal", true, false, -ERESTARTSYS, 0 },
		{ "fatal signal", true, true, -ERESTARTSYS, -ERESTARTSYS },
	};
	tarvo_host::cap_timed_sleeps(5);
	for (const row& r : rows) {
		DECLARE_WAIT_QUEUE_HEAD(q);
		tarvo_host::set_signal_pending(r.signal, r.fatal);
		if (r.signal) { // without one it would never return
			EXPECT_EQ(wait_event_interruptible(q, [] { return false; }), r.interruptible) << r.name;
		}
		EXPECT_EQ(wait_event_killable_timeout(q, [] { return false; }, 3), r.killable_timeout) << r.name;
		EXPECT_EQ(wait_event_interruptible_timeout(q, [] { return false; }, 3), r.interruptible) << r.name;
		EXPECT_EQ(tarvo_host::current_state(), TASK_RUNNING);
		EXPECT_FALSE(waitqueue_active(&q));
		tarvo_host::set_signal_pending(false);
	}
	tarvo_host::cap_timed_sleeps(0);
}

TEST(WaitEvent, AnotherThreadMeetsTheCondition)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	std::atomic<int> stage{ 0 };
	std::thread setter([&] {
		for (int s = 1; s <= 2; s++) {
			EXPECT_TRUE(pool_test::eventually([&] { return waitqueue_active(&q); }));
			wake_up(&q); // a wake-up with the condition still false: back to sleep
			stage = s;
			wake_up(&q);
		}
	});
	wait_event(q, [&] { return stage.load() >= 1; });
	long left = wait_event_interruptible_timeout(q, [&] { return stage.load() >= 2; }, 1000);
	setter.join();
	EXPECT_GT(left, 0);
	EXPECT_LE(left, 1000);
	EXPECT_FALSE(waitqueue_active(&q));
}

} // namespace
