// Topology registration: CPU numbers by APIC ID, the boot CPU's number 0,
// the CPU limits, the crash-kernel guard and the finalised masks.
#include <gtest/gtest.h>

#include <asm/apic.h>
#include <asm/topology_reg.h>
#include <tarvo/cpumask.h>
#include <tarvo/percpu.h>

#include "apic_host_support.h"

using namespace tarvo;

namespace {

struct Topology : ::testing::Test {
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	cpumask saved_present = __cpu_present_mask, saved_possible = __cpu_possible_mask;
	void SetUp() override
	{
		apic_host::reset_all();
		nr_cpu_ids = 16;
		smp_found_config = true;
	}
	void TearDown() override
	{
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_present_mask = saved_present;
		__cpu_possible_mask = saved_possible;
	}
};

TEST_F(Topology, NumbersByApicId)
{
	topo_register_boot_cpu_apic(2);
	topo_register_cpu_apic(2, 0, true); // the boot CPU from the tables
	topo_register_cpu_apic(4, 1, true);
	topo_register_cpu_apic(4, 1, true); // again: same number
	topo_register_cpu_apic(6, 2, false);
	EXPECT_EQ(topo_lookup_cpuid(2), 0);
	EXPECT_EQ(topo_lookup_cpuid(4), 1);
	EXPECT_EQ(topo_info.nr_assigned_cpus, 2u);
	EXPECT_EQ(topo_info.nr_disabled_cpus, 1u);

	topo_finalize_cpu_numbers();
	EXPECT_EQ(nr_cpu_ids, 3u);
	EXPECT_TRUE(cpumask_test_cpu(1, cpu_present_mask));
	EXPECT_FALSE(cpumask_test_cpu(2, cpu_present_mask));
	EXPECT_TRUE(cpumask_test_cpu(2, cpu_possible_mask));
	EXPECT_EQ(x86_cpu_to_apicid[2], 6u); // the hot-pluggable one
	EXPECT_NE(apic_host::log().find("CPU topo: Allowing 2 present CPUs plus 1 hotplug CPUs\n"), std::string::npos);
}

TEST_F(Topology, LimitsAndRejections)
{
	topo_register_boot_cpu_apic(0);
	topo_register_cpu_apic(0x8000, 0, true);
	EXPECT_NE(apic_host::log().find("CPU topo: APIC ID 8000 exceeds kernel limit of: 7fff\n"), std::string::npos);
	for (u32 id = 1; id < 8; id++)
		topo_register_cpu_apic(id, id, true);
	possible_cpus_limit = 4;
	topo_apply_early_limits();
	EXPECT_NE(apic_host::log().find("CPU topo: Limiting to 4 possible CPUs\n"), std::string::npos);
	topo_finalize_cpu_numbers();
	EXPECT_NE(apic_host::log().find("CPU topo: 8 possible CPUs exceed the limit of 4\n"), std::string::npos);
	EXPECT_EQ(nr_cpu_ids, 4u);
	EXPECT_EQ(cpumask_weight(cpu_present_mask), 4u);
	EXPECT_NE(apic_host::log().find("CPU topo: Rejected CPUs 1\n"), std::string::npos);
}

TEST_F(Topology, NothingRegistered)
{
	topo_finalize_cpu_numbers();
	EXPECT_EQ(topo_info.boot_cpu_apic_id, 0u);
	EXPECT_EQ(nr_cpu_ids, 1u);
}

// The first APIC after the boot CPU is not the boot CPU and the APIC base
// register says the boot CPU is not the real one: a crash kernel, whose
// real boot processor is never started.
TEST_F(Topology, CrashKernelGuard)
{
	topo_read_bsp_flag = [](bool* has_reg) {
		*has_reg = true;
		return false;
	};
	topo_register_boot_cpu_apic(3);
	topo_register_cpu_apic(0, 0, true);
	EXPECT_EQ(topo_info.real_bsp_apic_id, 0u);
	EXPECT_EQ(topo_info.nr_rejected_cpus, 1u);
	EXPECT_EQ(topo_lookup_cpuid(0), -1);
	EXPECT_NE(apic_host::log().find("CPU topo: Crash kernel detected. Disabling real BSP to prevent machine INIT\n"),
		  std::string::npos);
}

TEST_F(Topology, ThreadsPerCore)
{
	x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN] = 1;
	for (unsigned int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++)
		x86_topo_system.dom_shifts[d] = 4;
	topo_register_boot_cpu_apic(0);
	for (u32 id : { 1u, 2u, 3u, 4u, 6u })
		topo_register_cpu_apic(id, id, true);
	topo_finalize_cpu_numbers();
	EXPECT_EQ(__max_threads_per_core, 2u);
	EXPECT_NE(apic_host::log().find("CPU topo: Max. threads per core:   2\n"), std::string::npos);
}

} // namespace
