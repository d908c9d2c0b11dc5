// CPU isolation: per kind of housekeeping work, the CPUs that may do it.
// "isolcpus=" and "nohz_full=" fill the masks at boot; without either,
// every query answers with all possible CPUs after one test of a switch.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// Housekeeping types (0 .. 8).
constexpr int HK_TYPE_TIMER = 0;
constexpr int HK_TYPE_RCU = 1;
constexpr int HK_TYPE_MISC = 2;
constexpr int HK_TYPE_SCHED = 3;
constexpr int HK_TYPE_TICK = 4;
constexpr int HK_TYPE_DOMAIN = 5;
constexpr int HK_TYPE_WQ = 6;
constexpr int HK_TYPE_MANAGED_IRQ = 7;
constexpr int HK_TYPE_KTHREAD = 8;
constexpr int HK_TYPE_MAX = 9;

struct housekeeping_masks {
	cpumask cpus[HK_TYPE_MAX];
	unsigned long flags; // bit t: the mask of type t is filled
};

// Boot-parameter set-up on a record (the kernel's own, or a test's): the
// value of "isolcpus=" and of "nohz_full="; boot_cpu and max_cpus (the
// boot-time limit on CPUs to start, <0: none) choose the fallback
// housekeeping CPU. Errors are logged and leave the record as it was.
void housekeeping_isolcpus_parse(housekeeping_masks* hk, const char* value, unsigned int boot_cpu, int max_cpus);
void housekeeping_nohz_full_parse(housekeeping_masks* hk, const char* value, unsigned int boot_cpu, int max_cpus);

// Queries (type 0 .. 8).
[[nodiscard]] bool housekeeping_enabled(int type);
[[nodiscard]] const cpumask* housekeeping_cpumask(int type);
[[nodiscard]] bool housekeeping_test_cpu(unsigned int cpu, int type);
[[nodiscard]] unsigned int housekeeping_any_cpu(int type);
void housekeeping_affine(task_struct* task, int type);
// End of boot set-up: turns the queries on when a type was set.
void housekeeping_init();

} // namespace tarvo
