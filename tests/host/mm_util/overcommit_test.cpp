// The committed-memory counter and the three overcommit policies: batch
// sizes, the commit limit, the checks with reserves, the sysctl handlers
// and the reserves' start-up values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/mman.h>
#include <tarvo/mmzone.h>
#include <tarvo/ratelimit.h>

#include "seams.h"
#include "tarvo_host.h"

using namespace tarvo;
using namespace mm_util_host;

namespace {

class Overcommit : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		static bool started;
		if (!started) {
			ASSERT_EQ(committed_pages_init(), 0);
			started = true;
		}
		saved_present = __cpu_present_mask;
		percpu_counter_set(&committed_pages, 0);
		set_ram(1000);
		total_swap_pages = 0;
		overcommit_memory = OVERCOMMIT_GUESS;
		overcommit_ratio = 50;
		overcommit_kbytes = 0;
		user_reserve_kbytes = 131072;
		admin_reserve_kbytes = 8192;
		commit_batch_update(OVERCOMMIT_GUESS);
	}
	void TearDown() override
	{
		__cpu_present_mask = saved_present;
		tarvo_host::set_current_cpu(0);
	}
	static void set_ram(long pages) { atomic_set(&totalram_pages_count, pages); }
	static void present_cpus(unsigned int n)
	{
		cpumask_clear(&__cpu_present_mask);
		for (unsigned int cpu = 0; cpu < n; cpu++)
			cpumask_set_cpu(cpu, &__cpu_present_mask);
	}
	cpumask saved_present;
};

struct batch_case {
	unsigned int cpus;
	long ram;
	int policy;
	s32 batch;
};

const batch_case batch_cases[] = {
	{4, 1000, OVERCOMMIT_GUESS, 62},          // 1000 / 4 / 4
	{4, 1000, OVERCOMMIT_NEVER, 32},          // the floor
	{16, 1000, OVERCOMMIT_ALWAYS, 32},        // floor: 2 x CPUs is 32 too
	{16, 40000, OVERCOMMIT_ALWAYS, 625},      // 40000 / 16 / 4
	{3, 1000, OVERCOMMIT_GUESS, 83},          // divisions round down
	{1, 1L << 20, OVERCOMMIT_GUESS, 262144},  // 4 GiB
	{1, 1L << 20, OVERCOMMIT_NEVER, 4096},
	{2, 1L << 44, OVERCOMMIT_GUESS, 2147483647}, // capped
	{2, 1L << 44, OVERCOMMIT_NEVER, 2147483647},
};

TEST_F(Overcommit, BatchRule)
{
	for (const batch_case& c : batch_cases) {
		SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, " << c.ram << " pages, policy " << c.policy);
		present_cpus(c.cpus);
		set_ram(c.ram);
		EXPECT_EQ(commit_batch_for(c.policy), c.batch);
	}
}

struct limit_case {
	int ratio;
	unsigned long kbytes;
	long ram, swap;
	unsigned long limit;
};

const limit_case limit_cases[] = {
	{50, 0, 1000, 0, 500},
	{50, 400, 1000, 0, 100}, // kbytes wins
	{0, 400, 1000, 0, 100},
	{100, 0, 1000, 250, 1250},
	{150, 0, 1000, 0, 1500},
	{-10, 0, 1000, 30, 30}, // a negative ratio allows no RAM
	{50, 4096 + 3, 1000, 0, 1024},
};

TEST_F(Overcommit, CommitLimit)
{
	for (const limit_case& c : limit_cases) {
		SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " kbytes " << c.kbytes);
		overcommit_ratio = c.ratio;
		overcommit_kbytes = c.kbytes;
		set_ram(c.ram);
		total_swap_pages = c.swap;
		EXPECT_EQ(commit_limit(), c.limit);
	}
}

struct check_case {
	const char* name;
	int policy;
	unsigned long kbytes;
	long swap;
	unsigned long admin_kb, user_kb;
	long total_vm; // -1: no address space
	bool admin;
	long pages;
	bool allowed;
};

// 1000 RAM pages, ratio 50: limit 500 pages plus swap. Reserves of 400 and
// 800 KiB are 100 and 200 pages; an address space of 3200 pages reserves
// min(100, 200).
const check_case check_cases[] = {
	{"always: anything", OVERCOMMIT_ALWAYS, 0, 0, 400, 800, -1, false, 1L << 40, true},
	{"guess: all of RAM", OVERCOMMIT_GUESS, 0, 0, 400, 800, -1, false, 1000, true},
	{"guess: more than RAM", OVERCOMMIT_GUESS, 0, 0, 400, 800, -1, false, 1001, false},
	{"guess: RAM and swap", OVERCOMMIT_GUESS, 0, 100, 400, 800, -1, false, 1100, true},
	{"guess: more than RAM and swap", OVERCOMMIT_GUESS, 0, 100, 400, 800, -1, false, 1101, false},
	{"never: admin below the limit", OVERCOMMIT_NEVER, 0, 0, 400, 800, -1, true, 499, true},
	{"never: admin at the limit", OVERCOMMIT_NEVER, 0, 0, 400, 800, -1, true, 500, false},
	{"never: user keeps the admin reserve", OVERCOMMIT_NEVER, 0, 0, 400, 800, -1, false, 399, true},
	{"never: user into the admin reserve", OVERCOMMIT_NEVER, 0, 0, 400, 800, -1, false, 400, false},
	{"never: address space reserve", OVERCOMMIT_NEVER, 0, 0, 400, 800, 3200, true, 399, true},
	{"never: into the address space reserve", OVERCOMMIT_NEVER, 0, 0, 400, 800, 3200, true, 400, false},
	{"never: small space, capped reserve", OVERCOMMIT_NEVER, 0, 0, 400, 800, 320000, true, 299, true},
	{"never: capped reserve reached", OVERCOMMIT_NEVER, 0, 0, 400, 800, 320000, true, 300, false},
	{"never: both reserves", OVERCOMMIT_NEVER, 0, 0, 400, 800, 3200, false, 299, true},
	{"never: both reserves reached", OVERCOMMIT_NEVER, 0, 0, 400, 800, 3200, false, 300, false},
	{"never: kbytes limit", OVERCOMMIT_NEVER, 400, 0, 400, 800, -1, true, 99, true},
	{"never: kbytes limit reached", OVERCOMMIT_NEVER, 400, 0, 400, 800, -1, true, 100, false},
	{"never: swap adds to the limit", OVERCOMMIT_NEVER, 0, 200, 400, 800, -1, true, 699, true},
	{"never: reserves above the limit", OVERCOMMIT_NEVER, 0, 0, 8192, 800, -1, false, 40, false},
};

TEST_F(Overcommit, Policies)
{
	present_cpus(4);
	for (const check_case& c : check_cases) {
		SCOPED_TRACE(c.name);
		percpu_counter_set(&committed_pages, 0);
		overcommit_memory = c.policy;
		overcommit_kbytes = c.kbytes;
		total_swap_pages = c.swap;
		admin_reserve_kbytes = c.admin_kb;
		user_reserve_kbytes = c.user_kb;
		commit_batch_update(c.policy);
		if (c.policy == OVERCOMMIT_NEVER) {
			ASSERT_LE(commit_batch(), 40) << "the charges below fold at once";
		}
		mm_struct mm{};
		mm.total_vm = static_cast<unsigned long>(c.total_vm);
		const mm_struct* space = c.total_vm < 0 ? nullptr : &mm;
		log_take();
		int ret = __vm_enough_memory(space, c.pages, c.admin);
		EXPECT_EQ(ret, c.allowed ? 0 : -ENOMEM);
		EXPECT_EQ(vm_memory_committed(), c.allowed ? static_cast<unsigned long>(c.pages) : 0u)
			<< "a refusal takes its pages back";
	}
}

TEST_F(Overcommit, StrictCountsWhatIsAlreadyCommitted)
{
	overcommit_memory = OVERCOMMIT_NEVER;
	commit_batch_update(OVERCOMMIT_NEVER);
	ASSERT_EQ(__vm_enough_memory(nullptr, 300, true), 0);
	ASSERT_EQ(__vm_enough_memory(nullptr, 150, true), 0);
	EXPECT_EQ(__vm_enough_memory(nullptr, 50, true), -ENOMEM);
	vm_unacct_memory(150);
	EXPECT_EQ(__vm_enough_memory(nullptr, 50, true), 0);
	EXPECT_EQ(vm_memory_committed(), 350u);
}

TEST_F(Overcommit, RefusalReportIsRateLimited)
{
	overcommit_memory = OVERCOMMIT_GUESS;
	jiffies += 100 * HZ; // a fresh interval
	log_take();
	const std::string line =
		"__vm_enough_memory: pid: 42, comm: hog, bytes: 4100096 not enough memory for the allocation\n";
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(__vm_enough_memory(nullptr, 1001, true), -ENOMEM);
	std::string log = log_take();
	EXPECT_EQ(log.substr(log.size() - line.size() * 10), [&] {
		std::string ten;
		for (int i = 0; i < 10; i++)
			ten += line;
		return ten;
	}());
	EXPECT_EQ(__vm_enough_memory(nullptr, 1001, true), -ENOMEM);
	EXPECT_EQ(log_take(), "") << "the burst of 10 is spent";
	EXPECT_EQ(vm_memory_committed(), 0u);
}

TEST_F(Overcommit, CapabilityOfTheCaller)
{
	overcommit_memory = OVERCOMMIT_NEVER;
	admin_reserve_kbytes = 400;
	commit_batch_update(OVERCOMMIT_NEVER);
	caller_is_admin = false;
	EXPECT_EQ(vm_enough_memory(nullptr, 450), -ENOMEM);
	caller_is_admin = true;
	EXPECT_EQ(vm_enough_memory(nullptr, 450), 0);
}

TEST_F(Overcommit, CommittedIsNeverNegative)
{
	percpu_counter_set(&committed_pages, -5);
	EXPECT_EQ(vm_memory_committed(), 0u);
	percpu_counter_set(&committed_pages, 0);
	present_cpus(4);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		tarvo_host::set_current_cpu(cpu);
		vm_acct_memory(3); // stays in each CPU's delta
	}
	tarvo_host::set_current_cpu(0);
	EXPECT_EQ(percpu_counter_read(&committed_pages), 0);
	EXPECT_EQ(vm_memory_committed(), 12u) << "the exact sum";
}

std::string read_handler(int (*handler)(bool, char*, size_t*))
{
	char buf[32];
	size_t len = sizeof(buf);
	EXPECT_EQ(handler(false, buf, &len), 0);
	return std::string(buf, len);
}

int write_handler(int (*handler)(bool, char*, size_t*), const char* text)
{
	char buf[64];
	size_t len = std::strlen(text);
	std::memcpy(buf, text, len);
	return handler(true, buf, &len);
}

struct policy_write {
	const char* text;
	int err;
	int policy; // afterwards
};

const policy_write policy_writes[] = {
	{"2\n", 0, 2}, {"1", 0, 1}, {"0\n", 0, 0}, {"3", -EINVAL, 0}, {"-1", -EINVAL, 0},
	{"x", -EINVAL, 0}, {"", -EINVAL, 0}, {"11111111111111111111111111111111111", -EINVAL, 0},
};

TEST_F(Overcommit, PolicyHandler)
{
	for (const policy_write& w : policy_writes) {
		SCOPED_TRACE(w.text);
		overcommit_memory = 0;
		EXPECT_EQ(write_handler(overcommit_policy_handler, w.text), w.err);
		EXPECT_EQ(overcommit_memory, w.policy);
	}
	overcommit_memory = 2;
	EXPECT_EQ(read_handler(overcommit_policy_handler), "2\n");
	char small[1];
	size_t len = sizeof(small);
	EXPECT_EQ(overcommit_policy_handler(false, small, &len), -EINVAL);
}

TEST_F(Overcommit, StrictPolicyShrinksTheBatchAndFoldsEveryCpu)
{
	present_cpus(4);
	set_ram(1L << 20);
	commit_batch_update(OVERCOMMIT_GUESS);
	EXPECT_EQ(commit_batch(), 65536);
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		tarvo_host::set_current_cpu(cpu);
		vm_acct_memory(1000 * (cpu + 1));
	}
	tarvo_host::set_current_cpu(0);
	EXPECT_EQ(percpu_counter_read(&committed_pages), 0) << "all in the CPUs' deltas";

	ASSERT_EQ(write_handler(overcommit_policy_handler, "1"), 0);
	EXPECT_EQ(on_each_cpu_runs, 0) << "only the strict policy folds";
	EXPECT_EQ(commit_batch(), 65536);

	ASSERT_EQ(write_handler(overcommit_policy_handler, "2"), 0);
	EXPECT_EQ(on_each_cpu_runs, 1);
	EXPECT_EQ(commit_batch(), 1024);
	EXPECT_EQ(percpu_counter_read(&committed_pages), 10000) << "folded before the policy took effect";
	EXPECT_EQ(overcommit_memory, OVERCOMMIT_NEVER);
}

TEST_F(Overcommit, RatioAndKbytesReplaceEachOther)
{
	overcommit_memory = OVERCOMMIT_NEVER;
	EXPECT_EQ(commit_limit(), 500u);
	ASSERT_EQ(write_handler(overcommit_kbytes_handler, "400\n"), 0);
	EXPECT_EQ(overcommit_kbytes, 400u);
	EXPECT_EQ(overcommit_ratio, 0);
	EXPECT_EQ(commit_limit(), 100u);
	EXPECT_EQ(read_handler(overcommit_kbytes_handler), "400\n");

	ASSERT_EQ(write_handler(overcommit_ratio_handler, "60"), 0);
	EXPECT_EQ(overcommit_ratio, 60);
	EXPECT_EQ(overcommit_kbytes, 0u);
	EXPECT_EQ(commit_limit(), 600u);
	EXPECT_EQ(read_handler(overcommit_ratio_handler), "60\n");

	// A rejected write changes neither.
	EXPECT_EQ(write_handler(overcommit_kbytes_handler, "-4"), -EINVAL);
	EXPECT_EQ(write_handler(overcommit_ratio_handler, "sixty"), -EINVAL);
	EXPECT_EQ(overcommit_ratio, 60);
	EXPECT_EQ(overcommit_kbytes, 0u);
}

struct reserve_case {
	unsigned long free_pages;
	unsigned long user_kb, admin_kb;
};

const reserve_case reserve_cases[] = {
	{1UL << 20, 131072, 8192}, // 4 GiB free: both at their caps
	{1UL << 22, 131072, 8192},
	{16384, 2048, 2048},       // 64 MiB free: 1/32 of it
	{1000, 125, 125},
	{0, 0, 0},
};

TEST_F(Overcommit, ReservesFromFreeMemory)
{
	for (const reserve_case& c : reserve_cases) {
		SCOPED_TRACE(c.free_pages);
		reserves_init(c.free_pages);
		EXPECT_EQ(user_reserve_kbytes, c.user_kb);
		EXPECT_EQ(admin_reserve_kbytes, c.admin_kb);
	}
}

} // namespace
