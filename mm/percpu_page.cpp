// The first chunk built page by page: every CPU's unit is a run of single
// boot-memory pages mapped into one early area of the vmalloc window, for
// machines where embedding whole units in boot memory does not work.
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/memblock.h>
#include <tarvo/page.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>

#include "percpu_internal.h"

namespace tarvo {

namespace {

constexpr phys_addr_t pcpu_low_limit = 0x1000000; // boot memory above 16 MiB

void free_unit_pages(void** pages, size_t count)
{
	for (size_t i = 0; i < count; i++)
		if (pages[i])
			(void)memblock_phys_free(virt_to_phys(pages[i]), PAGE_SIZE);
}

} // namespace

int pcpu_page_first_chunk(size_t reserved_size, pcpu_populate_pte_fn populate_pte, const void* static_image,
			  size_t static_size, unsigned long static_start)
{
	static percpu_layout lo;
	static vm_struct area;
	int err = percpu_layout_build(&lo, static_size, reserved_size, 0, PAGE_SIZE, nullptr);
	if (err)
		return err;
	unsigned int units = num_possible_cpus();
	BUG_ON(lo.nr_groups != 1 || lo.groups[0].nr_units != static_cast<int>(units));

	size_t unit_pages = lo.unit_size / PAGE_SIZE;
	size_t count = units * unit_pages;
	size_t bytes = count * sizeof(void*);
	auto** pages = static_cast<void**>(memblock_alloc(bytes, sizeof(void*)));
	if (!pages)
		panic("%s: Failed to allocate %zu bytes\n", "pcpu_page_first_chunk", bytes);
	for (int u = 0; u < lo.groups[0].nr_units; u++) {
		unsigned int cpu = lo.groups[0].cpu_map[u];
		for (size_t i = 0; i < unit_pages; i++) {
			void* p = memblock_alloc_try_nid(PAGE_SIZE, PAGE_SIZE, pcpu_low_limit, MEMBLOCK_ALLOC_ACCESSIBLE,
							 NUMA_NO_NODE);
			if (!p) {
				pr_warn("percpu: failed to allocate %s page for cpu%u\n", "4K", cpu);
				free_unit_pages(pages, count);
				(void)memblock_phys_free(virt_to_phys(pages), bytes);
				return -ENOMEM;
			}
			pages[u * unit_pages + i] = p;
		}
	}

	area.flags = VM_VMALLOC;
	area.size = units * lo.unit_size;
	early_area_register(&area, PCPU_MIN_UNIT_SIZE);
	unsigned long base = reinterpret_cast<unsigned long>(area.addr);
	for (unsigned int u = 0; u < units; u++) {
		unsigned long unit = base + u * lo.unit_size;
		for (size_t i = 0; i < unit_pages; i++)
			populate_pte(unit + i * PAGE_SIZE);
		err = pcpu_map_boot_pages(unit, &pages[u * unit_pages], unit_pages);
		if (err)
			panic("failed to map percpu area, err=%d\n", err);
		memcpy(reinterpret_cast<void*>(unit), static_image, static_size);
	}
	pr_info("percpu: %d %s pages/cpu s%zu r%zu d%zu\n", static_cast<int>(unit_pages), "4K", lo.static_size,
		lo.reserved_size, lo.dyn_size);
	pcpu_setup_first_chunk(&lo, area.addr, static_start);
	return 0;
}

} // namespace tarvo
