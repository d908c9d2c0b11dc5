// Simultaneous multithreading control: which hardware threads may run,
// chosen at boot ("nosmt") or at run time through
// /sys/devices/system/cpu/smt/control.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

enum cpu_smt_policy_value : int {
	CPU_SMT_ENABLED = 0,
	CPU_SMT_DISABLED = 1,
	CPU_SMT_FORCE_DISABLED = 2,
	CPU_SMT_NOT_SUPPORTED = 3,
	CPU_SMT_NOT_IMPLEMENTED = 4,
};

extern int cpu_smt_policy;
extern unsigned int cpu_smt_threads;
extern unsigned int cpu_smt_thread_limit;

bool cpu_smt_possible();
// The core layout, once the topology code knows it (start-up only).
void cpu_smt_set_threads(unsigned int threads, unsigned int max_threads);
void cpu_smt_turn_off(bool force);
// Whether the policy lets `cpu` be brought up, or stay up once it has
// booted for the first time (`cpus_booted_once_mask`).
bool cpu_smt_may_boot(unsigned int cpu);
// True for the first hardware thread of a core (the architecture's view).
bool arch_cpu_is_primary_thread(unsigned int cpu);

// What a write to "control" asks for: 0 with the new policy and thread
// count, or a negative error for a refused or malformed value.
int smt_control_parse(const char* buf, size_t len, int policy, unsigned int limit, int* new_policy,
		      unsigned int* new_threads);
// The text "control" reads as.
int smt_control_show(char* buf);

// Take every secondary thread offline / bring offline CPUs back.
int cpuhp_smt_off(int policy);
int cpuhp_smt_on();

// Back to the start-up state (host tests).
void cpu_smt_reset();

} // namespace tarvo
