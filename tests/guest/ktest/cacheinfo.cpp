// The cache records of a CPU that goes and comes back: the CPUs left
// sharing the last-level cache lose it from their maps and take its share
// of the cache, and get both back when it returns.
#include <tarvo/cacheinfo.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>

#include "ktest.h"

namespace tarvo {

namespace {

cache_leaf* llc_of(unsigned int cpu)
{
	cpu_cache_record* r = get_cpu_cacheinfo(cpu);
	return r->info_list && r->num_leaves ? &r->info_list[r->num_leaves - 1] : nullptr;
}

} // namespace

// Two CPUs of one package: QEMU gives them one level 3.
KTEST(cacheinfo_cpu_down_up)
{
	KEXPECT(num_online_cpus() == 2);
	cache_leaf* llc0 = llc_of(0);
	cache_leaf* llc1 = llc_of(1);
	KEXPECT(llc0 && llc1 && llc0->level == 3);
	if (!llc0 || !llc1)
		return;
	const u32 size = llc0->size;
	KEXPECT(cpumask_weight(&llc0->shared_cpu_map) == 2 && cacheinfo_llc_shared(0, 1));
	KEXPECT(get_cpu_cacheinfo(0)->per_cpu_data_slice_size == size / 2);

	KEXPECT(cacheinfo_cpu_pre_down(1) == 0);
	KEXPECT(cpumask_weight(&llc0->shared_cpu_map) == 1 && cpumask_test_cpu(0, &llc0->shared_cpu_map));
	KEXPECT(cpumask_empty(&llc1->shared_cpu_map));
	KEXPECT(get_cpu_cacheinfo(0)->per_cpu_data_slice_size == size);
	KEXPECT(!get_cpu_cacheinfo(1)->cpu_map_populated);

	// The records stay; the maps and the files come back.
	KEXPECT(cacheinfo_cpu_online(1) == 0);
	KEXPECT(llc_of(1) == llc1);
	KEXPECT(cpumask_weight(&llc0->shared_cpu_map) == 2 && cpumask_weight(&llc1->shared_cpu_map) == 2);
	KEXPECT(get_cpu_cacheinfo(0)->per_cpu_data_slice_size == size / 2);
	KEXPECT(get_cpu_cacheinfo(1)->per_cpu_data_slice_size == size / 2);
	// The level-1 data cache stays each CPU's own.
	KEXPECT(cpumask_weight(&get_cpu_cacheinfo(1)->info_list[0].shared_cpu_map) == 1);
	pr_info("cacheinfo: a CPU's last-level share went and came back\n");
}

// The topology files go with a CPU and come back with it.
KTEST(topology_files_down_up)
{
	KEXPECT(topology_remove_dev(1) == 0);
	KEXPECT(topology_add_dev(1) == 0);
	// Twice is refused: the files exist.
	KEXPECT(topology_add_dev(1) == -EEXIST);
}

} // namespace tarvo
