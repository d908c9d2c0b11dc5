// Which CPUs share a core, a cache, a die or a package: each CPU's masks,
// built as the CPU comes up from the topology IDs of its record.
#include <asm/cpu_offline.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/smp.h>
#include <asm/topology_reg.h>
#include <tarvo/cpumask.h>

namespace tarvo {

DEFINE_PER_CPU(cpumask, cpu_sibling_map);
DEFINE_PER_CPU(cpumask, cpu_core_map);
DEFINE_PER_CPU(cpumask, cpu_die_map);
DEFINE_PER_CPU(cpumask, cpu_llc_shared_map);
DEFINE_PER_CPU(cpumask, cpu_l2c_shared_map);

static cpumask sibling_maps_built_mask;
unsigned int smt_threads_max = 1;

static constexpr u32 ID_UNKNOWN = 0xffff;

static const cpuinfo_topology* topo_of(unsigned int cpu) { return &per_cpu(cpu_info, cpu).topo; }

static bool same_thread_core(unsigned int a, unsigned int b)
{
	const cpuinfo_topology* x = topo_of(a);
	const cpuinfo_topology* y = topo_of(b);
	return x->pkg_id == y->pkg_id && x->die_id == y->die_id && x->core_id == y->core_id;
}

static bool same_llc(unsigned int a, unsigned int b)
{
	u32 id = topo_of(a)->llc_id;
	return id != ID_UNKNOWN && id == topo_of(b)->llc_id;
}

static bool same_l2c(unsigned int a, unsigned int b)
{
	u32 id = topo_of(a)->l2c_id;
	if (id == ID_UNKNOWN)
		return same_thread_core(a, b);
	return id == topo_of(b)->l2c_id;
}

static bool same_die(unsigned int a, unsigned int b)
{
	return topo_of(a)->pkg_id == topo_of(b)->pkg_id && topo_of(a)->die_id == topo_of(b)->die_id;
}


static void link_in(cpumask* of_cpu_handle, unsigned int a, unsigned int b)
{
	cpumask_set_cpu(b, per_cpu_ptr(of_cpu_handle, a));
	cpumask_set_cpu(a, per_cpu_ptr(of_cpu_handle, b));
}

void cpu_sibling_maps_build(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &sibling_maps_built_mask);
	bool has_smt = __max_threads_per_core > 1;
	bool has_mp = has_smt || __num_cores_per_package > 1;
	if (!has_mp) {
		cpumask* own[] = { &cpu_sibling_map, &cpu_core_map, &cpu_die_map, &cpu_llc_shared_map, &cpu_l2c_shared_map };
		for (cpumask* m : own)
			cpumask_set_cpu(cpu, per_cpu_ptr(m, cpu));
		return;
	}
	unsigned int i;
	for (i = 0; i < nr_cpu_ids; i++) {
		if (!cpumask_test_cpu(i, &sibling_maps_built_mask))
			continue;
		if (i == cpu || (has_smt && same_thread_core(cpu, i)))
			link_in(&cpu_sibling_map, cpu, i);
		if (i == cpu || same_llc(cpu, i))
			link_in(&cpu_llc_shared_map, cpu, i);
		if (i == cpu || same_l2c(cpu, i))
			link_in(&cpu_l2c_shared_map, cpu, i);
		if (i == cpu || same_die(cpu, i))
			link_in(&cpu_die_map, cpu, i);
		if (i == cpu || topo_of(cpu)->pkg_id == topo_of(i)->pkg_id)
			link_in(&cpu_core_map, cpu, i);
	}
	unsigned int threads = cpumask_weight(per_cpu_ptr(&cpu_sibling_map, cpu));
	if (threads > smt_threads_max)
		smt_threads_max = threads;
}

// The CPU going down leaves every mask it was linked into; the largest
// sibling count is taken again over the CPUs still there.
void cpu_sibling_maps_remove(unsigned int cpu)
{
	cpumask* masks[] = { &cpu_sibling_map, &cpu_core_map, &cpu_die_map, &cpu_llc_shared_map, &cpu_l2c_shared_map };
	for (cpumask* m : masks) {
		unsigned int other;
		for_each_cpu(other, per_cpu_ptr(m, cpu)) cpumask_clear_cpu(cpu, per_cpu_ptr(m, other));
		cpumask_clear(per_cpu_ptr(m, cpu));
	}
	cpumask_clear_cpu(cpu, &sibling_maps_built_mask);
	unsigned int max = 1;
	unsigned int i;
	for_each_cpu(i, &sibling_maps_built_mask) {
		unsigned int threads = cpumask_weight(per_cpu_ptr(&cpu_sibling_map, i));
		if (threads > max)
			max = threads;
	}
	smt_threads_max = max;
}

const cpumask* topology_sibling_cpumask(unsigned int cpu) { return per_cpu_ptr(&cpu_sibling_map, cpu); }
const cpumask* topology_core_cpumask(unsigned int cpu) { return per_cpu_ptr(&cpu_core_map, cpu); }
const cpumask* topology_die_cpumask(unsigned int cpu) { return per_cpu_ptr(&cpu_die_map, cpu); }
const cpumask* cpu_llc_shared_mask(unsigned int cpu) { return per_cpu_ptr(&cpu_llc_shared_map, cpu); }
const cpumask* cpu_clustergroup_mask(unsigned int cpu) { return per_cpu_ptr(&cpu_l2c_shared_map, cpu); }

} // namespace tarvo
