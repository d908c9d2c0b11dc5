// Scheduling domains: per CPU, a chain of CPU sets from its SMT siblings up
// to the whole partition, each split into groups between which the balancer
// compares load; and the root domain every CPU of a partition shares.
//
// A build turns a table of topology levels (lowest first, ending with an
// entry without mask function) into one `domain_set` that owns every record
// of that build. Published chains are read under RCU only; a replaced set is
// freed as a whole after a grace period.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/types.h>

namespace tarvo {

// Domain flags.
constexpr int SD_BALANCE_NEWIDLE = 0x1;
constexpr int SD_BALANCE_EXEC = 0x2;
constexpr int SD_BALANCE_FORK = 0x4;
constexpr int SD_BALANCE_WAKE = 0x8;
constexpr int SD_WAKE_AFFINE = 0x10;
constexpr int SD_ASYM_CPUCAPACITY = 0x20;
constexpr int SD_ASYM_CPUCAPACITY_FULL = 0x40;
constexpr int SD_SHARE_CPUCAPACITY = 0x80;
constexpr int SD_CLUSTER = 0x100;
constexpr int SD_SHARE_LLC = 0x200;
constexpr int SD_SERIALIZE = 0x400;
constexpr int SD_ASYM_PACKING = 0x800;
constexpr int SD_PREFER_SIBLING = 0x1000;
constexpr int SD_OVERLAP = 0x2000;
constexpr int SD_NUMA = 0x4000;
// What a level's flags function may give.
constexpr int TOPOLOGY_SD_FLAGS = 0x4B80;
// Flags that only mean something with more than one group.
constexpr int SD_DEGENERATE_GROUPS_MASK = 0x7FEF;

// Level flag: the level's masks may partially overlap.
constexpr unsigned int SDTL_OVERLAP = 0x1;

struct sched_domain_topology_level {
	const cpumask* (*mask)(unsigned int cpu);
	int (*sd_flags)();
	unsigned int flags;
	const char* name;
};

struct sched_group_capacity {
	unsigned long capacity;
	unsigned long min_capacity;
	unsigned long max_capacity;
	unsigned long next_update;
	int imbalance;
	cpumask balance_mask;
};

struct sched_group {
	sched_group* next; // circular; a domain's first group holds its CPU
	unsigned int group_weight;
	unsigned int cores;
	sched_group_capacity* sgc;
	int asym_prefer_cpu;
	int flags; // the child domain's flags
	cpumask span;
};

// One per last-level-cache domain, shared by its CPUs.
struct sched_domain_shared {
	int nr_busy_cpus;
	int has_idle_cores;
	int nr_idle_scan;
};

struct sched_domain {
	sched_domain* parent;
	sched_domain* child;
	sched_group* groups;
	unsigned long min_interval; // ms
	unsigned long max_interval; // ms
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int imb_numa_nr;
	int flags;
	int level;
	unsigned long last_balance; // jiffies
	unsigned int balance_interval; // ms
	unsigned int nr_balance_failed;
	unsigned int newidle_calls;
	unsigned int newidle_successes;
	unsigned int newidle_ratio;
	u64 max_newidle_lb_cost;
	unsigned long last_decay_max_lb_cost;
	sched_domain_shared* shared;
	unsigned int span_weight;
	const char* name; // the topology level's
	cpumask span;
};

// One per partition: the CPUs attached and those of them on-line.
struct root_domain {
	int refcount;
	cpumask span;
	cpumask online;
};

// Everything one build made; freed as a unit.
struct domain_set {
	unsigned int nr_levels;
	sched_domain* domains; // [level * nr_cpu_ids + cpu]
	sched_group* groups;
	sched_group_capacity* capacities;
	sched_domain_shared* shared;
	sched_domain** base; // [cpu]: the lowest kept domain, or null
	root_domain* rd;
	cpumask span;
};

// Builds the chains of every CPU of map from the level table; degenerate
// levels are already cut out of the chains in the result. 0 or -ENOMEM
// (also when the masks of a level partially overlap). relax: -1 or the
// level from which wake and newly-idle balancing are off.
[[nodiscard]] int domains_build(const cpumask* map, const sched_domain_topology_level* levels, int relax,
				domain_set** out);
void domains_free(domain_set* set);

// The built-in level table: SMT siblings, the last-level-cache group, the
// package (the on-line CPUs).
[[nodiscard]] const sched_domain_topology_level* default_topology();

// The published chain of a CPU (under RCU), and its root domain.
[[nodiscard]] sched_domain* cpu_domain(int cpu);
[[nodiscard]] root_domain* cpu_root_domain(int cpu);
// Rebuilds the one partition: the active CPUs that are housekeeping CPUs
// for domains. Called at start-up and when CPUs come or go.
void partition_domains();
// The same, for a changed platform setting (core priorities).
void rebuild_sched_domains();
// Boot default of the relax level ("relax_domain_level=").
extern int default_relax_domain_level;

// The chain of a CPU as text, one line per domain and its groups; returns
// the length written (truncated to size).
size_t domains_format(const sched_domain* sd, int cpu, char* buf, size_t size);

} // namespace tarvo
