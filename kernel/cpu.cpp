// Which CPUs may exist, exist, run, and take work. Only the boot CPU is in
// the masks until secondary CPUs are brought up.
#include <tarvo/cpu.h>

namespace tarvo {

cpumask __cpu_possible_mask;
cpumask __cpu_present_mask;
cpumask __cpu_online_mask;
cpumask __cpu_active_mask;

// The start-up driver's first bookkeeping: the CPU it runs on is all four.
void boot_cpu_init(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &__cpu_possible_mask);
	cpumask_set_cpu(cpu, &__cpu_present_mask);
	cpumask_set_cpu(cpu, &__cpu_online_mask);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
}

} // namespace tarvo
