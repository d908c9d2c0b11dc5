// Backing of dynamic per-CPU chunks: one vmalloc area per group, placed at
// the first chunk's distances, filled with pages per CPU on demand. Each
// backed page's record points back at its chunk so that a free finds it.
#include <asm/direct_map.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>
#include <tarvo/slab.h>
#include <tarvo/vmalloc.h>

#include "percpu_internal.h"
#include "vmalloc_internal.h"

namespace tarvo {

namespace {

unsigned long unit_page_addr(const pcpu_chunk* c, unsigned int cpu, int page_idx)
{
	return reinterpret_cast<unsigned long>(c->base_addr) + pcpu_unit_offsets[cpu] +
	       static_cast<unsigned long>(page_idx) * PAGE_SIZE;
}

void free_pages_of(page** pages, int n)
{
	for (int i = 0; i < n; i++) {
		if (!pages[i])
			continue;
		pages[i]->private_ = 0;
		__free_page(pages[i]);
	}
}

// Unmaps one unit's pages [first, last) without a TLB flush and frees them.
void unit_release(const pcpu_chunk* c, unsigned int cpu, int first, int last)
{
	for (int i = first; i < last; i++) {
		page* p = vmalloc_to_page(reinterpret_cast<void*>(unit_page_addr(c, cpu, i)));
		if (WARN_ON_ONCE(!p))
			continue;
		p->private_ = 0;
		__free_page(p);
	}
	vmap_range_unmap(unit_page_addr(c, cpu, first), unit_page_addr(c, cpu, last));
}

// Allocates and maps one unit's pages [first, last); on failure nothing
// of that unit stays.
int unit_populate(pcpu_chunk* c, unsigned int cpu, int first, int last, page** pages, gfp_t gfp)
{
	int n = last - first;
	for (int i = 0; i < n; i++) {
		pages[i] = alloc_pages_node(NUMA_NO_NODE, gfp | __GFP_HIGHMEM, 0);
		if (!pages[i]) {
			free_pages_of(pages, i);
			return -ENOMEM;
		}
		pages[i]->private_ = reinterpret_cast<unsigned long>(c);
	}
	unsigned long start = unit_page_addr(c, cpu, first);
	int err = map_pages_range(start, start + n * PAGE_SIZE, __PAGE_KERNEL, pages, PAGE_SHIFT);
	if (err) {
		vmap_range_unmap(start, start + n * PAGE_SIZE);
		free_pages_of(pages, n);
	}
	return err;
}

} // namespace

void* pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	if (size <= PAGE_SIZE)
		return kzalloc(size, gfp);
	return __vmalloc_noprof(size, gfp | __GFP_ZERO);
}

void pcpu_mem_free(void* p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

int pcpu_backing_create(pcpu_chunk* c, gfp_t)
{
	vm_struct** areas = percpu_areas_get(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, pcpu_atom_bytes);
	if (!areas)
		return -ENOMEM;
	c->areas = areas;
	c->base_addr = static_cast<char*>(areas[0]->addr) - pcpu_group_offsets[0];
	return 0;
}

void pcpu_backing_destroy(pcpu_chunk* c)
{
	if (c->areas)
		percpu_areas_free(c->areas, pcpu_nr_groups);
	c->areas = nullptr;
}

int pcpu_backing_populate(pcpu_chunk* c, int first, int last, gfp_t gfp)
{
	auto* pages = static_cast<page**>(kcalloc(last - first, sizeof(page*), gfp & GFP_KERNEL));
	if (!pages)
		return -ENOMEM;
	unsigned int cpu;
	int err = 0;
	for (cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, cpu_possible_mask))
			continue;
		err = unit_populate(c, cpu, first, last, pages, gfp);
		if (err)
			break;
	}
	if (err) {
		// Undo the units already backed.
		for (unsigned int done = 0; done < cpu; done++)
			if (cpumask_test_cpu(done, cpu_possible_mask))
				unit_release(c, done, first, last);
		pcpu_backing_flush(c, first, last);
	}
	kfree(pages);
	return err;
}

void pcpu_backing_depopulate(pcpu_chunk* c, int first, int last)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) if (cpumask_test_cpu(cpu, cpu_possible_mask)) unit_release(c, cpu, first, last);
}

void pcpu_backing_flush(pcpu_chunk* c, int first, int last)
{
	vmap_flush_tlb_range(unit_page_addr(c, pcpu_lowest_unit_cpu, first),
			     unit_page_addr(c, pcpu_highest_unit_cpu, last));
}

int pcpu_map_boot_pages(unsigned long addr, void* const* pages, size_t count)
{
	// Before the page allocator: the entries go in through the boot-time
	// table walk, whose missing levels come from boot memory.
	for (size_t i = 0; i < count; i++) {
		phys_addr_t pa = virt_to_phys(pages[i]);
		kernel_set_pte_at(addr + i * PAGE_SIZE, (pa & PTE_PFN_MASK) | (__PAGE_KERNEL & __default_kernel_pte_mask));
	}
	return 0;
}

pcpu_chunk* pcpu_backing_chunk_of(unsigned long addr)
{
	page* p = vmalloc_to_page(reinterpret_cast<void*>(addr));
	return p ? reinterpret_cast<pcpu_chunk*>(p->private_) : nullptr;
}

phys_addr_t percpu_ptr_to_phys(const void* addr)
{
	if (!is_vmalloc_addr(addr))
		return virt_to_phys(addr);
	page* p = vmalloc_to_page(addr);
	if (!p)
		return 0;
	return (static_cast<phys_addr_t>(page_to_frame(p)) << PAGE_SHIFT) +
	       (reinterpret_cast<unsigned long>(addr) & (PAGE_SIZE - 1));
}

} // namespace tarvo
