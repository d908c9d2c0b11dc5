// What each CPU knows of its caches: one record per cache leaf (level and
// type), which CPUs share it, and the CPU's share of the last-level cache;
// shown under /sys/devices/system/cpu/cpuN/cache/indexM.
#pragma once

#include <tarvo/cpumask.h>
#include <tarvo/types.h>

namespace tarvo {

struct sysfs_attr_group;

enum cache_type : u32 {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1,
	CACHE_TYPE_DATA = 2,
	CACHE_TYPE_SEPARATE = 3,
	CACHE_TYPE_UNIFIED = 4,
};

constexpr u32 CACHE_WRITE_THROUGH = 1u << 0;
constexpr u32 CACHE_WRITE_BACK = 1u << 1;
constexpr u32 CACHE_READ_ALLOCATE = 1u << 2;
constexpr u32 CACHE_WRITE_ALLOCATE = 1u << 3;
constexpr u32 CACHE_ID = 1u << 4;

struct cache_leaf {
	u32 id;
	cache_type type;
	u32 level;
	u32 coherency_line_size;
	u32 number_of_sets;
	u32 ways_of_associativity; // 0: fully associative
	u32 physical_line_partition;
	u32 size; // bytes
	cpumask shared_cpu_map;
	u32 attributes;
	void* fw_token;
	bool disable_sysfs;
	void* priv;
};

struct cpu_cache_record {
	cache_leaf* info_list;
	u32 per_cpu_data_slice_size;
	u32 num_levels;
	u32 num_leaves;
	bool cpu_map_populated;
	bool early_ci_levels;
};

cpu_cache_record* get_cpu_cacheinfo(unsigned int cpu);
bool cacheinfo_llc_shared(unsigned int cpu_x, unsigned int cpu_y);
extern u32 cacheinfo_max_line_size;

// The architecture's side: how many levels and leaves `cpu` has (0, or
// -ENOENT without leaves), and the leaves filled with their sharing CPUs.
int cache_levels_count(unsigned int cpu);
int cache_leaves_fill(unsigned int cpu);
// Extra attributes of a leaf's directory, or null.
const sysfs_attr_group* cache_private_group(cache_leaf* leaf);

// The hot-plug steps: a CPU's cache files as it comes and goes, and its
// topology files.
int cacheinfo_cpu_online(unsigned int cpu);
int cacheinfo_cpu_pre_down(unsigned int cpu);
int topology_add_dev(unsigned int cpu);
int topology_remove_dev(unsigned int cpu);

} // namespace tarvo
