// CPU masks: bitmaps of nr_cpu_ids bits, and helpers that choose CPUs.
//
// The possible, present and online masks belong to the CPU-hotplug state,
// which defines them in the image; the host platform layer defines them
// for tests (all of CPUs 0 .. nr_cpu_ids - 1 by default).
#pragma once

#include <tarvo/bitops.h>
#include <tarvo/find.h>
#include <tarvo/percpu.h>

namespace tarvo {

struct cpumask {
	unsigned long bits[BITS_TO_LONGS(NR_CPUS)];
};

extern cpumask __cpu_possible_mask;
extern cpumask __cpu_present_mask;
extern cpumask __cpu_online_mask;

#define cpu_possible_mask (static_cast<const ::tarvo::cpumask*>(&::tarvo::__cpu_possible_mask))
#define cpu_present_mask (static_cast<const ::tarvo::cpumask*>(&::tarvo::__cpu_present_mask))
#define cpu_online_mask (static_cast<const ::tarvo::cpumask*>(&::tarvo::__cpu_online_mask))

inline const unsigned long* cpumask_bits(const cpumask* m) { return m->bits; }

inline void cpumask_set_cpu(unsigned int cpu, cpumask* m) { set_bit(cpu, m->bits); }
inline void cpumask_clear_cpu(unsigned int cpu, cpumask* m) { clear_bit(cpu, m->bits); }
inline bool cpumask_test_cpu(unsigned int cpu, const cpumask* m) { return test_bit(cpu, m->bits); }

inline void cpumask_clear(cpumask* m)
{
	for (auto& w : m->bits)
		w = 0;
}

inline unsigned int cpumask_first(const cpumask* m)
{
	return static_cast<unsigned int>(find_first_bit(m->bits, nr_cpu_ids));
}

// The first set CPU after n (n = -1 for the first).
inline unsigned int cpumask_next(int n, const cpumask* m)
{
	return static_cast<unsigned int>(find_next_bit(m->bits, nr_cpu_ids, static_cast<unsigned long>(n + 1)));
}

inline unsigned int cpumask_weight(const cpumask* m)
{
	unsigned int w = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		w += cpumask_test_cpu(cpu, m);
	return w;
}

inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
inline unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }

#define for_each_cpu(cpu, mask) \
	for ((cpu) = ::tarvo::cpumask_first(mask); (cpu) < ::tarvo::nr_cpu_ids; (cpu) = ::tarvo::cpumask_next((cpu), (mask)))

unsigned int cpumask_next_wrap(int n, const cpumask* mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);
unsigned int cpumask_any_and_distribute(const cpumask* src1p, const cpumask* src2p);
unsigned int cpumask_any_distribute(const cpumask* srcp);

} // namespace tarvo
