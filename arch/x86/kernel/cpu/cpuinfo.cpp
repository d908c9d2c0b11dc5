// /proc/cpuinfo in the image: the online CPUs' records in CPU order, each
// with its package's counts and the current frequency.
#include <asm/cpu_setup.h>
#include <asm/cpuinfo.h>
#include <asm/percpu.h>
#include <asm/smp.h>
#include <asm/tsc.h>
#include <tarvo/cpumask.h>
#include <tarvo/init.h>
#include <tarvo/proc_fs.h>
#include <tarvo/seq_file.h>

namespace tarvo {

namespace {

// The iterator keeps positions as file offsets.
void* cpuinfo_start(seq_file*, s64* pos)
{
	loff_t at = *pos;
	void* c = cpuinfo_iter(&at);
	*pos = at;
	return c;
}

void* cpuinfo_step(seq_file*, void*, s64* pos)
{
	loff_t at = *pos;
	void* c = cpuinfo_next(&at);
	*pos = at;
	return c;
}
void cpuinfo_stop(seq_file*, void*) {}

// The cores of a package that run: its CPUs over the threads of one core.
unsigned int booted_cores(unsigned int cpu)
{
	const unsigned int threads = cpumask_weight(topology_sibling_cpumask(cpu));
	return cpumask_weight(topology_core_cpumask(cpu)) / (threads ? threads : 1);
}

int cpuinfo_show(seq_file* m, void* v)
{
	const x86_cpu_info* c = static_cast<const x86_cpu_info*>(v);
	const unsigned int cpu = c->cpu_index;
	cpuinfo_context ctx{};
	ctx.khz = cpu_khz;
	ctx.siblings = cpumask_weight(topology_core_cpumask(cpu));
	ctx.booted_cores = booted_cores(cpu);
	cpuinfo_show_record(m, c, &ctx);
	return 0;
}

const seq_operations cpuinfo_ops = {cpuinfo_start, cpuinfo_stop, cpuinfo_step, cpuinfo_show};

int cpuinfo_register()
{
	return proc_create_seq("cpuinfo", 0444, nullptr, &cpuinfo_ops) ? 0 : -12;
}
fs_initcall(cpuinfo_register);

} // namespace

} // namespace tarvo
