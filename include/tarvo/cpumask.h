// CPU masks: bitmaps of nr_cpu_ids bits, and helpers that choose CPUs.
//
// The possible, present and online masks belong to the CPU-hotplug state,
// which defines them in the image; the host platform layer defines them
// for tests (all of CPUs 0 .. nr_cpu_ids - 1 by default).
#pragma once

#include <tarvo/bitmap.h>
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

// Mask arithmetic over nr_cpu_ids bits (bits beyond are left alone).
inline void cpumask_setall(cpumask* m) { bitmap_fill(m->bits, nr_cpu_ids); }
inline void cpumask_copy(cpumask* dst, const cpumask* src) { bitmap_copy(dst->bits, src->bits, nr_cpu_ids); }
// The and-forms return whether the result has a bit set.
inline bool cpumask_and(cpumask* dst, const cpumask* a, const cpumask* b)
{
	return bitmap_and(dst->bits, a->bits, b->bits, nr_cpu_ids);
}
inline void cpumask_or(cpumask* dst, const cpumask* a, const cpumask* b) { bitmap_or(dst->bits, a->bits, b->bits, nr_cpu_ids); }
inline bool cpumask_andnot(cpumask* dst, const cpumask* a, const cpumask* b)
{
	return bitmap_andnot(dst->bits, a->bits, b->bits, nr_cpu_ids);
}
inline bool cpumask_empty(const cpumask* m) { return find_first_bit(m->bits, nr_cpu_ids) >= nr_cpu_ids; }
inline bool cpumask_equal(const cpumask* a, const cpumask* b) { return bitmap_equal(a->bits, b->bits, nr_cpu_ids); }
inline bool cpumask_intersects(const cpumask* a, const cpumask* b) { return __bitmap_intersects(a->bits, b->bits, nr_cpu_ids); }
inline bool cpumask_subset(const cpumask* a, const cpumask* b) { return __bitmap_subset(a->bits, b->bits, nr_cpu_ids); }
// The first CPU set in both, or nr_cpu_ids.
inline unsigned int cpumask_first_and(const cpumask* a, const cpumask* b)
{
	for (unsigned int cpu = cpumask_first(a); cpu < nr_cpu_ids; cpu = cpumask_next(static_cast<int>(cpu), a))
		if (cpumask_test_cpu(cpu, b))
			return cpu;
	return nr_cpu_ids;
}
inline unsigned int cpumask_weight_and(const cpumask* a, const cpumask* b) { return __bitmap_weight_and(a->bits, b->bits, nr_cpu_ids); }

inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
inline unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }

#define for_each_cpu(cpu, mask) \
	for ((cpu) = ::tarvo::cpumask_first(mask); (cpu) < ::tarvo::nr_cpu_ids; (cpu) = ::tarvo::cpumask_next((cpu), (mask)))

unsigned int cpumask_next_wrap(int n, const cpumask* mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);
unsigned int cpumask_any_and_distribute(const cpumask* src1p, const cpumask* src2p);
unsigned int cpumask_any_distribute(const cpumask* srcp);

} // namespace tarvo
