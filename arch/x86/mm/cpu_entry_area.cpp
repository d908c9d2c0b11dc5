// Per-CPU entry areas: every possible CPU's descriptor table, entry stack,
// task-state segment, exception stacks and (on Intel) debug store mapped
// at fixed addresses at boot. All entries are made in the reference table
// under one top-level entry, which every address space copies.
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <tarvo/page.h>
#include <tarvo/percpu_alloc.h>

namespace tarvo {

DEFINE_PER_CPU(unsigned int, entry_area_index);
DEFINE_PER_CPU(unsigned long, entry_area_stacks);
DEFINE_PER_CPU_PAGE_ALIGNED(entry_stack_page, entry_stack_storage);
DEFINE_PER_CPU_PAGE_ALIGNED(exception_stacks_block, exception_stack_storage);
DEFINE_PER_CPU_PAGE_ALIGNED(debug_store_page, cpu_debug_store);

static_assert(sizeof(gdt_page_t) == PAGE_SIZE);
static_assert(sizeof(tss_struct) == 5 * PAGE_SIZE);
static_assert(sizeof(exception_stacks_block) == ENTRY_AREA_NR_STACKS * ENTRY_AREA_STACK_SIZE);
static_assert(entry_area_address(NR_CPUS) <= CPU_ENTRY_AREA_BASE + PGDIR_SIZE,
	      "every possible CPU's area fits under one top-level entry");

unsigned long get_cpu_entry_area(unsigned int cpu) { return entry_area_address(per_cpu(entry_area_index, cpu)); }

void entry_area_set_pte(unsigned long va, u64 phys, pteval_t prot)
{
	kernel_set_pte_at(va, entry_area_entry(phys, prot, __supported_pte_mask, boot_cpu_has(X86_FEATURE_PGE)));
}

// Each page is looked up on its own: a first chunk built page by page is
// mapped from scattered frames, an embedded one lies in the direct mapping.
void entry_area_map_percpu_pages(unsigned long va, const void* percpu_addr, unsigned int pages, pteval_t prot)
{
	const char* addr = static_cast<const char*>(percpu_addr);
	for (unsigned int i = 0; i < pages; i++, va += PAGE_SIZE, addr += PAGE_SIZE)
		entry_area_set_pte(va, percpu_ptr_to_phys(addr), prot);
}

static const void* backing_of(unsigned int cpu, entry_area_backing backing)
{
	switch (backing) {
	case entry_area_backing::gdt:
		return &per_cpu(gdt_page, cpu);
	case entry_area_backing::entry_stack:
		return &per_cpu(entry_stack_storage, cpu);
	case entry_area_backing::tss:
		return &per_cpu(cpu_tss_rw, cpu);
	case entry_area_backing::exception_stacks:
		return &per_cpu(exception_stack_storage, cpu);
	case entry_area_backing::debug_store:
		return &per_cpu(cpu_debug_store, cpu);
	case entry_area_backing::none:
		break;
	}
	return nullptr;
}

static void entry_area_map_cpu(unsigned int cpu, bool intel)
{
	unsigned long area = get_cpu_entry_area(cpu);
	per_cpu(entry_area_stacks, cpu) = area + ENTRY_AREA_STACKS;
	for (const entry_area_range& r : entry_area_layout) {
		if (r.intel_only && !intel)
			continue;
		pteval_t prot = r.prot & __default_kernel_pte_mask;
		const char* backing = static_cast<const char*>(backing_of(cpu, r.backing));
		if (!backing) {
			// The tables exist from now on; whoever owns the range
			// maps real pages here later.
			for (unsigned int i = 0; i < r.pages; i++)
				entry_area_set_pte(area + r.offset + i * PAGE_SIZE, 0, prot);
			continue;
		}
		entry_area_map_percpu_pages(area + r.offset, backing + r.backing_offset, r.pages, prot);
	}
}

void entry_areas_setup()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(entry_area_index, cpu) = cpu;
	bool intel = boot_cpu_data.vendor == X86_VENDOR_INTEL;
	for_each_possible_cpu(cpu)
		entry_area_map_cpu(cpu, intel);
}

} // namespace tarvo
