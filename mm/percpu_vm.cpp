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

namespace tarvo {

namespace {

// The page mapped at a kernel address by a 4 KiB entry, or NULL: the same
// walk as the one that installs the entries.
page* mapped_page(unsigned long va)
{
	const u64* table = &init_top_pgt[pgd_index(va)];
	unsigned int index[3] = {pud_index(va), pmd_index(va), pte_index(va)};
	for (unsigned int level = 0; level < 3; level++) {
		if (!entry_present(*table) || entry_leaf(*table))
			return nullptr;
		table = &static_cast<const u64*>(phys_to_virt(*table & PTE_PFN_MASK))[index[level]];
	}
	return entry_present(*table) ? frame_to_page((*table & PTE_PFN_MASK) >> PAGE_SHIFT) : nullptr;
}

unsigned long unit_page_addr(const pcpu_chunk* c, unsigned int cpu, int page_idx)
{
	return reinterpret_cast<unsigned long>(c->base_addr) + pcpu_unit_offsets[cpu] +
	       static_cast<unsigned long>(page_idx) * PAGE_SIZE;
}

// Unmaps [first, last) of one unit; the caller flushes the TLB.
void unit_unmap(const pcpu_chunk* c, unsigned int cpu, int first, int last)
{
	for (int i = first; i < last; i++)
		kernel_set_pte_at(unit_page_addr(c, cpu, i), 0);
}

void unit_free_pages(page** pages, int n)
{
	for (int i = 0; i < n; i++)
		if (pages[i]) {
			pages[i]->private_ = 0;
			__free_page(pages[i]);
		}
}

// Allocates and maps one unit's pages [first, last); on failure nothing
// of that unit stays.
int unit_populate(pcpu_chunk* c, unsigned int cpu, int first, int last, page** pages, gfp_t gfp)
{
	int n = last - first;
	for (int i = 0; i < n; i++) {
		pages[i] = alloc_pages_node(NUMA_NO_NODE, gfp | __GFP_HIGHMEM, 0);
		if (!pages[i]) {
			unit_free_pages(pages, i);
			return -ENOMEM;
		}
		pages[i]->private_ = reinterpret_cast<unsigned long>(c);
	}
	unsigned long start = unit_page_addr(c, cpu, first);
	for (int i = 0; i < n; i++) {
		phys_addr_t pa = static_cast<phys_addr_t>(page_to_frame(pages[i])) << PAGE_SHIFT;
		kernel_set_pte_at(start + i * PAGE_SIZE, (pa & PTE_PFN_MASK) | (__PAGE_KERNEL & __default_kernel_pte_mask));
	}
	return 0;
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

// One area per chunk: the groups' units in one span at the first chunk's
// distances. Several groups would need areas placed at fixed distances from
// each other, which the window cannot give yet: such chunks are not made.
int pcpu_backing_create(pcpu_chunk* c, gfp_t gfp)
{
	if (pcpu_nr_groups != 1)
		return -ENOMEM;
	auto** areas = static_cast<vm_struct**>(kzalloc(sizeof(vm_struct*), gfp & GFP_KERNEL));
	if (!areas)
		return -ENOMEM;
	areas[0] = vm_area_get(pcpu_group_sizes[0], pcpu_atom_bytes, PAGE_SHIFT, VM_VMALLOC | VM_UNGUARDED,
			       VMALLOC_START, VMALLOC_END + 1, NUMA_NO_NODE, gfp, __builtin_return_address(0));
	if (!areas[0]) {
		kfree(areas);
		return -ENOMEM;
	}
	c->areas = areas;
	c->base_addr = static_cast<char*>(areas[0]->addr) - pcpu_group_offsets[0];
	return 0;
}

void pcpu_backing_destroy(pcpu_chunk* c)
{
	if (!c->areas)
		return;
	vm_struct* area = vm_area_remove(c->areas[0]->addr);
	kfree(area);
	kfree(c->areas);
	c->areas = nullptr;
}

int pcpu_backing_populate(pcpu_chunk* c, int first, int last, gfp_t gfp)
{
	auto* pages = static_cast<page**>(kcalloc(last - first, sizeof(page*), gfp & GFP_KERNEL));
	if (!pages)
		return -ENOMEM;
	unsigned int cpu, done;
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
		for (done = 0; done < cpu; done++) {
			if (!cpumask_test_cpu(done, cpu_possible_mask))
				continue;
			for (int i = first; i < last; i++)
				pages[i - first] = mapped_page(unit_page_addr(c, done, i));
			unit_unmap(c, done, first, last);
			unit_free_pages(pages, last - first);
		}
		pcpu_backing_flush(c, first, last);
	}
	kfree(pages);
	return err;
}

void pcpu_backing_depopulate(pcpu_chunk* c, int first, int last)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		if (!cpumask_test_cpu(cpu, cpu_possible_mask))
			continue;
		for (int i = first; i < last; i++) {
			unsigned long addr = unit_page_addr(c, cpu, i);
			page* p = mapped_page(addr);
			kernel_set_pte_at(addr, 0);
			if (WARN_ON_ONCE(!p))
				continue;
			p->private_ = 0;
			__free_page(p);
		}
	}
}

void pcpu_backing_flush(pcpu_chunk*, int, int)
{
	// Unmapped entries are already flushed one by one; the chunk-wide
	// flush catches every CPU's cached walk at once.
	__flush_tlb_all();
}

pcpu_chunk* pcpu_backing_chunk_of(unsigned long addr)
{
	if (!is_vmalloc_addr(reinterpret_cast<void*>(addr)))
		return nullptr;
	page* p = mapped_page(addr);
	return p ? reinterpret_cast<pcpu_chunk*>(p->private_) : nullptr;
}

phys_addr_t percpu_ptr_to_phys(const void* addr)
{
	if (!is_vmalloc_addr(addr))
		return virt_to_phys(addr);
	page* p = mapped_page(reinterpret_cast<unsigned long>(addr));
	if (!p)
		return 0;
	return (static_cast<phys_addr_t>(page_to_frame(p)) << PAGE_SHIFT) +
	       (reinterpret_cast<unsigned long>(addr) & (PAGE_SIZE - 1));
}

} // namespace tarvo
