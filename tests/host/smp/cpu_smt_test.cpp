// The SMT policy: boot switches, the core layout, which CPUs may start and
// what each write to the control file asks for under each policy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tarvo/cpu.h>
#include <tarvo/cpu_smt.h>
#include <tarvo/errno.h>

using namespace tarvo;

// The hot-plug walk's record of started CPUs.
tarvo::cpumask tarvo::cpus_booted_once_mask;

// CPUs 0, 2, 4... are the first threads of their cores.
bool tarvo::arch_cpu_is_primary_thread(unsigned int cpu) { return cpu % 2 == 0; }

namespace {

std::string shown()
{
	char buf[64] = {};
	smt_control_show(buf);
	return buf;
}

TEST(CpuSmt, BootSwitchesAndLayout)
{
	struct row {
		int boot; // -1 none, 0 "nosmt", 1 "nosmt=force"
		unsigned int threads;
		const char* control;
		bool secondary_stays; // after its first boot
	} rows[] = {
		{ -1, 2, "on\n", true },	  { 0, 2, "off\n", false },	  { 1, 2, "forceoff\n", false },
		{ -1, 1, "notsupported\n", true }, { 0, 1, "notsupported\n", true },
	};
	for (const row& r : rows) {
		cpu_smt_reset();
		cpumask_clear(&cpus_booted_once_mask);
		if (r.boot >= 0)
			cpu_smt_turn_off(r.boot == 1);
		cpu_smt_set_threads(r.threads, r.threads);
		EXPECT_EQ(shown(), r.control) << r.boot << " " << r.threads;
		// Every thread boots once, whatever the policy.
		EXPECT_TRUE(cpu_smt_may_boot(1)) << r.boot << " " << r.threads;
		cpumask_set_cpu(0, &cpus_booted_once_mask);
		cpumask_set_cpu(1, &cpus_booted_once_mask);
		EXPECT_TRUE(cpu_smt_may_boot(0));
		EXPECT_EQ(cpu_smt_may_boot(1), r.secondary_stays) << r.boot << " " << r.threads;
		// A thread that never booted is still let through once.
		EXPECT_TRUE(cpu_smt_may_boot(3));
	}
	// A forced-off policy cannot be turned off again more softly.
	cpu_smt_reset();
	cpu_smt_turn_off(true);
	cpu_smt_turn_off(false);
	EXPECT_EQ(cpu_smt_policy, CPU_SMT_FORCE_DISABLED);
	EXPECT_FALSE(cpu_smt_possible());
}

TEST(CpuSmt, FewerThreadsThanTheHardwareShowAsANumber)
{
	cpu_smt_reset();
	cpu_smt_set_threads(2, 4);
	EXPECT_EQ(shown(), "2\n");
	EXPECT_EQ(cpu_smt_thread_limit, 4u);
}

TEST(CpuSmt, ControlWrites)
{
	struct row {
		int policy;
		const char* text;
		int err;
		int new_policy;
		unsigned int new_threads;
	} rows[] = {
		{ CPU_SMT_ENABLED, "off", 0, CPU_SMT_DISABLED, 1 },
		{ CPU_SMT_ENABLED, "off\n", 0, CPU_SMT_DISABLED, 1 },
		{ CPU_SMT_DISABLED, "on\n", 0, CPU_SMT_ENABLED, 2 },
		{ CPU_SMT_ENABLED, "forceoff", 0, CPU_SMT_FORCE_DISABLED, 1 },
		{ CPU_SMT_ENABLED, "1", 0, CPU_SMT_DISABLED, 1 },
		{ CPU_SMT_DISABLED, "2\n", 0, CPU_SMT_ENABLED, 2 },
		{ CPU_SMT_ENABLED, "3", -EINVAL, 0, 0 },
		{ CPU_SMT_ENABLED, "0", -EINVAL, 0, 0 },
		{ CPU_SMT_ENABLED, "on\n\n", -EINVAL, 0, 0 },
		{ CPU_SMT_ENABLED, "", -EINVAL, 0, 0 },
		{ CPU_SMT_ENABLED, "offf", -EINVAL, 0, 0 },
		{ CPU_SMT_FORCE_DISABLED, "on", -EPERM, 0, 0 },
		{ CPU_SMT_NOT_SUPPORTED, "off", -ENODEV, 0, 0 },
	};
	for (const row& r : rows) {
		int policy = -1;
		unsigned int threads = 0;
		int err = smt_control_parse(r.text, std::strlen(r.text), r.policy, 2, &policy, &threads);
		EXPECT_EQ(err, r.err) << "'" << r.text << "'";
		if (!r.err) {
			EXPECT_EQ(policy, r.new_policy) << r.text;
			EXPECT_EQ(threads, r.new_threads) << r.text;
		}
	}
}

} // namespace
