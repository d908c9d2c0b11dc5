// The isolation parameters on a record of their own: which types each
// value sets, the masks they get, the messages, and the values refused.
#include <gtest/gtest.h>

#include <tarvo/kmsg_dump.h>
#include <tarvo/sched_isolation.h>

#include <string>
#include <utility>
#include <vector>

#include "tarvo_host.h"

namespace tarvo {

namespace {

constexpr unsigned int kCpus = 8;

enum class param { isolcpus, nohz_full };

struct isolation_case {
	const char* what;
	std::vector<std::pair<param, const char*>> values; // applied in order
	unsigned long flags;
	const char* housekeeping; // the CPU list every set type holds
	const char* log; // a text the log must hold ("" for none)
};

// The kernel log's text so far.
std::string log_text()
{
	log_dump_cursor iter{};
	kmsg_dump_rewind(&iter);
	std::string out;
	char line[512];
	size_t len;
	while (kmsg_dump_get_line(&iter, false, line, sizeof(line), &len))
		out.append(line, len);
	return out;
}

std::string cpu_list(const cpumask* m)
{
	std::string out;
	for (unsigned int cpu = 0; cpu < kCpus; cpu++)
		if (cpumask_test_cpu(cpu, m))
			out += (out.empty() ? "" : ",") + std::to_string(cpu);
	return out;
}

TEST(Isolation, ParametersSetTypesAndMasks)
{
	nr_cpu_ids = kCpus;
	const isolation_case cases[] = {
		{"plain list isolates from domains", {{param::isolcpus, "2-3"}}, 0x20, "0,1,4,5,6,7", ""},
		{"two flags, one mask", {{param::isolcpus, "managed_irq,domain,2-3"}}, 0xa0, "0,1,4,5,6,7", ""},
		{"unknown word skipped", {{param::isolcpus, "foo,2"}}, 0x20, "0,1,3,4,5,6,7",
		 "isolcpus: Skipped unknown flag foo"},
		{"invalid word refuses all", {{param::isolcpus, "fo-o,2"}}, 0, "", "isolcpus: Invalid flag fo-o"},
		{"unknown word last: nothing left to isolate", {{param::isolcpus, "foo"}}, 0, "",
		 "isolcpus: Skipped unknown flag foo"},
		{"every CPU: the boot CPU stays", {{param::isolcpus, "0-7"}}, 0x20, "0",
		 "Housekeeping: must include one present CPU, using boot CPU:0"},
		{"no full tick-less mode", {{param::nohz_full, "1"}}, 0, "",
		 "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL"},
		{"nohz flag only logs", {{param::isolcpus, "nohz,domain,2-3"}}, 0, "",
		 "Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL"},
		{"bad range", {{param::isolcpus, "3-x"}}, 0, "",
		 "Housekeeping: nohz_full= or isolcpus= incorrect CPU range"},
		{"beyond the CPUs", {{param::isolcpus, "9"}}, 0, "",
		 "Housekeeping: nohz_full= or isolcpus= incorrect CPU range"},
		{"second value must match", {{param::isolcpus, "2-3"}, {param::isolcpus, "domain,4"}}, 0x20, "0,1,4,5,6,7",
		 "Housekeeping: nohz_full= must match isolcpus="},
		{"second value adds a type with the same mask",
		 {{param::isolcpus, "2-3"}, {param::isolcpus, "managed_irq,domain,2-3"}}, 0xa0, "0,1,4,5,6,7", ""},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		housekeeping_masks hk{};
		size_t before = log_text().size();
		for (const auto& [which, value] : c.values) {
			if (which == param::isolcpus)
				housekeeping_isolcpus_parse(&hk, value, 0, -1);
			else
				housekeeping_nohz_full_parse(&hk, value, 0, -1);
		}
		std::string log = log_text().substr(before);
		EXPECT_EQ(hk.flags, c.flags);
		for (int type = 0; type < HK_TYPE_MAX; type++)
			if (hk.flags & (1ul << type)) {
				EXPECT_EQ(cpu_list(&hk.cpus[type]), c.housekeeping) << type;
			}
		EXPECT_NE(log.find(c.log), std::string::npos) << log;
	}
}

// CPUs beyond the start-up limit cannot keep housekeeping work.
TEST(Isolation, StartLimitKeepsTheBootCpu)
{
	nr_cpu_ids = kCpus;
	housekeeping_masks hk{};
	housekeeping_isolcpus_parse(&hk, "0-1", 0, 2);
	EXPECT_EQ(hk.flags, 0x20u);
	EXPECT_EQ(cpu_list(&hk.cpus[HK_TYPE_DOMAIN]), "0,2,3,4,5,6,7");
}

// Without a parameter every query answers with all CPUs.
TEST(Isolation, NoParameterAnswersAllCpus)
{
	nr_cpu_ids = kCpus;
	housekeeping_init();
	for (int type = 0; type < HK_TYPE_MAX; type++) {
		EXPECT_FALSE(housekeeping_enabled(type));
		EXPECT_EQ(housekeeping_cpumask(type), cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < kCpus; cpu++)
			EXPECT_TRUE(housekeeping_test_cpu(cpu, type));
	}
}

} // namespace
} // namespace tarvo
