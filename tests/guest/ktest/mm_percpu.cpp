// The per-CPU allocator in the kernel: requests past the first chunk get a
// chunk from the vmalloc window, backed page by page; every CPU's copy is
// written and read back, then everything is freed and the balance work
// releases the surplus chunks.
#include <asm/percpu.h>
#include <tarvo/page.h>
#include <tarvo/percpu_alloc.h>
#include <tarvo/vmalloc.h>

#include "ktest.h"

namespace tarvo {
namespace {

constexpr int max_areas = 256;
constexpr size_t area_size = 32768;

unsigned char pattern(int area, unsigned int cpu, size_t i)
{
	return static_cast<unsigned char>(area * 13 + cpu * 5 + i);
}

void fill(void* h, int area)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		auto* p = static_cast<unsigned char*>(per_cpu_ptr(h, cpu));
		for (size_t i = 0; i < area_size; i++) {
			KEXPECT(p[i] == 0);
			p[i] = pattern(area, cpu, i);
		}
	}
}

bool intact(void* h, int area)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		auto* p = static_cast<unsigned char*>(per_cpu_ptr(h, cpu));
		for (size_t i = 0; i < area_size; i++)
			if (p[i] != pattern(area, cpu, i))
				return false;
	}
	return true;
}

// The physical address of a per-CPU address names the same memory: what
// is written through one is read through the direct mapping of the other.
bool phys_matches(void* addr)
{
	auto* direct = static_cast<volatile unsigned char*>(phys_to_virt(percpu_ptr_to_phys(addr)));
	auto* mine = static_cast<volatile unsigned char*>(addr);
	unsigned char saved = *mine;
	*mine = static_cast<unsigned char>(saved ^ 0x5a);
	bool same = *direct == static_cast<unsigned char>(saved ^ 0x5a);
	*mine = saved;
	return same;
}

} // namespace

KTEST(mm_percpu)
{
	unsigned long in_use = percpu_pages_in_use();
	static void* areas[max_areas];
	int n = 0;
	// The largest areas until they lie in two chunks of the vmalloc window:
	// freed, those are two empty chunks, of which the balance work keeps one.
	unsigned long first_dynamic = 0;
	bool second_chunk = false;
	while (n < max_areas && !second_chunk) {
		areas[n] = pcpu_alloc_noprof(area_size, 8, false, GFP_KERNEL);
		KEXPECT(areas[n] != nullptr);
		if (!areas[n])
			break;
		fill(areas[n], n);
		void* mine = per_cpu_ptr(areas[n], 0);
		KEXPECT(phys_matches(mine));
		unsigned long addr = reinterpret_cast<unsigned long>(mine);
		if (is_vmalloc_addr(mine)) {
			if (!first_dynamic)
				first_dynamic = addr;
			second_chunk = addr < first_dynamic || addr - first_dynamic >= pcpu_unit_size;
		}
		n++;
	}
	KEXPECT(second_chunk);
	KEXPECT(percpu_pages_in_use() > in_use);
	for (int i = 0; i < n; i++)
		KEXPECT(intact(areas[i], i));

	// Static per-CPU data is recognised, dynamic data is not.
	unsigned long canonical = 0;
	KEXPECT(percpu_is_kernel_addr(reinterpret_cast<unsigned long>(this_cpu_ptr(&this_cpu_off)), &canonical));
	KEXPECT(canonical == reinterpret_cast<unsigned long>(per_cpu_ptr(&this_cpu_off, 0)));
	KEXPECT(!percpu_is_kernel_addr(reinterpret_cast<unsigned long>(per_cpu_ptr(areas[n - 1], 0)), nullptr));

	unsigned long peak = percpu_pages_in_use();
	for (int i = n; i-- > 0;)
		free_percpu(areas[i]);
	pcpu_balance_workfn();
	KEXPECT(percpu_pages_in_use() < peak);

	// The space is there again, zeroed.
	void* again = pcpu_alloc_noprof(area_size, 8, false, GFP_KERNEL);
	KEXPECT(again != nullptr);
	if (again)
		fill(again, 1);
	free_percpu(again);
}

} // namespace tarvo
