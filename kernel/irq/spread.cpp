// Spreading the vectors of a multi-vector device over the CPUs: the spread
// vectors (between the head and tail ones) get one CPU group each and are
// managed by the kernel; the others keep the default affinity.
#include <tarvo/bug.h>
#include <tarvo/group_cpus.h>
#include <tarvo/interrupt.h>
#include <tarvo/minmax.h>
#include <tarvo/cpuhotplug.h>
#include <tarvo/slab.h>

namespace tarvo {

void irq_spread_default_sets(irq_spread_params* params, unsigned int spread_vectors)
{
	params->set_count = 1;
	params->set_size[0] = spread_vectors;
}

irq_affinity_entry* irq_spread_affinity_masks(unsigned int nvecs, irq_spread_params* params)
{
	unsigned int reserved = params->head_vectors + params->tail_vectors;
	unsigned int spread = nvecs > reserved ? nvecs - reserved : 0;
	if (!params->set_calculator)
		params->set_calculator = irq_spread_default_sets;
	params->set_calculator(params, spread);
	if (WARN_ON_ONCE(params->set_count > IRQ_SPREAD_MAX_SETS) || !spread)
		return nullptr;

	auto* masks = static_cast<irq_affinity_entry*>(kcalloc(nvecs, sizeof(irq_affinity_entry), GFP_KERNEL));
	if (!masks)
		return nullptr;
	unsigned int cur = 0;
	for (; cur < params->head_vectors; cur++)
		cpumask_copy(&masks[cur].mask, &irq_default_cpus);

	unsigned int used = 0;
	for (unsigned int i = 0; i < params->set_count; i++) {
		unsigned int count = params->set_size[i];
		cpumask* groups = group_cpus_evenly(count);
		if (!groups) {
			kfree(masks);
			return nullptr;
		}
		for (unsigned int j = 0; j < count; j++)
			cpumask_copy(&masks[cur + j].mask, &groups[j]);
		kfree(groups);
		cur += count;
		used += count;
	}

	for (cur = params->head_vectors + min(used, spread); cur < nvecs; cur++)
		cpumask_copy(&masks[cur].mask, &irq_default_cpus);
	for (unsigned int i = params->head_vectors; i < nvecs - params->tail_vectors; i++)
		masks[i].is_managed = 1;
	return masks;
}

unsigned int irq_spread_vector_count(unsigned int minvec, unsigned int maxvec, const irq_spread_params* params)
{
	unsigned int reserved = params->head_vectors + params->tail_vectors;
	if (minvec < reserved)
		return 0;
	unsigned int set_vectors;
	if (params->set_calculator) {
		set_vectors = maxvec - reserved;
	} else {
		cpus_read_lock();
		set_vectors = num_possible_cpus();
		cpus_read_unlock();
	}
	return reserved + min(set_vectors, maxvec - reserved);
}

} // namespace tarvo
