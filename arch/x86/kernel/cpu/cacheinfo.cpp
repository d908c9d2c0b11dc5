// A CPU's cache leaves for the generic cache files: counted and read in the
// leaf-4 layout, with the CPUs that share each leaf. The leaves are read on
// the calling CPU: the CPUs of one machine report the same cache geometry,
// and each CPU's own APIC ID places it.
#include <asm/cache_leaves.h>
#include <asm/cpu_setup.h>
#include <asm/percpu.h>
#include <asm/smp.h>
#include <asm/topology_reg.h>
#include <tarvo/cacheinfo.h>
#include <tarvo/errno.h>

namespace tarvo {

namespace {

constexpr unsigned int X86_FEATURE_TOPOEXT = feature(6, 22);

const x86_cpu_info* info_of(unsigned int cpu) { return per_cpu_ptr(&cpu_info, cpu); }

u32 cores_per_package() { return __num_cores_per_package ? __num_cores_per_package : 1; }

bool has_leaf(unsigned int cpu, u32 index)
{
	const cpu_cache_record* r = get_cpu_cacheinfo(cpu);
	return r->info_list && index < r->num_leaves;
}

cpumask* map_of(unsigned int cpu, u32 index) { return &get_cpu_cacheinfo(cpu)->info_list[index].shared_cpu_map; }

// The AMD level-3 leaf: the CPUs of the last-level-cache mask.
void share_amd_l3(unsigned int cpu, u32 index)
{
	const cpumask* llc = cpu_llc_shared_mask(cpu);
	unsigned int s, i;
	for_each_cpu(s, llc) {
		if (!has_leaf(s, index))
			continue;
		for_each_cpu(i, llc)
			if (cpumask_test_cpu(i, cpu_online_mask) || i == cpu)
				cpumask_set_cpu(i, map_of(s, index));
	}
}

// Leaves that name their sharing by APIC ID ranges.
void share_by_apic_range(unsigned int cpu, u32 index, u32 threads)
{
	const u32 apicid = info_of(cpu)->topo.apicid;
	const u32 first = apicid - apicid % threads, last = first + threads - 1;
	auto in_range = [&](unsigned int i) {
		const u32 id = info_of(i)->topo.apicid;
		return (cpumask_test_cpu(i, cpu_online_mask) || i == cpu) && id >= first && id <= last;
	};
	unsigned int i, j;
	for_each_cpu(i, cpu_possible_mask) {
		if (!in_range(i) || !has_leaf(i, index))
			continue;
		for_each_cpu(j, cpu_possible_mask)
			if (in_range(j))
				cpumask_set_cpu(j, map_of(i, index));
	}
}

// Everyone else: the CPUs whose APIC IDs agree above the sharing bits.
void share_by_id(unsigned int cpu, u32 index, u32 threads)
{
	cpumask_set_cpu(cpu, map_of(cpu, index));
	if (threads <= 1)
		return;
	u32 shift = 0;
	while ((1u << shift) < threads)
		shift++;
	const u32 id = info_of(cpu)->topo.apicid >> shift;
	unsigned int i;
	for_each_cpu(i, cpu_online_mask) {
		if (i == cpu || !has_leaf(i, index) || (info_of(i)->topo.apicid >> shift) != id)
			continue;
		cpumask_set_cpu(i, map_of(cpu, index));
		cpumask_set_cpu(cpu, map_of(i, index));
	}
}

} // namespace

int cache_levels_count(unsigned int cpu)
{
	cpu_cache_record* r = get_cpu_cacheinfo(cpu);
	const x86_cpu_info* c = info_of(cpu);
	r->num_leaves = cache_leaves_of(c, cores_per_package());
	r->num_levels = 0;
	for (u32 index = 0; index < r->num_leaves; index++) {
		cpuid4_regs regs;
		if (!cpuid4_lookup(c, index, cores_per_package(), &regs) && ((regs.eax >> 5) & 7) > r->num_levels)
			r->num_levels = (regs.eax >> 5) & 7;
	}
	return r->num_leaves ? 0 : -ENOENT;
}

int cache_leaves_fill(unsigned int cpu)
{
	cpu_cache_record* r = get_cpu_cacheinfo(cpu);
	const x86_cpu_info* c = info_of(cpu);
	const bool amd_like = c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON;
	for (u32 index = 0; index < r->num_leaves; index++) {
		cpuid4_regs regs;
		if (int err = cpuid4_lookup(c, index, cores_per_package(), &regs))
			return err;
		cache_leaf_from_regs(&regs, c->topo.apicid, &r->info_list[index]);
		if (amd_like && index == 3) {
			// The level 3 is the last-level cache: its instance is the
			// one the topology names, so that sharing by id agrees with
			// the last-level-cache mask when a CPU comes back.
			r->info_list[index].id = c->topo.llc_id;
			share_amd_l3(cpu, index);
		} else if (amd_like && cpu_has(c, X86_FEATURE_TOPOEXT)) {
			share_by_apic_range(cpu, index, cpuid4_threads_sharing(&regs));
		} else {
			share_by_id(cpu, index, cpuid4_threads_sharing(&regs));
		}
	}
	r->cpu_map_populated = true;
	return 0;
}

// The AMD level-3 controls need the northbridge services, which do not
// exist here.
const sysfs_attr_group* cache_private_group(cache_leaf*) { return nullptr; }

} // namespace tarvo
