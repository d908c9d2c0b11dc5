// Open sets of file nodes: removal calls release once for every open
// instance, after the operations in flight have ended, and closing later
// neither calls it again nor leaves the set behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <tarvo/errno.h>
#include <tarvo/kernfs.h>
#include <tarvo/radix-tree.h>
#include "kernfs_host_start.h"

#include "../../../fs/kernfs/kernfs_internal.h"

using namespace tarvo;

namespace {

std::atomic<int> releases{0};
void count_release(kernfs_open_instance*) { releases++; }
const kernfs_file_ops release_ops = {.release = count_release};

struct KernfsOpenSet : ::testing::Test {
	void SetUp() override
	{
		kernfs_host_start();
		h = kernfs_new_hierarchy(nullptr, 0, nullptr);
		ASSERT_FALSE(IS_ERR(h));
		releases = 0;
		kn = kernfs_make_file(kernfs_hierarchy_top(h), "f", 0644, 0, 0, 0, &release_ops, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(kn));
		kernfs_get(kn);
		for (auto& of : opens) {
			of.node = kn;
			ASSERT_EQ(kernfs_join_open_set(kn, &of), 0);
		}
	}
	void TearDown() override
	{
		kernfs_put(kn);
		kernfs_drop_hierarchy(h);
		rcu_barrier();
	}

	kernfs_hierarchy* h = nullptr;
	kernfs_node* kn = nullptr;
	kernfs_open_instance opens[2] = {};
};

TEST_F(KernfsOpenSet, RemovalReleasesEveryInstanceOnce)
{
	EXPECT_TRUE(kernfs_needs_revoke(kn));
	EXPECT_EQ(kn->file.open_set->unreleased_count, 2u);
	kernfs_delete(kn);
	EXPECT_EQ(releases.load(), 2);
	EXPECT_TRUE(opens[0].released && opens[1].released);
	EXPECT_FALSE(kernfs_needs_revoke(kn));
	for (auto& of : opens)
		kernfs_forget_instance(kn, &of, false);
	EXPECT_EQ(releases.load(), 2);
	EXPECT_EQ(kn->file.open_set, nullptr);
}

TEST_F(KernfsOpenSet, AFailedOpenIsNotCountedAsUnreleased)
{
	kernfs_forget_instance(kn, &opens[1], true);
	EXPECT_EQ(kn->file.open_set->unreleased_count, 1u);
	kernfs_delete(kn);
	EXPECT_EQ(releases.load(), 1);
	kernfs_forget_instance(kn, &opens[0], false);
	EXPECT_EQ(kn->file.open_set, nullptr);
}

TEST_F(KernfsOpenSet, ReleaseWaitsForTheOperationInFlight)
{
	ASSERT_EQ(kernfs_active_enter(kn), kn);
	std::atomic<bool> removed{false};
	std::thread remover([&] {
		kernfs_delete(kn);
		removed = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(removed.load());
	EXPECT_EQ(releases.load(), 0); // never under a running routine
	kernfs_active_exit(kn);
	remover.join();
	EXPECT_EQ(releases.load(), 2);
	for (auto& of : opens)
		kernfs_forget_instance(kn, &of, false);
}

} // namespace
