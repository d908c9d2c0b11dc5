// The folio lock and waits on folio bits, with real threads.
#include "fs_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <tarvo/errno.h>

#include "tarvo_host_sched.h"

using namespace tarvo;
using namespace filemap_test;

namespace {

template <typename Cond>
bool eventually(Cond c)
{
	for (int i = 0; i < 2000; i++) {
		if (c())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

class FolioLock : public cache_fixture {
protected:
	void TearDown() override
	{
		page_lock_unfairness = 5;
		cache_fixture::TearDown();
	}
};

TEST_F(FolioLock, UnlockWithoutWaitersLeavesTheWaitersBitClear)
{
	folio* f = add_filled(0, 0);
	folio_lock(f);
	EXPECT_TRUE(folio_test_locked(f));
	EXPECT_FALSE(folio_trylock(f));
	folio_unlock(f);
	EXPECT_FALSE(folio_test_locked(f));
	EXPECT_FALSE(folio_test_flag(f, PG_waiters));
}

TEST_F(FolioLock, EachUnlockHandsTheLockToOneWaiter)
{
	folio* f = add_filled(0, 0);
	folio_lock(f);
	std::atomic<int> holders{0}, done{0};
	std::vector<std::thread> ts;
	for (int i = 0; i < 3; i++) {
		ts.emplace_back([&] {
			folio_lock(f);
			holders++;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			holders--;
			done++;
			folio_unlock(f);
		});
	}
	ASSERT_TRUE(eventually([&] { return folio_test_flag(f, PG_waiters); }));
	folio_unlock(f);
	ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
	for (auto& t : ts)
		t.join();
	EXPECT_FALSE(folio_test_locked(f));
	EXPECT_FALSE(folio_test_flag(f, PG_waiters)) << "the last wake-up cleared it";
}

TEST_F(FolioLock, WithUnfairnessZeroTheUnlockerHandsTheBitOver)
{
	page_lock_unfairness = 0;
	folio* f = add_filled(0, 0);
	folio_lock(f);
	std::atomic<bool> got{false};
	std::atomic<bool> release{false};
	std::thread waiter([&] {
		folio_lock(f);
		got = true;
		while (!release)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		folio_unlock(f);
	});
	ASSERT_TRUE(eventually([&] { return folio_test_flag(f, PG_waiters); }));
	folio_unlock(f);
	// The waker set the bit on the waiter's behalf: nobody can take it now.
	EXPECT_TRUE(folio_test_locked(f));
	EXPECT_FALSE(folio_trylock(f));
	ASSERT_TRUE(eventually([&] { return got.load(); }));
	release = true;
	waiter.join();
	EXPECT_FALSE(folio_test_locked(f));
}

TEST_F(FolioLock, KillableWaitEndsWithEintrOnAFatalSignal)
{
	folio* f = add_filled(0, 0);
	folio_lock(f);
	std::atomic<int> result{1};
	std::thread waiter([&] {
		tarvo_host::set_signal_pending(true, true);
		result = __folio_lock_killable(f);
		tarvo_host::set_signal_pending(false);
	});
	waiter.join();
	EXPECT_EQ(result.load(), -EINTR);
	EXPECT_TRUE(folio_test_locked(f)) << "still ours";
	folio_unlock(f);
	EXPECT_FALSE(folio_test_flag(f, PG_waiters)) << "the unlock's wake-up cleared the stale bit";
}

TEST_F(FolioLock, EndReadWakesSharedWaitersAndSetsUptodate)
{
	folio* f = folio_alloc(GFP_KERNEL, 0);
	ASSERT_EQ(filemap_add_folio(mapping(), f, 0, GFP_KERNEL), 0);
	std::atomic<int> woke{0};
	std::vector<std::thread> ts;
	for (int i = 0; i < 2; i++)
		ts.emplace_back([&] {
			folio_wait_bit(f, PG_locked);
			woke++;
		});
	ASSERT_TRUE(eventually([&] { return folio_test_flag(f, PG_waiters); }));
	std::this_thread::sleep_for(std::chrono::milliseconds(10));
	folio_end_read(f, true);
	for (auto& t : ts)
		t.join();
	EXPECT_EQ(woke.load(), 2);
	EXPECT_TRUE(folio_test_uptodate(f));
	EXPECT_FALSE(folio_test_locked(f));
	folio_put(f);
}

} // namespace
