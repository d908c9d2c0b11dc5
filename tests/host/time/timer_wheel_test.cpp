// The timer wheel against a brute-force model: bucket placement from the
// level table by plain search, and a simulation that arms, modifies and
// deletes timers at random while jiffies advance, checking that every
// timer fires exactly once, at the jiffy its bucket predicts, and that the
// wheel's next expiry is always the earliest pending bucket.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "../../../kernel/time/timer_wheel.h"
#include "time_fakes.h"

using namespace tarvo;

namespace {

// The level table, written out: the first delta placed at each level.
constexpr unsigned long level_first_delta[LVL_DEPTH] = { 0, 63, 504, 4032, 32256, 258048, 2064384, 16515072 };

// Placement by search: the lowest level whose delta range holds the timer,
// and the first multiple of the level's granularity after the expiry.
unsigned int brute_index(unsigned long expires, unsigned long clk, unsigned long* bucket_expiry)
{
	long delta = static_cast<long>(expires - clk);
	if (delta < 0) {
		*bucket_expiry = clk;
		return clk % 64;
	}
	unsigned int lvl = 0;
	for (unsigned int n = 0; n < LVL_DEPTH; n++)
		if (static_cast<unsigned long>(delta) >= level_first_delta[n])
			lvl = n;
	if (static_cast<unsigned long>(delta) >= 132120576UL) // about 15 days and more: capped
		expires = clk + 130023424UL;
	unsigned long gran = 1UL;
	for (unsigned int n = 0; n < lvl; n++)
		gran *= 8;
	unsigned long e = expires - expires % gran + gran;
	*bucket_expiry = e;
	return lvl * 64 + (e / gran) % 64;
}

TEST(TimerWheel, PlacementMatchesBruteForce)
{
	std::mt19937_64 rng(7);
	for (int i = 0; i < 200000; i++) {
		unsigned long clk = rng();
		int shift = static_cast<int>(rng() % 40);
		unsigned long delta = shift ? rng() % (1UL << shift) : 0;
		if (rng() % 8 == 0)
			delta = -delta; // already due
		unsigned long want_expiry, got_expiry;
		unsigned int want = brute_index(clk + delta, clk, &want_expiry);
		unsigned int got = timer_wheel_index(clk + delta, clk, &got_expiry);
		ASSERT_EQ(got, want) << "clk " << clk << " delta " << delta;
		ASSERT_EQ(got_expiry, want_expiry) << "clk " << clk << " delta " << delta;
	}
}

TEST(TimerWheel, PlacementEdgeCases)
{
	unsigned long clk = 0xffff8ad0UL, expiry;
	EXPECT_EQ(timer_wheel_index(clk + 1, clk, &expiry), (clk + 2) % 64);
	EXPECT_EQ(expiry, clk + 2);
	unsigned int idx = timer_wheel_index(clk + 100, clk, &expiry);
	EXPECT_EQ(idx / 64, 1u);
	EXPECT_EQ(expiry, (clk + 100) / 8 * 8 + 8);
	EXPECT_EQ(timer_wheel_index(clk - 5, clk, &expiry), clk % 64);
	EXPECT_EQ(expiry, clk);
	// 200 days is placed as if for WHEEL_TIMEOUT_MAX.
	idx = timer_wheel_index(clk + 200UL * 86400 * HZ, clk, &expiry);
	EXPECT_EQ(idx / 64, 7u);
	unsigned long capped;
	EXPECT_EQ(timer_wheel_index(clk + WHEEL_TIMEOUT_MAX, clk, &capped), idx);
	EXPECT_EQ(expiry, capped);
}

struct wheel_fixture : testing::Test {
	struct tracked {
		timer_list timer;
		int fired = 0;
		unsigned long fired_at = 0;
	};

	static inline std::vector<tracked*>* fired_log;

	static void on_fire(timer_list* t)
	{
		tracked* tr = container_of(t, tracked, timer);
		tr->fired++;
		tr->fired_at = jiffies;
		fired_log->push_back(tr);
	}

	std::vector<tracked*> log;

	void SetUp() override
	{
		fired_log = &log;
		jiffies = INITIAL_JIFFIES;
		timer_wheel_init();
	}

	void tick()
	{
		jiffies++;
		timer_softirq_run();
	}
};

TEST_F(wheel_fixture, ArmModifyDeleteAndShutdown)
{
	tracked a;
	timer_setup(&a.timer, on_fire, 0);
	a.timer.expires = jiffies + 1;
	add_timer(&a.timer);
	EXPECT_TRUE(timer_pending(&a.timer));
	EXPECT_EQ(mod_timer(&a.timer, jiffies + 1), 1); // same expiry: unchanged
	tick();
	EXPECT_EQ(a.fired, 0); // the bucket of jiffies + 1 runs one jiffy later
	tick();
	EXPECT_EQ(a.fired, 1);
	EXPECT_FALSE(timer_pending(&a.timer));

	EXPECT_EQ(mod_timer(&a.timer, jiffies + 10), 0); // idle: started
	EXPECT_EQ(timer_reduce(&a.timer, jiffies + 20), 1); // later: unchanged
	EXPECT_EQ(a.timer.expires, jiffies + 10);
	EXPECT_EQ(timer_reduce(&a.timer, jiffies + 5), 1);
	EXPECT_EQ(a.timer.expires, jiffies + 5);
	EXPECT_EQ(mod_timer_pending(&a.timer, jiffies + 7), 1);
	EXPECT_EQ(timer_delete(&a.timer), 1);
	EXPECT_EQ(timer_delete(&a.timer), 0);
	EXPECT_EQ(mod_timer_pending(&a.timer, jiffies + 7), 0);
	EXPECT_FALSE(timer_pending(&a.timer));

	tracked b;
	timer_setup(&b.timer, on_fire, 0);
	EXPECT_EQ(timer_reduce(&b.timer, jiffies + 3), 0); // idle: armed
	EXPECT_EQ(timer_shutdown_sync(&b.timer), 1);
	EXPECT_EQ(mod_timer(&b.timer, jiffies + 1), 0);
	EXPECT_FALSE(timer_pending(&b.timer));
	for (int i = 0; i < 100; i++)
		tick();
	EXPECT_EQ(a.fired, 1);
	EXPECT_EQ(b.fired, 0);
}

TEST_F(wheel_fixture, ExpiryInThePastRunsAtTheNextSoftirq)
{
	tracked a;
	timer_setup(&a.timer, on_fire, 0);
	mod_timer(&a.timer, jiffies - 50);
	tick();
	EXPECT_EQ(a.fired, 1);
}

TEST_F(wheel_fixture, RandomOperationsAgainstModel)
{
	constexpr int n = 400;
	std::vector<tracked> timers(n);
	for (auto& t : timers)
		timer_setup(&t.timer, on_fire, 0);
	// Model: for a pending timer, the jiffy it must fire at.
	std::map<int, unsigned long> due;
	std::map<int, int> fires_expected;
	std::mt19937_64 rng(11);
	timer_wheel_base* base = timer_base_of(0);

	for (int step = 0; step < 30000; step++) {
		for (int op = 0; op < 3; op++) {
			int i = static_cast<int>(rng() % n);
			tracked& t = timers[i];
			unsigned long r = rng();
			unsigned long delta = (r % 4 == 0) ? r % 70 : (r % 4 == 1) ? r % 600 : (r % 4 == 2) ? r % 5000 : r % 40000;
			unsigned long expires = jiffies + delta - (r % 16 == 0 ? 30 : 0);
			switch (rng() % 4) {
			case 0:
			case 1: {
				bool was = due.count(i) != 0;
				int ret = mod_timer(&t.timer, expires);
				ASSERT_EQ(ret, was ? 1 : 0);
				unsigned long bucket;
				unsigned int idx = timer_wheel_index(expires, base->clk, &bucket);
				unsigned int now_idx = (t.timer.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
				// Unchanged buckets keep their old expiry; re-queued ones the new.
				if (now_idx == idx || !was)
					due[i] = std::max(bucket, jiffies + 1);
				if (!was)
					fires_expected[i]++;
				break;
			}
			case 2: {
				bool was = due.count(i) != 0;
				ASSERT_EQ(timer_delete(&t.timer), was ? 1 : 0);
				if (was) {
					due.erase(i);
					fires_expected[i]--;
				}
				break;
			}
			default:
				ASSERT_EQ(timer_pending(&t.timer), due.count(i) != 0);
			}

		}
		// The next expiry is the earliest pending bucket.
		if (!due.empty()) {
			unsigned long earliest = ~0UL;
			for (auto& [i, when] : due)
				earliest = std::min(earliest, when);
			// A removal may leave it early (it is recomputed lazily), never late.
			ASSERT_LE(std::max(base->next_expiry, jiffies + 1), earliest) << "step " << step;
		}
		tick();
		for (tracked* fired : log) {
			int i = static_cast<int>(fired - timers.data());
			ASSERT_TRUE(due.count(i)) << "timer " << i << " fired while not pending";
			ASSERT_EQ(fired->fired_at, due[i]) << "timer " << i;
			ASSERT_GE(fired->fired_at, fired->timer.expires) << "fired early";
			due.erase(i);
		}
		log.clear();
		for (auto& [i, when] : due)
			ASSERT_GT(when, jiffies) << "timer " << i << " missed its bucket";
	}
	for (int i = 0; i < n; i++)
		ASSERT_EQ(timers[i].fired + static_cast<int>(due.count(i)), fires_expected[i]) << "timer " << i;
}

TEST_F(wheel_fixture, DeadCpuTimersMoveToTheCurrentCpu)
{
	tarvo_host::cpu_number = 1;
	tracked a;
	timer_setup(&a.timer, on_fire, 0);
	mod_timer(&a.timer, jiffies + 3);
	EXPECT_EQ(a.timer.flags & TIMER_CPUMASK, 1u);
	tarvo_host::cpu_number = 0;
	timer_cpu_dead(1);
	EXPECT_EQ(a.timer.flags & TIMER_CPUMASK, 0u);
	for (int i = 0; i < 5; i++)
		tick();
	EXPECT_EQ(a.fired, 1);
}

TEST(TimerRound, WholeSecondsAndSkew)
{
	jiffies = 100000;
	EXPECT_EQ(round_jiffies(100010 + 100), 100100u);   // 10 past a boundary: down
	EXPECT_EQ(round_jiffies(100030 + 100), 100200u);   // a quarter past or more: up
	EXPECT_EQ(round_jiffies(100005), 100005u);	   // the boundary is not in the future
	EXPECT_EQ(round_jiffies_up(100101), 100200u);
	EXPECT_EQ(__round_jiffies(100010 + 100, 2), 100094u); // CPU 2: boundaries 6 jiffies earlier
	EXPECT_EQ(round_jiffies_relative(110), 100u);
}

} // namespace
