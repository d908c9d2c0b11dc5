// The inode cache: the new-inode protocol (one filler, waiting lookers),
// caching on the LRU versus eviction at the last reference, reclaim,
// conflicting creation, inode numbers, link counts and time stamps.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fs_fixture.h"

#include <tarvo/errno.h>

using namespace tarvo;
using namespace fs_test;

namespace {

class Icache : public ::testing::Test {
protected:
	void SetUp() override
	{
		root = mount_memfs();
		ASSERT_NE(root, nullptr);
		sb = root->d_super;
	}
	void TearDown() override { unmount_memfs(root); }
	dentry* root = nullptr;
	vfs_superblock* sb = nullptr;
};

TEST_F(Icache, IgetCreatesOnceThenFinds)
{
	inode* i = iget_locked(sb, 1000);
	ASSERT_NE(i, nullptr);
	EXPECT_TRUE(i->state & I_NEW);
	EXPECT_EQ(i->ino, 1000u);
	i->mode = S_IFREG | 0644;
	unlock_new_inode(i);
	EXPECT_FALSE(i->state & I_NEW);
	inode* again = iget_locked(sb, 1000);
	EXPECT_EQ(again, i);
	EXPECT_EQ(atomic_read(&i->count), 2);
	iput(again);
	EXPECT_EQ(ilookup(sb, 1001), nullptr);
	inode* looked = ilookup(sb, 1000);
	EXPECT_EQ(looked, i);
	iput(looked);
	iput(i);
}

TEST_F(Icache, LastPutCachesLinkedInodesAndEvictsUnlinkedOnes)
{
	inode* i = iget_locked(sb, 2000);
	i->mode = S_IFREG | 0644;
	unlock_new_inode(i);
	int evicted = calls.evict;
	iput(i); // linked, hashed, active super block: cached
	EXPECT_EQ(calls.evict, evicted);
	EXPECT_EQ(atomic_read(&i->count), 0);
	EXPECT_EQ(sb->inode_lru.count, 1);
	inode* back = iget_locked(sb, 2000);
	EXPECT_EQ(back, i);
	EXPECT_FALSE(back->state & I_NEW);
	clear_nlink(back);
	EXPECT_EQ(atomic_read(&sb->remove_count), 1);
	iput(back); // unlinked: evicted at once
	EXPECT_EQ(calls.evict, evicted + 1);
	EXPECT_EQ(atomic_read(&sb->remove_count), 0);
	EXPECT_EQ(ilookup(sb, 2000), nullptr);
}

TEST_F(Icache, DontCacheEvictsAtLastPut)
{
	inode* i = iget_locked(sb, 2100);
	i->mode = S_IFREG | 0644;
	unlock_new_inode(i);
	i->state |= I_DONTCACHE;
	int evicted = calls.evict;
	iput(i);
	EXPECT_EQ(calls.evict, evicted + 1);
}

TEST_F(Icache, PruneFreesUnreferencedAndRotatesReferenced)
{
	for (u64 n = 3000; n < 3003; n++) {
		inode* i = iget_locked(sb, n);
		unlock_new_inode(i);
		iput(i);
	}
	EXPECT_EQ(sb->inode_lru.count, 3);
	// A lookup takes it off nothing: the next prune drops it from the LRU.
	inode* held = ilookup(sb, 3001);
	int evicted = calls.evict;
	EXPECT_EQ(inode_prune_sb(sb, 3), 2u);
	EXPECT_EQ(calls.evict, evicted + 2);
	EXPECT_EQ(sb->inode_lru.count, 0);
	iput(held); // back on the LRU
	EXPECT_EQ(sb->inode_lru.count, 1);
}

TEST_F(Icache, SecondIgetWaitsForTheFiller)
{
	inode* i = iget_locked(sb, 4000);
	ASSERT_TRUE(i->state & I_NEW);
	std::atomic<inode*> other{ nullptr };
	std::thread t([&] { other = iget_locked(sb, 4000); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(other.load(), nullptr);
	i->mode = S_IFREG | 0600;
	unlock_new_inode(i);
	t.join();
	EXPECT_EQ(other.load(), i);
	EXPECT_EQ(other.load()->mode, S_IFREG | 0600);
	iput(other.load());
	iput(i);
}

TEST_F(Icache, FailedFillMakesTheWaiterRetryWithAFreshInode)
{
	inode* i = iget_locked(sb, 4100);
	std::atomic<inode*> other{ nullptr };
	std::thread t([&] { other = iget_locked(sb, 4100); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	iget_failed(i);
	t.join();
	ASSERT_NE(other.load(), nullptr);
	EXPECT_NE(other.load(), i);
	EXPECT_TRUE(other.load()->state & I_NEW);
	unlock_new_inode(other.load());
	iput(other.load());
}

TEST_F(Icache, InsertLockedRefusesACreatingInode)
{
	inode* a = new_inode(sb);
	a->ino = 5000;
	ASSERT_EQ(insert_inode_locked(a), 0);
	EXPECT_EQ(a->state & (I_NEW | I_CREATING), I_NEW | I_CREATING);
	inode* b = new_inode(sb);
	b->ino = 5000;
	EXPECT_EQ(insert_inode_locked(b), -EBUSY);
	// A lookup that meets a creating inode finds nothing.
	EXPECT_EQ(ilookup(sb, 5000), nullptr);
	unlock_new_inode(a);
	clear_nlink(a);
	iput(a);
	clear_nlink(b);
	iput(b);
}

// Two creators racing to insert the same number: exactly one inserts, the
// other is told the number is taken, whichever gets there first.
TEST_F(Icache, InsertLockedRaceHasOneWinner)
{
	for (u64 ino = 6000; ino < 6100; ino++) {
		inode* mine[2] = { new_inode(sb), new_inode(sb) };
		int result[2] = { 1, 1 };
		std::atomic<int> ready{ 0 };
		auto creator = [&](int k) {
			mine[k]->ino = ino;
			ready++;
			while (ready.load() < 2)
				std::this_thread::yield();
			result[k] = insert_inode_locked(mine[k]);
		};
		std::thread a(creator, 0), b(creator, 1);
		a.join();
		b.join();
		ASSERT_EQ(result[0] + result[1], -EBUSY) << ino; // one 0, one -EBUSY
		int winner = result[0] == 0 ? 0 : 1;
		EXPECT_EQ(ilookup(sb, ino), nullptr); // still being created
		unlock_new_inode(mine[winner]);
		inode* found = ilookup(sb, ino);
		EXPECT_EQ(found, mine[winner]);
		if (found)
			iput(found);
		for (inode* i : mine) {
			clear_nlink(i);
			iput(i);
		}
	}
}

TEST_F(Icache, UniqueNumbers)
{
	u64 first = iunique(sb, 10);
	EXPECT_GT(first, 10u);
	u64 second = iunique(sb, 10);
	EXPECT_EQ(second, first + 1);
	// A number hashed on this super block is skipped.
	inode* taken = iget_locked(sb, second + 1);
	unlock_new_inode(taken);
	EXPECT_EQ(iunique(sb, 10), second + 2);
	iput(taken);
	unsigned int a = get_next_ino(), b = get_next_ino();
	EXPECT_NE(a, 0u);
	EXPECT_EQ(b, a + 1);
}

TEST_F(Icache, LinkCountsKeepTheUnlinkedCount)
{
	inode* i = new_inode(sb);
	EXPECT_EQ(i->nlink, 1u);
	drop_nlink(i);
	EXPECT_EQ(atomic_read(&sb->remove_count), 1);
	i->state |= I_LINKABLE;
	inc_nlink(i);
	EXPECT_EQ(atomic_read(&sb->remove_count), 0);
	set_nlink(i, 0);
	EXPECT_EQ(atomic_read(&sb->remove_count), 1);
	set_nlink(i, 3);
	EXPECT_EQ(atomic_read(&sb->remove_count), 0);
	iput(i);
}

TEST_F(Icache, TimestampTruncation)
{
	inode* i = new_inode(sb);
	struct row {
		u32 gran;
		s64 sec;
		long nsec;
		s64 want_sec;
		long want_nsec;
	};
	sb->time_min = -100;
	sb->time_max = 1000;
	const row rows[] = {
		{ 1, 5, 123456789, 5, 123456789 },
		{ 1000000, 5, 123456789, 5, 123000000 },
		{ 1000000000, 5, 123456789, 5, 0 },
		{ 1, 5000, 999, 1000, 0 },  // beyond the maximum: exactly the maximum
		{ 1, -500, 999, -100, 0 },  // below the minimum
		{ 0, 5, 123456789, 5, 123456789 }, // invalid granularity: left alone
	};
	for (const row& r : rows) {
		sb->time_gran = r.gran;
		timespec64 t = timestamp_truncate(timespec64{ r.sec, r.nsec }, i);
		EXPECT_EQ(t.tv_sec, r.want_sec) << r.gran;
		EXPECT_EQ(t.tv_nsec, r.want_nsec) << r.gran;
	}
	sb->time_gran = 1000000000;
	sb->time_min = s64(0x8000000000000000ull);
	sb->time_max = 0x7fffffffffffffffll;
	iput(i);
}

} // namespace

namespace {

// Many tasks getting, filling and dropping the same few inode numbers while
// reclaim runs: every get returns a filled inode of the asked number, and
// the cache ends with at most one inode per number.
TEST_F(Icache, ConcurrentGetsPutsAndReclaim)
{
	constexpr int THREADS = 4, ROUNDS = 2000, NUMBERS = 8;
	std::atomic<long> bad{ 0 };
	auto worker = [&](int seed) {
		for (int r = 0; r < ROUNDS; r++) {
			u64 ino = 7000 + u64((r * 7 + seed) % NUMBERS);
			inode* i = iget_locked(sb, ino);
			if (!i) {
				bad++;
				continue;
			}
			if (i->state & I_NEW) {
				i->mode = S_IFREG | 0644;
				unlock_new_inode(i);
			}
			if (i->ino != ino || i->mode != (S_IFREG | 0644))
				bad++;
			iput(i);
		}
	};
	std::thread reclaimer([&] {
		for (int r = 0; r < ROUNDS; r++)
			(void)inode_prune_sb(sb, 4);
	});
	std::thread workers[THREADS];
	for (int t = 0; t < THREADS; t++)
		workers[t] = std::thread(worker, t);
	for (auto& t : workers)
		t.join();
	reclaimer.join();
	EXPECT_EQ(bad.load(), 0);
	int cached = 0;
	for (u64 n = 7000; n < 7000 + NUMBERS; n++) {
		inode* i = ilookup(sb, n);
		if (i) {
			cached++;
			iput(i);
		}
	}
	EXPECT_LE(cached, NUMBERS);
	EXPECT_LE(sb->inode_lru.count, NUMBERS);
}

} // namespace
