// Per-CPU offsets. Until the per-CPU areas are laid out, every CPU's offset
// is the initial copy in the image, which the boot CPU uses (its GS base
// points there from the head code on).
#include <asm/cpu_setup.h>
#include <asm/percpu.h>

namespace tarvo {

unsigned int nr_cpu_ids = 1;
unsigned long __per_cpu_offset[NR_CPUS];

void percpu_boot_offsets_init()
{
	unsigned long initial = reinterpret_cast<unsigned long>(__per_cpu_load);
	for (unsigned long& off : __per_cpu_offset)
		off = initial;
	this_cpu_var(cpu_number) = 0;
}

} // namespace tarvo
