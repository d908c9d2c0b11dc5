// Counting semaphores and reader-writer semaphores on real threads: unit
// hand-over, time-outs, the read-fail bits, and the R1 W1 R2 grant.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tarvo/errno.h>
#include <tarvo/rwsem.h>
#include <tarvo/semaphore.h>

#include "tarvo_host_sched.h"

using namespace tarvo;

namespace {

void wait_until(const std::function<bool()>& cond)
{
	while (!cond())
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

u32 units(semaphore& sem)
{
	SpinIrqSaveGuard guard(sem.lock);
	return sem.count;
}

bool has_waiters(semaphore& sem)
{
	SpinIrqSaveGuard guard(sem.lock);
	return !list_empty(&sem.wait_list);
}

TEST(Semaphore, TrylockIsInverted)
{
	DEFINE_SEMAPHORE(sem, 1);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	EXPECT_EQ(units(sem), 0U);
	up(&sem);
	EXPECT_EQ(units(sem), 1U);
}

// up with a waiter hands the unit over: it never shows in count, so a
// trylock in between fails.
TEST(Semaphore, UpHandsUnitToFirstWaiter)
{
	DEFINE_SEMAPHORE(sem, 0);
	std::atomic<bool> got{false};
	std::thread waiter([&] {
		down(&sem);
		got = true;
	});
	wait_until([&] { return has_waiters(sem); });
	up(&sem);
	EXPECT_EQ(down_trylock(&sem), 1);
	EXPECT_EQ(units(sem), 0U);
	waiter.join();
	EXPECT_TRUE(got);
}

TEST(Semaphore, TimeoutsAndSignals)
{
	DEFINE_SEMAPHORE(sem, 0);
	long sleeps = tarvo_host::sleeps();
	EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	EXPECT_EQ(down_timeout(&sem, -5), -ETIME);
	EXPECT_EQ(tarvo_host::sleeps(), sleeps); // no sleep for an expired time-out
	EXPECT_EQ(down_timeout(&sem, 2), -ETIME);
	EXPECT_FALSE(has_waiters(sem));

	tarvo_host::set_signal_pending(true);
	EXPECT_EQ(down_interruptible(&sem), -EINTR);
	tarvo_host::set_signal_pending(true, true);
	EXPECT_EQ(down_killable(&sem), -EINTR);
	tarvo_host::set_signal_pending(false);
	EXPECT_FALSE(has_waiters(sem));
	up(&sem);
	EXPECT_EQ(down_interruptible(&sem), 0);
}

long count_of(const rw_semaphore& sem) { return __atomic_load_n(&sem.count, __ATOMIC_ACQUIRE); }

TEST(Rwsem, ReadTrylockFailsOnAnyFailBit)
{
	struct Case {
		const char* what;
		long count;
	} cases[] = {
		{ "writer", RWSEM_WRITER_LOCKED },
		{ "waiters, readers present", RWSEM_FLAG_WAITERS | 2 * RWSEM_READER_BIAS },
		{ "hand-off, readers present", RWSEM_FLAG_HANDOFF | RWSEM_READER_BIAS },
		{ "read-fail", RWSEM_FLAG_READFAIL },
	};
	for (const Case& c : cases) {
		DECLARE_RWSEM(sem);
		sem.count = c.count;
		EXPECT_EQ(down_read_trylock(&sem), 0) << c.what;
		EXPECT_EQ(count_of(sem), c.count) << c.what;
	}
	DECLARE_RWSEM(sem);
	sem.count = 3 * RWSEM_READER_BIAS;
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_EQ(count_of(sem), 4 * RWSEM_READER_BIAS);
}

TEST(Rwsem, CountWord)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	down_read(&sem);
	EXPECT_EQ(count_of(sem), 2 * RWSEM_READER_BIAS);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	down_write(&sem);
	EXPECT_EQ(count_of(sem), RWSEM_WRITER_LOCKED);
	EXPECT_EQ(sem.owner, reinterpret_cast<unsigned long>(get_current()));
	downgrade_write(&sem);
	EXPECT_EQ(count_of(sem), RWSEM_READER_BIAS);
	EXPECT_TRUE(sem.owner & RWSEM_READER_OWNED);
	up_read(&sem);
	EXPECT_EQ(count_of(sem), 0);
}

int queued(rw_semaphore& sem)
{
	SpinIrqSaveGuard guard(sem.wait_lock);
	int n = 0;
	list_links* pos;
	list_for_each(pos, &sem.wait_list)
		n++;
	return n;
}

// A writer holds; R1, W1, R2 queue in that order. The release grants R1 and
// R2 together; W1 keeps its place and gets the lock after them.
TEST(Rwsem, WriterReleaseGrantsEveryQueuedReader)
{
	DECLARE_RWSEM(sem);
	down_write(&sem);
	std::atomic<int> readers_in{0};
	std::atomic<bool> release_readers{false}, writer_in{false};
	auto reader = [&] {
		down_read(&sem);
		readers_in++;
		wait_until([&] { return release_readers.load(); });
		up_read(&sem);
	};
	std::thread r1(reader);
	wait_until([&] { return queued(sem) == 1; });
	std::thread w1([&] {
		down_write(&sem);
		writer_in = true;
		up_write(&sem);
	});
	wait_until([&] { return queued(sem) == 2; });
	std::thread r2(reader);
	wait_until([&] { return queued(sem) == 3; });

	up_write(&sem);
	wait_until([&] { return readers_in.load() == 2; });
	EXPECT_EQ(queued(sem), 1);
	EXPECT_FALSE(writer_in);
	EXPECT_EQ(count_of(sem), 2 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	release_readers = true;
	r1.join();
	r2.join();
	w1.join();
	EXPECT_TRUE(writer_in);
	EXPECT_EQ(count_of(sem), 0);
}

// A reader arriving while only readers hold the lock and nobody waits
// takes it at once; one arriving while a writer waits queues behind it.
TEST(Rwsem, ReaderQueuesBehindWaitingWriter)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	down_read(&sem); // plainly reader-owned: two readers
	std::atomic<int> order{0};
	int writer_pos = 0, reader_pos = 0;
	std::thread w([&] {
		down_write(&sem);
		writer_pos = ++order;
		up_write(&sem);
	});
	wait_until([&] { return queued(sem) == 1; });
	std::thread r([&] {
		down_read(&sem);
		reader_pos = ++order;
		up_read(&sem);
	});
	wait_until([&] { return queued(sem) == 2; });
	up_read(&sem);
	up_read(&sem);
	w.join();
	r.join();
	EXPECT_EQ(writer_pos, 1);
	EXPECT_EQ(reader_pos, 2);
}

TEST(Rwsem, InterruptedWaitersLeaveNoFlags)
{
	DECLARE_RWSEM(sem);
	down_write(&sem);
	int read_result = 1, write_result = 1;
	std::thread t([&] {
		tarvo_host::set_signal_pending(true, true);
		read_result = down_read_killable(&sem);
		write_result = down_write_killable(&sem);
		tarvo_host::set_signal_pending(false);
	});
	t.join();
	EXPECT_EQ(read_result, -EINTR);
	EXPECT_EQ(write_result, -EINTR);
	EXPECT_EQ(count_of(sem), RWSEM_WRITER_LOCKED);
	up_write(&sem);
	EXPECT_EQ(count_of(sem), 0);
}

TEST(Rwsem, StressReadersSeeWholeWrites)
{
	DECLARE_RWSEM(sem);
	long a = 0, b = 0;
	std::atomic<long> torn{0};
	constexpr int THREADS = 6, ROUNDS = 2000;
	std::vector<std::thread> threads;
	for (int t = 0; t < THREADS; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < ROUNDS; i++) {
				if ((i + t) % 4 == 0) {
					down_write(&sem);
					long v = a;
					if (i % 32 == 0)
						std::this_thread::yield();
					a = v + 1;
					b++;
					up_write(&sem);
				} else {
					down_read(&sem);
					if (a != b)
						torn++;
					up_read(&sem);
				}
			}
		});
	for (auto& th : threads)
		th.join();
	EXPECT_EQ(torn.load(), 0);
	EXPECT_EQ(a, long{ THREADS } * ROUNDS / 4);
	EXPECT_EQ(count_of(sem), 0);
}

} // namespace
