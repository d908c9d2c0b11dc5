// The line-discipline semaphore: shared holders, a changer with a time
// limit, and readers queued behind a waiting changer.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <tarvo/tty.h>

#include "tarvo_host_sched.h"
#include "tty_host.h"

using namespace tarvo;

namespace {

TEST(Ldsem, ReadersShareWritersExclude)
{
	ld_semaphore sem;
	ldsem_init(&sem);
	ASSERT_TRUE(ldsem_down_read(&sem, 100));
	ASSERT_TRUE(ldsem_down_read_trylock(&sem));
	// A writer times out while readers hold it.
	EXPECT_FALSE(ldsem_down_write(&sem, 5));
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	ASSERT_TRUE(ldsem_down_write(&sem, 5));
	EXPECT_FALSE(ldsem_down_read_trylock(&sem));
	ldsem_up_write(&sem);
	EXPECT_TRUE(ldsem_down_read_trylock(&sem));
	ldsem_up_read(&sem);
	EXPECT_EQ(sem.count, 0);
}

TEST(Ldsem, WaitingWriterHoldsNewReadersBack)
{
	ld_semaphore sem;
	ldsem_init(&sem);
	ASSERT_TRUE(ldsem_down_read(&sem, 100));
	std::atomic<bool> wrote{ false }, read{ false };
	std::thread writer([&] {
		EXPECT_TRUE(ldsem_down_write(&sem, 1000));
		wrote = true;
		ldsem_up_write(&sem);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	std::thread reader([&] {
		EXPECT_TRUE(ldsem_down_read(&sem, 1000));
		read = true;
		EXPECT_TRUE(wrote.load());
		ldsem_up_read(&sem);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_FALSE(read.load());
	ldsem_up_read(&sem);
	writer.join();
	reader.join();
	EXPECT_TRUE(read.load());
	EXPECT_EQ(sem.count, 0);
}

// A reader blocked in n_tty gives way to a discipline change (-EAGAIN)
// instead of holding it off.
TEST(Ldsem, DisciplineChangeRacesBlockedReader)
{
	tty_host::pair p;
	tty_host::open_pair(&p);
	tty_host::end blocking;
	ASSERT_EQ(tty_host::open_slave(&p, &blocking, false), 0);
	std::atomic<ssize_t> got{ 1 };
	std::thread reader([&] {
		char buf[8];
		got = tty_host::read_some(&blocking, buf, sizeof(buf));
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(tty_set_ldisc(p.slave.tty, N_NULL), 0);
	reader.join();
	EXPECT_EQ(got.load(), -EAGAIN);
	EXPECT_EQ(tty_set_ldisc(p.slave.tty, N_TTY), 0);
	tty_host::close_end(&blocking);
	tty_host::close_pair(&p);
}

} // namespace
