// Workqueue state machines on real threads: the item word through queueing
// and running, many threads queueing and cancelling one item, the disable
// count, concurrency management when a worker blocks, the rescuer when
// workers cannot be made, and seventeen flushers sharing sixteen colours.
//
// Host threads do not pass through the scheduler, so items that block tell
// the pool themselves, as the scheduler's hooks do in the image.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/completion.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/workqueue.h>

#include "../../../kernel/workqueue_internal.h"
#include "tarvo_host.h"
#include "wq_host.h"

using namespace tarvo;

namespace {

struct counted_work {
	work_item work;
	std::atomic<int> runs{0};
	completion* gate = nullptr; // waited for in each run, as a blocking item
};

// Blocks the way a worker blocks in the image: the pool hears of it.
void blocking_wait(completion* gate)
{
	wq_worker_blocking(get_current());
	wait_for_completion(gate);
	wq_worker_woke(get_current());
}

void counted_fn(work_item* work)
{
	auto* cw = entry_of(work, counted_work, work);
	if (cw->gate)
		blocking_wait(cw->gate);
	cw->runs++;
}

struct Workqueue : ::testing::Test {
	void SetUp() override { wq_host::start(); }
};

} // namespace

TEST_F(Workqueue, ItemWordThroughQueueingAndRunning)
{
	counted_work a, b;
	INIT_WORK(&a.work, counted_fn);
	INIT_WORK(&b.work, counted_fn);
	EXPECT_EQ(a.work.data, 0xfffffffe00000UL); // no pool, not pending, enabled

	workqueue* wq = alloc_workqueue("host_word", 0, 1);
	ASSERT_NE(wq, nullptr);
	completion gate;
	init_completion(&gate);
	a.gate = &gate;
	ASSERT_TRUE(queue_work(wq, &a.work));
	ASSERT_TRUE(queue_work(wq, &b.work));
	// b waits for the one active slot: queued, inactive, colour 0.
	unsigned long word = b.work.data;
	EXPECT_EQ(word & 0xff, WORK_PENDING | WORK_INACTIVE | WORK_PWQ);
	EXPECT_EQ(work_queued_pwq(&b.work)->wq, wq);
	EXPECT_TRUE(workqueue_congested(0, wq));
	complete_all(&gate);
	flush_workqueue(wq);
	EXPECT_EQ(a.runs, 1);
	EXPECT_EQ(b.runs, 1);
	// Off queue: the last pool's identifier, pending clear.
	word = b.work.data;
	EXPECT_FALSE(word & (WORK_PENDING | WORK_PWQ));
	EXPECT_EQ(work_last_pool(&b.work), cpu_pool(0, 0));
	EXPECT_EQ(word >> WORK_OFFQ_POOL_SHIFT, static_cast<unsigned long>(cpu_pool(0, 0)->id));
	destroy_workqueue(wq);
}

// Every queueing that returned true is either run or taken back by a
// cancel that returned true; nothing runs twice for one queueing.
TEST_F(Workqueue, ManyThreadsQueueingAndCancellingOneItem)
{
	counted_work cw;
	INIT_WORK(&cw.work, counted_fn);
	std::atomic<long> queued{0}, cancelled{0};
	std::atomic<bool> stop{false};
	std::vector<std::thread> queuers;
	for (int i = 0; i < 4; i++)
		queuers.emplace_back([&] {
			while (!stop)
				if (queue_work(system_unbound_wq, &cw.work))
					queued++;
		});
	std::thread canceller([&] {
		while (queued == 0) // on a busy host the queuers may start late
			std::this_thread::yield();
		for (int i = 0; i < 2000; i++) {
			if (i % 2 ? cancel_work(&cw.work) : cancel_work_sync(&cw.work))
				cancelled++;
		}
		stop = true;
	});
	canceller.join();
	for (auto& t : queuers)
		t.join();
	(void)flush_work(&cw.work);
	EXPECT_GT(queued.load(), 0);
	EXPECT_EQ(queued.load(), cw.runs.load() + cancelled.load());
	EXPECT_FALSE(work_pending(&cw.work));
}

TEST_F(Workqueue, DisableCountAndUnderflow)
{
	counted_work cw;
	INIT_WORK(&cw.work, counted_fn);
	long warned = tarvo_host::warnings();
	EXPECT_FALSE(disable_work_sync(&cw.work));
	EXPECT_FALSE(disable_work(&cw.work));
	EXPECT_FALSE(queue_work(system_wq, &cw.work));
	EXPECT_FALSE(work_pending(&cw.work)); // refused without keeping the bit
	EXPECT_FALSE(enable_work(&cw.work));
	EXPECT_TRUE(enable_work(&cw.work));
	EXPECT_EQ(tarvo_host::warnings(), warned);
	EXPECT_TRUE(enable_work(&cw.work)); // underflow: warned, stays 0
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_TRUE(queue_work(system_wq, &cw.work));
	EXPECT_TRUE(flush_work(&cw.work));
	EXPECT_EQ(cw.runs, 1);
}

// A worker that blocks lets another one run the rest of the list; with no
// idle worker the pool's manager makes one.
TEST_F(Workqueue, BlockingWorkerHandsOverToAnother)
{
	workqueue* wq = alloc_workqueue("host_cm", 0, 0);
	completion gate;
	init_completion(&gate);
	counted_work blocker, next;
	INIT_WORK(&blocker.work, counted_fn);
	INIT_WORK(&next.work, counted_fn);
	blocker.gate = &gate;
	long made = wq_host::threads_made();
	ASSERT_TRUE(queue_work(wq, &blocker.work));
	ASSERT_TRUE(queue_work(wq, &next.work));
	EXPECT_TRUE(flush_work(&next.work)); // ran while the blocker still blocks
	EXPECT_EQ(next.runs, 1);
	EXPECT_EQ(blocker.runs, 0);
	EXPECT_GE(wq_host::threads_made(), made);
	complete_all(&gate);
	flush_workqueue(wq);
	EXPECT_EQ(blocker.runs, 1);
	destroy_workqueue(wq);
}

// Worker creation fails while every worker of the pool blocks: the mayday
// timer summons the memory-reclaim workqueue's rescuer, which runs it.
TEST_F(Workqueue, RescuerRunsWorkWhenWorkersCannotBeMade)
{
	workqueue* wq = alloc_workqueue("host_reclaim", WQ_MEM_RECLAIM, 0);
	ASSERT_NE(wq->rescuer, nullptr);
	wq_worker_pool* pool = cpu_pool(0, 0);
	completion gate;
	init_completion(&gate);
	// Workers cannot be made; blockers take every idle worker, the last
	// one becomes the pool's manager and keeps failing.
	wq_fail_worker_creation = true;
	std::vector<counted_work> blockers(16);
	size_t used = 0;
	while (used < blockers.size() && pool->idle_count) {
		INIT_WORK(&blockers[used].work, counted_fn);
		blockers[used].gate = &gate;
		ASSERT_TRUE(queue_work(system_wq, &blockers[used].work));
		used++;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	ASSERT_EQ(pool->idle_count, 0);
	static std::atomic<bool> by_rescuer{false};
	work_item item;
	INIT_WORK(&item, [](work_item*) { by_rescuer = current_is_workqueue_rescuer(); });
	ASSERT_TRUE(queue_work(wq, &item));
	EXPECT_TRUE(flush_work(&item));
	EXPECT_TRUE(by_rescuer);
	wq_fail_worker_creation = false;
	complete_all(&gate);
	for (size_t i = 0; i < used; i++)
		(void)flush_work(&blockers[i].work);
	destroy_workqueue(wq);
}

// Seventeen threads flush one workqueue while its first item blocks:
// fifteen take colours, two wait on the overflow list; each returns only
// after its own item ran.
TEST_F(Workqueue, SeventeenFlushersShareSixteenColours)
{
	constexpr int flushers = 17;
	workqueue* wq = alloc_workqueue("host_flush", 0, 0);
	completion gate;
	init_completion(&gate);
	std::vector<counted_work> items(flushers);
	for (auto& cw : items)
		INIT_WORK(&cw.work, counted_fn);
	items[0].gate = &gate;
	std::vector<std::thread> threads;
	std::atomic<int> in_order{0};
	for (int i = 0; i < flushers; i++) {
		std::atomic<bool> queued{false};
		threads.emplace_back([&, i] {
			ASSERT_TRUE(queue_work(wq, &items[i].work));
			queued = true;
			flush_workqueue(wq);
			if (items[i].runs == 1)
				in_order++;
		});
		while (!queued)
			std::this_thread::yield();
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	EXPECT_EQ(wq_flush_overflow_count(wq), 2u);
	complete_all(&gate);
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(in_order, flushers);
	destroy_workqueue(wq);
}

// Queued while it runs: it runs again afterwards, on the same pool, never
// beside itself.
TEST_F(Workqueue, QueuedWhileRunningRunsAgainAfterwards)
{
	completion gate;
	init_completion(&gate);
	counted_work cw;
	INIT_WORK(&cw.work, counted_fn);
	cw.gate = &gate;
	ASSERT_TRUE(queue_work(system_wq, &cw.work));
	while (!(work_busy(&cw.work) & WORK_BUSY_RUNNING))
		std::this_thread::yield();
	EXPECT_TRUE(queue_work(system_wq, &cw.work));
	EXPECT_EQ(work_busy(&cw.work), WORK_BUSY_PENDING | WORK_BUSY_RUNNING);
	complete_all(&gate);
	// Whether the flush still finds the second run to wait for depends on
	// the host's scheduling; after it both runs are done.
	(void)flush_work(&cw.work);
	EXPECT_EQ(cw.runs, 2);
}
