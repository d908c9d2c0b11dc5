// CPU mask helpers that pick CPUs: wrapping walks, spreading, rotation.
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/smp.h>

namespace tarvo {

namespace {

// Each CPU's previous distributed pick. Read and written without a lock:
// a preempted caller writing another CPU's slot only shifts the rotation.
unsigned int distribute_prev[NR_CPUS];

template <typename Match>
unsigned int distribute(Match next_from)
{
	unsigned int* prevp = &distribute_prev[raw_smp_processor_id()];
	unsigned int prev = READ_ONCE(*prevp);
	unsigned int next = next_from(prev + 1);
	if (next >= nr_cpu_ids && prev + 1 != 0) {
		next = next_from(0);
		if (next >= prev + 1)
			next = nr_cpu_ids;
	}
	if (next < nr_cpu_ids)
		WRITE_ONCE(*prevp, next);
	return next;
}

unsigned int next_and(unsigned int from, const cpumask* a, const cpumask* b)
{
	for (unsigned int cpu = from; cpu < nr_cpu_ids; cpu++) {
		if (cpumask_test_cpu(cpu, a) && cpumask_test_cpu(cpu, b))
			return cpu;
	}
	return nr_cpu_ids;
}

} // namespace

unsigned int cpumask_next_wrap(int n, const cpumask* mask, int start, bool wrap)
{
	for (;;) {
		unsigned int next = cpumask_next(n, mask);
		if (wrap && n < start && static_cast<int>(next) >= start)
			return nr_cpu_ids; // came round to where the walk began
		if (next >= nr_cpu_ids) {
			wrap = true;
			n = -1;
			continue;
		}
		return next;
	}
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int online = num_online_cpus();
	unsigned int cpu = nr_cpu_ids;
	if (online) {
		i %= online;
		for_each_cpu(cpu, cpu_online_mask) {
			if (i-- == 0)
				break;
		}
	}
	WARN_ON(cpu >= nr_cpu_ids);
	return cpu;
}

unsigned int cpumask_any_and_distribute(const cpumask* src1p, const cpumask* src2p)
{
	return distribute([&](unsigned int from) { return next_and(from, src1p, src2p); });
}

unsigned int cpumask_any_distribute(const cpumask* srcp)
{
	return distribute([&](unsigned int from) {
		return static_cast<unsigned int>(find_next_bit(srcp->bits, nr_cpu_ids, from));
	});
}

} // namespace tarvo
