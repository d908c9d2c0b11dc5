// User counts: one record per (namespace, uid) under concurrent creation,
// references, and the resource-limit counters along a namespace chain.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <tarvo/rlimit.h>
#include <tarvo/ucount.h>

using namespace tarvo;

namespace {

class UcountTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ucounts_init(); }
};

TEST_F(UcountTest, ConcurrentCreatorsShareOneRecord)
{
	constexpr int creators = 8;
	std::vector<ucounts*> got(creators);
	std::vector<std::thread> threads;
	for (int i = 0; i < creators; i++)
		threads.emplace_back([&got, i] { got[i] = ucounts_lookup_or_create(&init_user_ns, 4242); });
	for (auto& t : threads)
		t.join();
	for (ucounts* uc : got)
		ASSERT_EQ(uc, got[0]);
	EXPECT_EQ(atomic_read(&got[0]->count), creators);
	for (ucounts* uc : got)
		ucounts_put(uc);
	// The last put freed it: the pair starts again from one reference.
	ucounts* fresh = ucounts_lookup_or_create(&init_user_ns, 4242);
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(atomic_read(&fresh->count), 1);
	ucounts_put(fresh);
}

TEST_F(UcountTest, RootRecordIsTheStaticOne)
{
	ucounts* root = ucounts_lookup_or_create(&init_user_ns, 0);
	EXPECT_EQ(root, &init_ucounts);
	ucounts_put(root);
	EXPECT_GE(atomic_read(&init_ucounts.count), 1);
}

TEST_F(UcountTest, OverflowingCountRefusesReference)
{
	ucounts* uc = ucounts_lookup_or_create(&init_user_ns, 77);
	atomic_set(&uc->count, 0x7fffffff);
	EXPECT_EQ(ucounts_get(uc), nullptr);
	EXPECT_EQ(atomic_read(&uc->count), 0x7fffffff);
	atomic_set(&uc->count, 1);
	ucounts_put(uc);
}

TEST_F(UcountTest, ProcessCountAgainstTheLimit)
{
	ucounts* uc = ucounts_lookup_or_create(&init_user_ns, 1000);
	struct {
		long charge;
		unsigned long limit;
		bool over;
	} cases[] = {
		{ 1, 1, false },
		{ 1, 1, true },		// 2 processes, limit 1
		{ 0, 2, false },
		{ 0, RLIM_INFINITY, false }, // all ones: unlimited
		{ 0, 0, true },
	};
	long total = 0;
	for (auto& c : cases) {
		if (c.charge) {
			EXPECT_EQ(ucounts_inc_rlimit(uc, UCOUNT_RLIMIT_NPROC, c.charge), total + c.charge);
		}
		total += c.charge;
		EXPECT_EQ(ucounts_over_rlimit(uc, UCOUNT_RLIMIT_NPROC, c.limit), c.over) << total << " " << c.limit;
	}
	EXPECT_FALSE(ucounts_sub_rlimit(uc, UCOUNT_RLIMIT_NPROC, 1));
	EXPECT_TRUE(ucounts_sub_rlimit(uc, UCOUNT_RLIMIT_NPROC, 1));
	ucounts_put(uc);
}

// A namespace below the initial one: its owner's record there carries
// every charge too, bounded by the child namespace's maximum.
TEST_F(UcountTest, ChargesClimbTheNamespaceChain)
{
	ucounts* owner = ucounts_lookup_or_create(&init_user_ns, 2000);
	user_namespace child{};
	child.ucounts = owner;
	for (atomic_long_t& max : child.rlimit_max)
		atomic_set(&max, UCOUNT_UNLIMITED);
	ucounts* inner = ucounts_lookup_or_create(&child, 5);
	ASSERT_NE(inner, owner);

	EXPECT_EQ(ucounts_inc_rlimit(inner, UCOUNT_RLIMIT_NPROC, 2), 2);
	EXPECT_EQ(atomic_read(&owner->rlimit[UCOUNT_RLIMIT_NPROC]), 2);
	EXPECT_FALSE(ucounts_over_rlimit(inner, UCOUNT_RLIMIT_NPROC, RLIM_INFINITY));
	// The owner's level past the child namespace's bound: refused as a
	// whole, though the first level is within its own limit.
	atomic_set(&child.rlimit_max[UCOUNT_RLIMIT_NPROC], 2);
	EXPECT_EQ(ucounts_inc_rlimit(inner, UCOUNT_RLIMIT_NPROC, 1), UCOUNT_UNLIMITED);
	EXPECT_TRUE(ucounts_over_rlimit(inner, UCOUNT_RLIMIT_NPROC, RLIM_INFINITY));
	EXPECT_TRUE(ucounts_sub_rlimit(inner, UCOUNT_RLIMIT_NPROC, 3));
	EXPECT_EQ(atomic_read(&owner->rlimit[UCOUNT_RLIMIT_NPROC]), 0);

	ucounts_put(inner);
	ucounts_put(owner);
}

// Queued signals: each charge from zero takes a reference on its level, so
// the record outlives the credentials while anything is charged; a refused
// charge leaves every level as it was.
TEST_F(UcountTest, ChargesWithReferences)
{
	ucounts* owner = ucounts_lookup_or_create(&init_user_ns, 3000);
	user_namespace child{};
	child.ucounts = owner;
	for (atomic_long_t& max : child.rlimit_max)
		atomic_set(&max, 1);
	ucounts* inner = ucounts_lookup_or_create(&child, 7);
	ASSERT_NE(inner, nullptr);
	const auto kind = UCOUNT_RLIMIT_SIGPENDING;

	EXPECT_EQ(ucounts_inc_rlimit_get(inner, kind, false), 1);
	EXPECT_EQ(atomic_read(&inner->count), 2);
	EXPECT_EQ(atomic_read(&owner->count), 2);
	// The owner's level would pass the child namespace's maximum of one.
	EXPECT_EQ(ucounts_inc_rlimit_get(inner, kind, false), 0);
	EXPECT_EQ(atomic_read(&inner->rlimit[kind]), 1);
	EXPECT_EQ(atomic_read(&owner->rlimit[kind]), 1);
	EXPECT_EQ(atomic_read(&inner->count), 2);
	// Overriding lifts the namespace maxima.
	EXPECT_EQ(ucounts_inc_rlimit_get(inner, kind, true), 2);
	EXPECT_EQ(atomic_read(&owner->rlimit[kind]), 2);

	ucounts_put(inner); // the charges keep it
	ucounts_dec_rlimit_put(inner, kind);
	EXPECT_EQ(atomic_read(&inner->count), 1);
	ucounts_dec_rlimit_put(inner, kind); // the last charge frees it
	EXPECT_EQ(atomic_read(&owner->rlimit[kind]), 0);
	EXPECT_EQ(atomic_read(&owner->count), 1);
	ucounts_put(owner);
}

} // namespace
