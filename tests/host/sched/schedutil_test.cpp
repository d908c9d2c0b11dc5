// The utilisation-driven frequency governor against a fake driver with a
// frequency table: the frequency asked for a utilisation, the I/O-wait
// boost, the rate limit and limit changes, slow switching through the
// worker, shared policies, and the rate-limit file.
#include <gtest/gtest.h>

#include <tarvo/cpufreq_schedutil.h>
#include <tarvo/errno.h>

#include <cstring>
#include <vector>

#include "tarvo_host.h"

namespace tarvo {
namespace {

constexpr unsigned long kCapacity = 1024;
constexpr u64 kMs = 1000000;

// The fake platform: per-CPU utilisation, optional invariance.
unsigned long util[4];
bool invariant = true;

unsigned long fair_util(int cpu) { return util[cpu]; }
unsigned long effective_util(int, unsigned long fair, unsigned long* min, unsigned long* max)
{
	*min = 0;
	*max = kCapacity;
	return fair;
}
unsigned long capacity(int) { return kCapacity; }
bool freq_invariant() { return invariant; }
const freq_util_source source = {fair_util, effective_util, nullptr, capacity, freq_invariant};

// The fake driver: 0.1 .. 2.0 GHz in 100 MHz steps; records every switch.
std::vector<unsigned int> switches;
unsigned int resolve(freq_policy* policy, unsigned int f)
{
	unsigned int step = (f + 99999) / 100000 * 100000;
	return step < policy->min ? policy->min : (step > policy->max ? policy->max : step);
}
unsigned int fast_switch(freq_policy*, unsigned int f)
{
	switches.push_back(f);
	return f;
}
int target(freq_policy*, unsigned int f)
{
	switches.push_back(f);
	return 0;
}
const freq_driver_ops fast_driver = {0, true, fast_switch, nullptr, resolve, target};

int queued;
void queue_request(freq_policy_state*) { queued++; }

struct governor {
	freq_policy policy{};
	freq_tunables tunables{};
	freq_policy_state sp{};
	freq_cpu_state cpus[4]{};

	governor(std::initializer_list<unsigned int> cpu_list, bool fast, unsigned int rate_limit_us = 0)
	{
		nr_cpu_ids = 4;
		for (unsigned int cpu : cpu_list)
			cpumask_set_cpu(cpu, &policy.cpus);
		policy.min = 100000;
		policy.max = 2000000;
		policy.cur = 1000000;
		policy.fast_switch_enabled = fast;
		policy.driver = &fast_driver;
		tunables.rate_limit_us = rate_limit_us;
		sp.policy = &policy;
		sp.tunables = &tunables;
		sp.source = &source;
		sp.queue_request = queue_request;
		switches.clear();
		queued = 0;
		invariant = true;
		for (auto& u : util)
			u = 0;
		sugov_start(&sp, cpus);
	}
	~governor() { sugov_stop(&sp); }
};

TEST(Schedutil, FrequencyForUtilisation)
{
	struct row {
		unsigned long util;
		bool invariant;
		unsigned int cur;
		unsigned int want;
	} rows[] = {
		{614, true, 1000000, 1500000},	// 60% with 25% headroom: 75% of the maximum
		{1024, true, 1000000, 2000000}, // full: the maximum, not beyond
		{100, true, 1500000, 300000},	// 244 MHz asked: the next step
		{512, false, 1600000, 1300000}, // not invariant: from the current frequency + 1/4
	};
	for (const auto& r : rows) {
		SCOPED_TRACE(r.util);
		governor g({0}, true);
		g.policy.cur = r.cur;
		invariant = r.invariant;
		util[0] = r.util;
		cpufreq_update_util(0, 1 * kMs, 0);
		ASSERT_EQ(switches.size(), 1u);
		EXPECT_EQ(switches[0], r.want);
		EXPECT_EQ(g.sp.target_freq, r.want);
	}
}

TEST(Schedutil, IoWaitBoostDoublesOncePerUpdateAndDecays)
{
	governor g({0}, true, 100000); // 100 ms: most calls are rate limited
	freq_cpu_state& cs = g.cpus[0];
	cpufreq_update_util(0, 200 * kMs, UTIL_UPDATE_IOWAIT); // applied: an update is due
	EXPECT_EQ(cs.io_boost, 128u);
	EXPECT_EQ(switches.back(), 400000u); // 128 + 1/4 of 1024 is 312 MHz: the next step
	cpufreq_update_util(0, 201 * kMs, UTIL_UPDATE_IOWAIT);
	EXPECT_EQ(cs.io_boost, 256u);
	cpufreq_update_util(0, 202 * kMs, UTIL_UPDATE_IOWAIT); // not yet applied: no second doubling
	EXPECT_EQ(cs.io_boost, 256u);
	// Updates without I/O wake-ups halve the boost until it falls below 128.
	g.sp.change_delay_ns = 0;
	cpufreq_update_util(0, 203 * kMs, 0);
	EXPECT_EQ(cs.io_boost, 256u) << "the pending doubling is applied first";
	cpufreq_update_util(0, 204 * kMs, 0);
	EXPECT_EQ(cs.io_boost, 128u);
	cpufreq_update_util(0, 205 * kMs, 0);
	EXPECT_EQ(cs.io_boost, 0u);
	// More than a tick after the last boost, it restarts at the minimum.
	cpufreq_update_util(0, 206 * kMs, UTIL_UPDATE_IOWAIT);
	cpufreq_update_util(0, 300 * kMs, UTIL_UPDATE_IOWAIT);
	EXPECT_EQ(cs.io_boost, 128u);
}

TEST(Schedutil, RateLimitHoldsUntilLimitsChange)
{
	governor g({0}, true, 10000); // 10 ms
	util[0] = 300;
	cpufreq_update_util(0, 20 * kMs, 0);
	ASSERT_EQ(switches.size(), 1u);
	util[0] = 700;
	cpufreq_update_util(0, 25 * kMs, 0);
	EXPECT_EQ(switches.size(), 1u) << "5 ms after the last change";
	sugov_limits(&g.sp);
	cpufreq_update_util(0, 26 * kMs, 0);
	ASSERT_EQ(switches.size(), 2u) << "a limit change lets the next update through";
	EXPECT_EQ(switches[1], 1800000u);
	cpufreq_update_util(0, 40 * kMs, 0);
	EXPECT_EQ(switches.size(), 2u) << "same frequency: nothing to switch";
}

TEST(Schedutil, SlowSwitchQueuesOneRequestForTheWorker)
{
	governor g({0}, false);
	util[0] = 300;
	cpufreq_update_util(0, 1 * kMs, 0);
	util[0] = 700;
	cpufreq_update_util(0, 2 * kMs, 0);
	EXPECT_EQ(queued, 1) << "one request in flight";
	EXPECT_TRUE(switches.empty());
	sugov_work(&g.sp);
	ASSERT_EQ(switches.size(), 1u);
	EXPECT_EQ(switches[0], 1800000u) << "the worker sets the latest target";
	EXPECT_EQ(g.policy.cur, 1800000u);
	util[0] = 100;
	cpufreq_update_util(0, 3 * kMs, 0);
	EXPECT_EQ(queued, 2);
}

TEST(Schedutil, SharedPolicyFollowsItsBusiestCpu)
{
	governor g({0, 1, 2, 3}, true);
	util[0] = 100;
	util[2] = 700;
	cpufreq_update_util(1, 1 * kMs, 0);
	ASSERT_EQ(switches.size(), 1u);
	EXPECT_EQ(switches[0], 1800000u); // 700 * 1.25 of 2 GHz: 1.709, the next step
	EXPECT_EQ(g.cpus[2].demand, 875u);
}

TEST(Schedutil, HookRefusesSecondOrMissingFunction)
{
	governor g({0}, true);
	util_update_hook other{};
	EXPECT_EQ(cpufreq_add_update_util_hook(0, &other, g.cpus[0].hook.func), -EINVAL);
	EXPECT_EQ(cpufreq_add_update_util_hook(1, &other, nullptr), -EINVAL);
}

TEST(Schedutil, RateLimitFile)
{
	governor g({0}, true, 500);
	freq_policy_state* users[] = {&g.sp};
	char buf[32];
	ASSERT_GT(rate_limit_us_show(&g.tunables, buf), 0);
	EXPECT_STREQ(buf, "500\n");
	EXPECT_EQ(rate_limit_us_store(&g.tunables, users, 1, "abc", 3), -EINVAL);
	EXPECT_EQ(g.tunables.rate_limit_us, 500u);
	EXPECT_EQ(g.sp.change_delay_ns, 500000);
	EXPECT_EQ(rate_limit_us_store(&g.tunables, users, 1, "2000\n", 5), 5);
	EXPECT_EQ(g.sp.change_delay_ns, 2000000);
}

} // namespace
} // namespace tarvo
