// Per-CPU offsets. Until the per-CPU areas are laid out, every CPU's offset
// is the initial copy in the image, which the boot CPU uses (its GS base
// points there from the head code on). setup_per_cpu_areas() then moves
// every CPU to its unit of the first chunk.
#include <asm/cpu_setup.h>
#include <asm/msr.h>
#include <asm/page_types.h>
#include <asm/percpu.h>
#include <asm/pgtable.h>
#include <tarvo/errno.h>
#include <tarvo/panic.h>
#include <tarvo/percpu_alloc.h>
#include <tarvo/printk.h>

namespace tarvo {

// Every number may be a CPU until the firmware tables have been read.
unsigned int nr_cpu_ids = NR_CPUS;
unsigned long __per_cpu_offset[NR_CPUS];

// Room of the first chunk beyond the static variables: a reserved part for
// the module loader and a dynamic part for early allocations.
static constexpr size_t PERCPU_RESERVED_SIZE = 8 << 10;
static constexpr size_t PERCPU_DYNAMIC_SIZE = 28 << 10;

void percpu_boot_offsets_init()
{
	unsigned long initial = reinterpret_cast<unsigned long>(__per_cpu_load);
	for (unsigned long& off : __per_cpu_offset)
		off = initial;
	this_cpu_var(cpu_number) = 0;
}

namespace {

const char* first_chunk_name(percpu_fc_kind kind)
{
	switch (kind) {
	case percpu_fc_kind::embed:
		return "embed";
	case percpu_fc_kind::page:
		return "page";
	default:
		return "auto";
	}
}

// Makes sure the kernel page tables reach down to the entry of `addr`.
void percpu_populate_pte(unsigned long addr)
{
	(void)kernel_populate_table(addr);
}

} // namespace

// Lays out the per-CPU areas while the boot-time allocator still works: the
// first chunk embedded in 2 MiB atoms, or built page by page when that is
// asked for or embedding fails.
void setup_per_cpu_areas()
{
	pr_info("setup_percpu: NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n", NR_CPUS, nr_cpu_ids,
		nr_cpu_ids, 1u);
	size_t static_size = static_cast<size_t>(__per_cpu_end - __per_cpu_start);
	unsigned long static_start = reinterpret_cast<unsigned long>(__per_cpu_start);
	int err = -EINVAL;
	if (pcpu_chosen_fc != percpu_fc_kind::page) {
		err = percpu_embed_first_chunk(PERCPU_RESERVED_SIZE, PERCPU_DYNAMIC_SIZE, PMD_SIZE, nullptr,
					       __per_cpu_load, static_size, static_start);
		if (err)
			pr_warn("setup_percpu: %s allocator failed (%d), falling back to page size\n",
				first_chunk_name(pcpu_chosen_fc), err);
	}
	if (err)
		err = pcpu_page_first_chunk(PERCPU_RESERVED_SIZE, percpu_populate_pte, __per_cpu_load, static_size,
					    static_start);
	if (err)
		panic("cannot initialize percpu area (err=%d)", err);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		__per_cpu_offset[cpu] = percpu_cpu_offset(cpu);
		*per_cpu_ptr(&this_cpu_off, cpu) = __per_cpu_offset[cpu];
		*per_cpu_ptr(&cpu_number, cpu) = cpu;
	}
	native_write_msr(MSR_GS_BASE, __per_cpu_offset[0]);
}

} // namespace tarvo
