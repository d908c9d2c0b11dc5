// The dentry cache: hash lookup by (parent, name), inline and long names,
// negative entries, the LRU with its second chance and reclaim, kills that
// climb to the parent, moves, deletes and parallel lookup.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fs_fixture.h"

#include <tarvo/err.h>
#include <tarvo/errno.h>

using namespace tarvo;
using namespace fs_test;

namespace {

class Dcache : public ::testing::Test {
protected:
	void SetUp() override { root = mount_memfs(); ASSERT_NE(root, nullptr); }
	void TearDown() override { unmount_memfs(root); }
	dentry* lookup(dentry* parent, const char* name)
	{
		hashed_name q = name_of(parent, name);
		return d_lookup(parent, &q);
	}
	dentry* root = nullptr;
};

TEST_F(Dcache, LookupFindsByParentAndName)
{
	dentry* a = add_child(root, "alpha", S_IFDIR | 0755);
	dentry* b = add_child(a, "beta", S_IFREG | 0644);
	dentry* found = lookup(a, "beta");
	EXPECT_EQ(found, b);
	EXPECT_EQ(d_count(b), 2);
	dput(found);
	// The same name under another parent is another entry.
	EXPECT_EQ(lookup(root, "beta"), nullptr);
	EXPECT_EQ(lookup(a, "bet"), nullptr);
	EXPECT_EQ(lookup(a, "betaa"), nullptr);
	unsigned int seq;
	hashed_name q = name_of(a, "beta");
	{
		RcuReadGuard rcu;
		EXPECT_EQ(dentry_lookup_lockfree(a, &q, &seq), b);
		EXPECT_FALSE(read_seqcount_retry(&b->d_change_seq, seq));
	}
	EXPECT_EQ(d_parent_ino(b), a->d_node->ino);
	dput(b);
	dput(a);
}

TEST_F(Dcache, InlineAndLongNames)
{
	std::string n39(39, 'x'), n40(40, 'y');
	dentry* a = add_child(root, n39.c_str(), S_IFREG | 0644);
	dentry* b = add_child(root, n40.c_str(), S_IFREG | 0644);
	EXPECT_EQ(a->d_qname.chars, reinterpret_cast<const char*>(a->d_iname));
	EXPECT_NE(b->d_qname.chars, reinterpret_cast<const char*>(b->d_iname));
	EXPECT_EQ(b->d_qname.length, 40u);
	EXPECT_STREQ(b->d_qname.chars, n40.c_str());
	dentry_name_snapshot s;
	take_dentry_name_snapshot(&s, b);
	EXPECT_STREQ(s.name.chars, n40.c_str());
	d_drop(b);
	dput(b); // killed: the snapshot keeps the long name alive
	EXPECT_STREQ(s.name.chars, n40.c_str());
	release_dentry_name_snapshot(&s);
	dentry* found = lookup(root, n39.c_str());
	EXPECT_EQ(found, a);
	dput(found);
	dput(a);
}

TEST_F(Dcache, NegativeEntries)
{
	dentry* n = add_child(root, "missing", 0);
	EXPECT_TRUE(d_is_negative(n));
	EXPECT_FALSE(d_unhashed(n));
	dentry_state_record before;
	dentry_state_refresh(&before);
	dput(n); // cached, counted as negative and unused
	dentry_state_record after;
	dentry_state_refresh(&after);
	EXPECT_EQ(after.nr_negative, before.nr_negative + 1);
	EXPECT_EQ(after.nr_unused, before.nr_unused + 1);
	dentry* again = lookup(root, "missing");
	EXPECT_EQ(again, n);
	EXPECT_TRUE(d_is_negative(again));
	dput(again);
}

TEST_F(Dcache, LruSecondChanceAndPrune)
{
	vfs_superblock* sb = root->d_super;
	dentry* a = add_child(root, "a", S_IFREG | 0644);
	dentry* b = add_child(root, "b", S_IFREG | 0644);
	dput(a);
	dput(b);
	EXPECT_EQ(sb->dentry_lru.count, 2);
	EXPECT_TRUE(a->d_state_flags & DN_ON_LRU);
	EXPECT_FALSE(a->d_state_flags & DN_REFERENCED);
	// Used again while on the LRU: marked referenced, not moved.
	dentry* a2 = lookup(root, "a");
	ASSERT_EQ(a2, a);
	dput(a2);
	EXPECT_TRUE(a->d_state_flags & DN_REFERENCED);
	EXPECT_EQ(sb->dentry_lru.count, 2);
	// First pass: a rotates (referenced), b is freed.
	EXPECT_EQ(dentry_prune_sb(sb, 2), 1u);
	EXPECT_EQ(lookup(root, "b"), nullptr);
	EXPECT_EQ(sb->dentry_lru.count, 1);
	EXPECT_FALSE(a->d_state_flags & DN_REFERENCED);
	// Second pass frees a too.
	EXPECT_EQ(dentry_prune_sb(sb, 2), 1u);
	EXPECT_EQ(lookup(root, "a"), nullptr);
	EXPECT_EQ(sb->dentry_lru.count, 0);
}

TEST_F(Dcache, InUseEntriesLeaveTheLruOnPrune)
{
	vfs_superblock* sb = root->d_super;
	dentry* a = add_child(root, "a", S_IFREG | 0644);
	dput(a);
	dentry* held = lookup(root, "a"); // in use, still listed
	EXPECT_EQ(dentry_prune_sb(sb, 1), 1u);
	EXPECT_FALSE(held->d_state_flags & DN_ON_LRU);
	dput(held); // back on the LRU
	EXPECT_TRUE(held->d_state_flags & DN_ON_LRU);
	shrink_dcache_sb(sb);
	EXPECT_EQ(sb->dentry_lru.count, 0);
}

TEST_F(Dcache, UnhashedEntriesDieAndTakeTheirParentAlong)
{
	dentry* dir = add_child(root, "dir", S_IFDIR | 0755);
	dentry* leaf = add_child(dir, "leaf", S_IFREG | 0644);
	inode* dir_inode = dir->d_node;
	int evicted = calls.evict;
	d_drop(dir);
	dput(dir); // still the child's parent: stays
	EXPECT_EQ(calls.evict, evicted);
	d_drop(leaf);
	dput(leaf); // kills leaf, then dir (unhashed, last reference)
	EXPECT_EQ(calls.evict, evicted + 2);
	(void)dir_inode;
}

TEST_F(Dcache, DeleteTurnsASoleUserNegative)
{
	dentry* f = add_child(root, "f", S_IFREG | 0644);
	clear_nlink(f->d_node);
	d_delete(f);
	EXPECT_TRUE(d_is_negative(f));
	EXPECT_FALSE(d_unhashed(f));
	dput(f);

	dentry* g = add_child(root, "g", S_IFREG | 0644);
	dentry* other = dentry_get(g);
	d_delete(g); // another holder: only unhashed
	EXPECT_TRUE(d_is_positive(g));
	EXPECT_TRUE(d_unhashed(g));
	dput(other);
	dput(g);
}

TEST_F(Dcache, MoveChangesParentAndName)
{
	dentry* d1 = add_child(root, "d1", S_IFDIR | 0755);
	dentry* d2 = add_child(root, "d2", S_IFDIR | 0755);
	dentry* f = add_child(d1, "old", S_IFREG | 0644);
	std::string longname(60, 'L');
	dentry* target = add_child(d2, longname.c_str(), 0);
	int d1_count = d_count(d1), d2_count = d_count(d2);
	d_move(f, target);
	EXPECT_EQ(f->d_parent_entry, d2);
	EXPECT_STREQ(f->d_qname.chars, longname.c_str());
	EXPECT_EQ(f->d_qname.chars, target->d_qname.chars); // the long name is shared
	EXPECT_TRUE(d_unhashed(target));
	EXPECT_EQ(d_count(d1), d1_count - 1);
	EXPECT_EQ(d_count(d2), d2_count + 1);
	EXPECT_EQ(lookup(d1, "old"), nullptr);
	dentry* found = lookup(d2, longname.c_str());
	EXPECT_EQ(found, f);
	dput(found);
	EXPECT_TRUE(is_subdir(f, d2));
	EXPECT_FALSE(is_subdir(f, d1));
	EXPECT_TRUE(is_subdir(f, root));
	EXPECT_TRUE(is_subdir(f, f));
	dput(target);
	dput(f);
	dput(d1);
	dput(d2);
}

TEST_F(Dcache, ExchangeSwapsNamesOfDifferentStorage)
{
	std::string longname(50, 'Q');
	dentry* a = add_child(root, "short", S_IFREG | 0644);
	dentry* b = add_child(root, longname.c_str(), S_IFREG | 0644);
	dentry_exchange(a, b);
	EXPECT_STREQ(a->d_qname.chars, longname.c_str());
	EXPECT_STREQ(b->d_qname.chars, "short");
	EXPECT_EQ(b->d_qname.chars, reinterpret_cast<const char*>(b->d_iname));
	dentry* found = lookup(root, "short");
	EXPECT_EQ(found, b);
	dput(found);
	dput(a);
	dput(b);
}

TEST_F(Dcache, ParallelLookupHandsTheSecondLookerTheFirstOnesEntry)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	hashed_name q = name_of(root, "racing");
	dentry* first = d_alloc_parallel(root, &q, &wq);
	ASSERT_FALSE(IS_ERR(first));
	EXPECT_TRUE(d_in_lookup(first));
	std::atomic<dentry*> second{ nullptr };
	std::thread t([&] {
		DECLARE_WAIT_QUEUE_HEAD(wq2);
		second = d_alloc_parallel(root, &q, &wq2);
	});
	// The second looker waits for the first one's lookup to end.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(second.load(), nullptr);
	inode* i = new_inode(root->d_super);
	i->ino = 77;
	i->mode = S_IFREG | 0644;
	d_add(first, i);
	t.join();
	EXPECT_EQ(second.load(), first);
	EXPECT_FALSE(d_in_lookup(first));
	dput(second.load());
	dput(first);
}

TEST_F(Dcache, ShrinkParentFreesUnusedDescendants)
{
	dentry* dir = add_child(root, "dir", S_IFDIR | 0755);
	for (int k = 0; k < 20; k++)
		dput(add_child(dir, ("f" + std::to_string(k)).c_str(), S_IFREG | 0644));
	dentry* busy = add_child(dir, "busy", S_IFREG | 0644);
	shrink_dcache_parent(dir);
	EXPECT_EQ(lookup(dir, "f3"), nullptr);
	dentry* still = lookup(dir, "busy");
	EXPECT_EQ(still, busy);
	dput(still);
	dput(busy);
	dput(dir);
}

} // namespace

namespace {

class Splice : public Dcache {};

// A directory inode has one alias: a lookup elsewhere moves it; a lookup that
// would put a directory inside itself fails with ELOOP.
TEST_F(Splice, DirectoryAliasMovesOrLoops)
{
	dentry* a = add_child(root, "a", S_IFDIR | 0755);
	dentry* b = add_child(root, "b", S_IFDIR | 0755);
	inode* dir = a->d_node;
	hashed_name q = name_of(b, "again");
	dentry* fresh = d_alloc(b, &q);
	ihold(dir);
	dentry* alias = d_splice_alias(dir, fresh);
	EXPECT_EQ(alias, a);
	EXPECT_EQ(a->d_parent_entry, b);
	EXPECT_STREQ(a->d_qname.chars, "again");
	dput(alias);
	dput(fresh);

	hashed_name q2 = name_of(a, "inner");
	dentry* inside = d_alloc(a, &q2);
	ihold(dir);
	dentry* loop = d_splice_alias(dir, inside);
	EXPECT_TRUE(IS_ERR(loop));
	EXPECT_EQ(PTR_ERR(loop), -ELOOP);
	dput(inside);
	dput(a);
	dput(b);
}

TEST_F(Splice, NegativeSpliceAddsANegativeEntry)
{
	hashed_name q = name_of(root, "none");
	dentry* d = d_alloc(root, &q);
	EXPECT_EQ(d_splice_alias(nullptr, d), nullptr);
	EXPECT_TRUE(d_is_negative(d));
	EXPECT_FALSE(d_unhashed(d));
	dput(d);
}

} // namespace

namespace {

// Lookups racing with moves never see a wrong answer: whatever a lookup
// returns is named as asked and sits under the asked parent at that moment
// (checked under the entry's lock), and the cache stays consistent.
TEST_F(Dcache, LookupsRacingWithMovesNeverLie)
{
	dentry* d1 = add_child(root, "d1", S_IFDIR | 0755);
	dentry* d2 = add_child(root, "d2", S_IFDIR | 0755);
	constexpr int N = 16;
	dentry* files[N];
	for (int k = 0; k < N; k++)
		files[k] = add_child(d1, ("f" + std::to_string(k)).c_str(), S_IFREG | 0644);
	std::atomic<bool> stop{ false };
	std::atomic<long> wrong{ 0 }, found{ 0 };
	auto looker = [&] {
		while (!stop.load()) {
			for (int k = 0; k < N; k++) {
				std::string name = "f" + std::to_string(k);
				for (dentry* dir : { d1, d2 }) {
					dentry* d = lookup(dir, name.c_str());
					if (!d)
						continue;
					found++;
					spin_lock(&d->d_ref.lock);
					bool ok = d->d_parent_entry == dir && !strcmp(d->d_qname.chars, name.c_str());
					bool moved = d_unhashed(d) || d->d_parent_entry != dir;
					spin_unlock(&d->d_ref.lock);
					if (!ok && !moved)
						wrong++;
					dput(d);
				}
			}
		}
	};
	std::thread a(looker), b(looker);
	// At least 200 rounds, and on until the lookers have seen entries.
	for (int round = 0; round < 200 || (found.load() < 100 && round < 200000); round++) {
		for (int k = 0; k < N; k++) {
			dentry* from_dir = files[k]->d_parent_entry;
			dentry* to_dir = from_dir == d1 ? d2 : d1;
			dentry* target = add_child(to_dir, files[k]->d_qname.chars, 0);
			d_move(files[k], target);
			dput(target);
		}
	}
	stop = true;
	a.join();
	b.join();
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_GT(found.load(), 0);
	for (int k = 0; k < N; k++) {
		dentry* parent = files[k]->d_parent_entry;
		dentry* again = lookup(parent, files[k]->d_qname.chars);
		EXPECT_EQ(again, files[k]);
		dput(again);
		dput(files[k]);
	}
	dput(d1);
	dput(d2);
}

} // namespace
