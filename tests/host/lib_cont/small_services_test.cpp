// Error sequence counters, bucket locks, windowed min/max and exception
// tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "warn_capture.h"

#include <tarvo/bucket_locks.h>
#include <tarvo/errno.h>
#include <tarvo/errseq.h>
#include <tarvo/extable.h>
#include <tarvo/percpu.h>
#include <tarvo/slab.h>
#include <tarvo/win_minmax.h>

using namespace tarvo;

TEST(Errseq, ReportedOncePerReader)
{
	errseq_t eseq = 0;
	errseq_t before = errseq_sample(&eseq);
	EXPECT_EQ(before, 0u);
	EXPECT_EQ(errseq_set(&eseq, -EIO), 0u);
	EXPECT_EQ(eseq & ERRSEQ_ERR_MASK, static_cast<u32>(EIO));
	EXPECT_FALSE(eseq & ERRSEQ_SEEN);
	EXPECT_EQ(errseq_check(&eseq, before), -EIO);
	// An unseen error is reported to a later sampler too.
	EXPECT_EQ(errseq_sample(&eseq), 0u);

	errseq_t since = before;
	EXPECT_EQ(errseq_check_and_advance(&eseq, &since), -EIO);
	EXPECT_TRUE(eseq & ERRSEQ_SEEN);
	EXPECT_EQ(since, eseq);
	EXPECT_EQ(errseq_check(&eseq, since), 0);
	EXPECT_EQ(errseq_check_and_advance(&eseq, &since), 0);

	// The same error again, after it was seen: the counter moves.
	errseq_t prev = errseq_set(&eseq, -EIO);
	EXPECT_EQ(prev, since);
	EXPECT_EQ(eseq, (since & ~ERRSEQ_SEEN) + ERRSEQ_CTR_INC);
	EXPECT_EQ(errseq_check(&eseq, since), -EIO);
	// Not seen yet: setting it once more changes nothing.
	errseq_t now = eseq;
	errseq_set(&eseq, -EIO);
	EXPECT_EQ(eseq, now);
}

TEST(Errseq, OutOfRangeWarnsAndRecordsNothing)
{
	for (int err : {0, -4096, 5}) {
		errseq_t eseq = 0x2005;
		WarnCapture w;
		EXPECT_EQ(errseq_set(&eseq, err), 0x2005u);
		expect_warned(w, 1, "err = " + std::to_string(err) + "\n");
		EXPECT_EQ(eseq, 0x2005u);
	}
}

TEST(BucketLocks, Sizes)
{
	unsigned int saved = nr_cpu_ids;
	nr_cpu_ids = 4;
	spinlock_t* locks = nullptr;
	unsigned int mask = 0;
	ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, 1024, 8, GFP_KERNEL), 0);
	EXPECT_EQ(mask, 31u);
	EXPECT_FALSE(spin_is_locked(&locks[31]));
	free_bucket_spinlocks(locks);
	ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, 20, 8, GFP_KERNEL), 0);
	EXPECT_EQ(mask, 19u); // not rounded to a power of two
	free_bucket_spinlocks(locks);
	ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, 100, 0, GFP_KERNEL), 0);
	EXPECT_EQ(mask, 99u);
	free_bucket_spinlocks(locks);
	tarvo_host::fail_allocations(1);
	EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, 100, 0, GFP_KERNEL), -ENOMEM);
	tarvo_host::fail_allocations(0);
	nr_cpu_ids = saved;
}

TEST(WinMinmax, MaximumOverWindow)
{
	minmax m{};
	EXPECT_EQ(minmax_running_max(&m, 100, 1, 50), 50u); // reset path
	// A decreasing series inside the window keeps the first value.
	EXPECT_EQ(minmax_running_max(&m, 100, 10, 40), 50u);
	EXPECT_EQ(minmax_running_max(&m, 100, 40, 30), 50u);
	EXPECT_EQ(minmax_running_max(&m, 100, 80, 20), 50u);
	// The best ages out; a later candidate takes over.
	u32 v = minmax_running_max(&m, 100, 120, 10);
	EXPECT_LT(v, 50u);
	EXPECT_GE(v, 10u);
	// A larger value resets at once.
	EXPECT_EQ(minmax_running_max(&m, 100, 121, 99), 99u);
	// A whole window without samples: reset to the new one.
	EXPECT_EQ(minmax_running_max(&m, 100, 400, 1), 1u);
}

TEST(WinMinmax, AgainstBruteForce)
{
	std::mt19937 rng(3);
	for (bool use_max : {true, false}) {
		minmax m{};
		std::vector<std::pair<u32, u32>> samples;
		u32 t = 0xfffff000u; // crosses the 32-bit wrap
		const u32 win = 64;
		for (int i = 0; i < 5000; i++) {
			t += 1 + rng() % 5;
			u32 meas = rng() % 1000;
			u32 got = use_max ? minmax_running_max(&m, win, t, meas) : minmax_running_min(&m, win, t, meas);
			samples.emplace_back(t, meas);
			// The estimate is a value measured within the last two
			// windows and at least as good as the newest sample.
			bool found = false;
			for (auto it = samples.rbegin(); it != samples.rend() && t - it->first <= 2 * win; ++it)
				found |= it->second == got;
			EXPECT_TRUE(found) << i;
			EXPECT_TRUE(use_max ? got >= meas : got <= meas) << i;
		}
	}
}

TEST(Extable, SortKeepsTargetsAndSearchFinds)
{
	// Absolute targets inside a fake text region.
	static char text[4096];
	std::vector<std::pair<unsigned long, unsigned long>> targets;
	std::mt19937 rng(8);
	constexpr int n = 40;
	// Distances are 32-bit: the table must lie near its targets.
	static exception_table_entry table[n];
	for (int i = 0; i < n; i++) {
		unsigned long insn = reinterpret_cast<unsigned long>(&text[(rng() % 1000) * 4]);
		unsigned long fixup = reinterpret_cast<unsigned long>(&text[(rng() % 1000) * 4 + 1]);
		table[i].insn = static_cast<int>(insn - reinterpret_cast<unsigned long>(&table[i].insn));
		table[i].fixup = static_cast<int>(fixup - reinterpret_cast<unsigned long>(&table[i].fixup));
		table[i].data = i;
		targets.emplace_back(insn, fixup);
	}
	exception_table_sort(table, table + n);
	for (int i = 0; i < n; i++) {
		EXPECT_EQ(ex_insn_addr(&table[i]), targets[table[i].data].first);
		EXPECT_EQ(ex_fixup_addr(&table[i]), targets[table[i].data].second);
		if (i) {
			EXPECT_LE(ex_insn_addr(&table[i - 1]), ex_insn_addr(&table[i]));
		}
	}
	for (int i = 0; i < n; i++) {
		const exception_table_entry* e = exception_table_search(table, n, targets[i].first);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(ex_insn_addr(e), targets[i].first);
	}
	// Between entries (odd addresses are never instruction targets here).
	EXPECT_EQ(exception_table_search(table, n, reinterpret_cast<unsigned long>(&text[3])), nullptr);
	EXPECT_EQ(exception_table_search(table, 0, targets[0].first), nullptr);
	// Sorting a sorted table changes no target.
	exception_table_sort(table, table + n);
	for (int i = 0; i < n; i++)
		EXPECT_EQ(ex_insn_addr(&table[i]), targets[table[i].data].first);
}
