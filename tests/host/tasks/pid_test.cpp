// Pid allocation over the real ID allocator: the cyclic cursor, the wrap
// back to 300 and never below, requested numbers and their rules, and the
// numbers' visibility across namespaces.
#include <gtest/gtest.h>

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/pid.h>
#include <tarvo/radix-tree.h>
#include <tarvo/rcupdate.h>

#include <vector>

namespace tarvo {
static bool caller_privileged;
bool capable(int) { return caller_privileged; }
} // namespace tarvo

using namespace tarvo;

namespace {

class PidTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool started;
		if (!started) {
			radix_tree_cache_init();
			pid_start_up(4);
		}
		started = true;
		pid_max = PID_MAX_DEFAULT;
		caller_privileged = false;
		ns_fresh(&init_pid_ns);
	}
	void TearDown() override
	{
		for (pid* p : held)
			pid_free(p);
		rcu_barrier();
		held.clear();
		idr_destroy(&init_pid_ns.numbers);
		radix_tree_cpu_dead(0); // the preload stock back to the cache
	}
	static void ns_fresh(pid_namespace* ns)
	{
		idr_init(&ns->numbers);
		ns->allocated = PIDNS_ALLOC_OPEN;
	}
	int alloc_nr(pid_namespace* ns = &init_pid_ns)
	{
		pid* p = pid_alloc(ns, nullptr, 0);
		if (IS_ERR(p))
			return static_cast<int>(PTR_ERR(p));
		held.push_back(p);
		return pid_nr(p);
	}
	void release_nr(int nr)
	{
		for (size_t i = 0; i < held.size(); i++) {
			if (pid_nr(held[i]) == nr) {
				pid_free(held[i]);
				held.erase(held.begin() + static_cast<long>(i));
				return;
			}
		}
		FAIL() << "number " << nr << " not held";
	}
	std::vector<pid*> held;
};

TEST_F(PidTest, StartUpLimitsFollowTheCpuCount)
{
	struct {
		unsigned int cpus;
		int max;
		int lowest;
	} cases[] = { { 1, 32768, 301 }, { 64, 65536, 512 }, { 8192, 4194304, 65536 } };
	for (auto& c : cases) {
		pid_limits_init(c.cpus);
		EXPECT_EQ(pid_max, c.max) << c.cpus;
		EXPECT_EQ(pid_max_lowest, c.lowest) << c.cpus;
	}
}

TEST_F(PidTest, NumbersStartAtOneAndCountUp)
{
	EXPECT_EQ(alloc_nr(), 1);
	EXPECT_EQ(alloc_nr(), 2);
	EXPECT_EQ(alloc_nr(), 3);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), held[1]);
	EXPECT_EQ(init_pid_ns.allocated, PIDNS_ALLOC_OPEN + 3);
}

// Before the cursor passes 300 freed low numbers are not reused (cyclic);
// after it has passed pid_max the search wraps to 300, never lower.
TEST_F(PidTest, WrapGoesBackToThreeHundredNeverBelow)
{
	pid_max = 400;
	for (int nr = 1; nr < 400; nr++)
		ASSERT_EQ(alloc_nr(), nr);
	EXPECT_EQ(alloc_nr(), -EAGAIN);
	release_nr(5);
	release_nr(299);
	release_nr(350);
	release_nr(301);
	// The cursor is past 300: the search runs from there, wrapping to 300.
	EXPECT_EQ(alloc_nr(), 301);
	EXPECT_EQ(alloc_nr(), 350);
	EXPECT_EQ(alloc_nr(), -EAGAIN) << "299 and 5 lie below the floor";
	release_nr(300);
	EXPECT_EQ(alloc_nr(), 300);
}

TEST_F(PidTest, CursorPastThePidMaxWrapsAtTheFloor)
{
	pid_max = 32768;
	init_pid_ns.numbers.next = 32767;
	EXPECT_EQ(alloc_nr(), 32767);
	EXPECT_EQ(alloc_nr(), 300);
	EXPECT_EQ(alloc_nr(), 301);
}

TEST_F(PidTest, LowNumbersOnlyBeforeTheCursorPassesTheFloor)
{
	init_pid_ns.numbers.next = 300;
	EXPECT_EQ(alloc_nr(), 300) << "at the floor the range still starts at 1";
	EXPECT_EQ(alloc_nr(), 301);
	init_pid_ns.numbers.next = 0;
	EXPECT_EQ(alloc_nr(), 1);
}

TEST_F(PidTest, RequestedNumbers)
{
	EXPECT_EQ(alloc_nr(), 1);
	init_pid_ns.reaper = reinterpret_cast<task_struct*>(&held); // any init task
	struct {
		int nr;
		bool privileged;
		int expect; // the number, or the error
	} cases[] = {
		{ 500, false, -EPERM }, { 0, true, -EINVAL },	   { 32768, true, -EINVAL },
		{ -3, true, -EINVAL },	{ 1, true, -EEXIST },	   { 500, true, 500 },
		{ 500, true, -EEXIST }, { 32767, true, 32767 },
	};
	for (auto& c : cases) {
		caller_privileged = c.privileged;
		pid* p = pid_alloc(&init_pid_ns, &c.nr, 1);
		int got = IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : pid_nr(p);
		if (!IS_ERR(p))
			held.push_back(p);
		EXPECT_EQ(got, c.expect) << c.nr;
	}
	init_pid_ns.reaper = nullptr;
	unsigned int two_levels = 2;
	int set[2] = { 7, 8 };
	EXPECT_EQ(PTR_ERR(pid_alloc(&init_pid_ns, set, two_levels)), -EINVAL);
}

TEST_F(PidTest, NumberOneOnlyForTheFirstProcessOfANamespace)
{
	caller_privileged = true;
	int two = 2;
	EXPECT_EQ(PTR_ERR(pid_alloc(&init_pid_ns, &two, 1)), -EINVAL) << "no init yet";
	int one = 1;
	pid* p = pid_alloc(&init_pid_ns, &one, 1);
	ASSERT_FALSE(IS_ERR(p));
	held.push_back(p);
	EXPECT_EQ(pid_nr(p), 1);
}

TEST_F(PidTest, ClosedNamespaceRefusesAndKeepsNoNumber)
{
	EXPECT_EQ(alloc_nr(), 1);
	pid_ns_stop_allocation(&init_pid_ns);
	EXPECT_EQ(alloc_nr(), -ENOMEM);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);
	EXPECT_EQ(init_pid_ns.allocated, 1u);
	init_pid_ns.allocated |= PIDNS_ALLOC_OPEN;
	EXPECT_EQ(alloc_nr(), 3) << "the cursor moved on past the refused number";
}

TEST_F(PidTest, FreedNumberIsGoneAtOnceAndTheRecordAfterAGracePeriod)
{
	EXPECT_EQ(alloc_nr(), 1);
	pid* p = held[0];
	get_pid(p);
	release_nr(1);
	EXPECT_EQ(find_pid_ns(1, &init_pid_ns), nullptr);
	rcu_barrier();
	EXPECT_EQ(refcount_read(&p->count), 1u) << "our own reference keeps it";
	put_pid(p);
}

TEST_F(PidTest, FindGreaterOrEqual)
{
	for (int i = 0; i < 5; i++)
		(void)alloc_nr();
	release_nr(3);
	EXPECT_EQ(pid_nr(find_ge_pid(3, &init_pid_ns)), 4);
	EXPECT_EQ(find_ge_pid(6, &init_pid_ns), nullptr);
}

// A child namespace: every identifier made there has a number at both
// levels; a sibling namespace sees none of them.
TEST_F(PidTest, NumbersPerLevelAndVisibility)
{
	pid_namespace child{}, sibling{};
	for (pid_namespace* ns : { &child, &sibling }) {
		ns_fresh(ns);
		ns->level = 1;
		ns->parent = &init_pid_ns;
	}
	EXPECT_EQ(alloc_nr(), 1);
	pid* p = pid_alloc(&child, nullptr, 0);
	ASSERT_FALSE(IS_ERR(p));
	held.push_back(p);
	EXPECT_EQ(p->level, 1u);
	EXPECT_EQ(pid_nr_ns(p, &child), 1);
	EXPECT_EQ(pid_nr_ns(p, &init_pid_ns), 2);
	EXPECT_EQ(pid_nr_ns(p, &sibling), 0);
	EXPECT_EQ(pid_nr_ns(held[0], &child), 0) << "a parent's identifier is not visible below";
	EXPECT_EQ(find_pid_ns(1, &child), p);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), p);
	pid_free(p);
	held.pop_back();
	EXPECT_EQ(find_pid_ns(1, &child), nullptr);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), nullptr);
	EXPECT_EQ(child.allocated, 0u) << "the namespace's first process went: it closes";
	rcu_barrier();
	idr_destroy(&child.numbers);
	idr_destroy(&sibling.numbers);
}

} // namespace
