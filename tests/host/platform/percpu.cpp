// Per-CPU data for host tests: one address-space reservation split into a
// unit per possible CPU; an allocation takes the same offset in every unit,
// so CPU n's copy is always n unit sizes above CPU 0's. Also the CPU masks
// of the host's sixteen CPUs.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <tarvo/cpumask.h>
#include <tarvo/percpu.h>
#include <tarvo/slab.h>

#include "tarvo_host.h"

namespace {

constexpr unsigned int host_cpus = 16;
constexpr size_t unit_size = 4UL << 20;

std::mutex area_lock; // guards everything below
char* area;
std::map<size_t, size_t> free_ranges; // offset -> length within a unit
std::map<size_t, size_t> used;        // offset -> length
long live_count;

void setup_area()
{
	if (area)
		return;
	void* p = mmap(nullptr, unit_size * host_cpus, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		std::abort();
	area = static_cast<char*>(p);
	free_ranges[0] = unit_size;
	for (unsigned int cpu = 0; cpu < tarvo::NR_CPUS; cpu++)
		tarvo::__per_cpu_offset[cpu] = cpu < host_cpus ? cpu * unit_size : 0;
}

void insert_free(size_t off, size_t len)
{
	auto next = free_ranges.lower_bound(off);
	if (next != free_ranges.end() && off + len == next->first) {
		len += next->second;
		next = free_ranges.erase(next);
	}
	if (next != free_ranges.begin()) {
		auto prev = std::prev(next);
		if (prev->first + prev->second == off) {
			prev->second += len;
			return;
		}
	}
	free_ranges[off] = len;
}

} // namespace

namespace tarvo_host {

long live_percpu_allocations()
{
	std::lock_guard<std::mutex> g(area_lock);
	return live_count;
}

} // namespace tarvo_host

namespace tarvo {

unsigned int nr_cpu_ids = host_cpus;
unsigned long __per_cpu_offset[NR_CPUS];

// CPUs 0 .. host_cpus - 1 exist and are online; tests may change the
// present and online masks.
cpumask __cpu_possible_mask = {{(1UL << host_cpus) - 1}};
cpumask __cpu_present_mask = {{(1UL << host_cpus) - 1}};
cpumask __cpu_online_mask = {{(1UL << host_cpus) - 1}};

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	if (!size)
		size = 1;
	if (align < 8)
		align = 8;
	size = (size + 7) & ~size_t{7};
	// Per-CPU allocations count as allocations for failure injection.
	void* probe = kmalloc(1, gfp);
	if (!probe)
		return nullptr;
	kfree(probe);
	std::lock_guard<std::mutex> g(area_lock);
	setup_area();
	for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
		size_t start = (it->first + align - 1) & ~(align - 1);
		size_t end = it->first + it->second;
		if (start + size > end)
			continue;
		size_t off = it->first;
		free_ranges.erase(it);
		if (start > off)
			insert_free(off, start - off);
		if (start + size < end)
			insert_free(start + size, end - start - size);
		used[start] = size;
		live_count++;
		for (unsigned int cpu = 0; cpu < host_cpus; cpu++)
			std::memset(area + cpu * unit_size + start, 0, size);
		return area + start;
	}
	return nullptr;
}

void free_percpu(void* ptr)
{
	if (!ptr)
		return;
	std::lock_guard<std::mutex> g(area_lock);
	size_t off = static_cast<char*>(ptr) - area;
	auto it = used.find(off);
	if (it == used.end())
		std::abort(); // not a per-CPU handle, or freed twice
	insert_free(off, it->second);
	used.erase(it);
	live_count--;
}

} // namespace tarvo
