// CPU topology registration. The firmware tables report APIC IDs; each
// present one gets a logical CPU number (the boot CPU is 0), every one
// lands in the per-domain maps, and the finalisation fixes the possible
// and present masks within the command-line limits. A crash kernel started
// on a CPU other than the real boot processor never starts that processor
// (its INIT would reset the machine).
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/topology_reg.h>
#include <tarvo/bitmap.h>
#include <tarvo/bitops.h>
#include <tarvo/bug.h>
#include <tarvo/cmdline.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/cpumask.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

x86_topology_system x86_topo_system;
cpu_topo_counts topo_info = { BAD_APICID, BAD_APICID, 0, 0, 0 };
unsigned int __max_logical_packages = 1, __max_dies_per_package = 1, __max_threads_per_core = 1;
unsigned int __num_cores_per_package = 1, __num_threads_per_package = 1;
unsigned int possible_cpus_limit = 512;
int setup_max_cpus = 512;
u32 x86_cpu_to_apicid[NR_CPUS];
u32 cpu_acpi_ids[NR_CPUS];

constexpr unsigned int MAP_LONGS = MAX_LOCAL_APIC / BITS_PER_LONG;
static unsigned long apic_present_map[MAP_LONGS];
static unsigned long apic_domain_maps[TOPO_MAX_DOMAIN][MAP_LONGS];
static u32 cpuid_to_apicid[NR_CPUS];

static bool read_bsp_flag_msr(bool* has_reg)
{
	*has_reg = boot_cpu_data.family >= 6;
	u64 base = 0;
	if (!*has_reg || rdmsr_safe(MSR_IA32_APICBASE, &base))
		return false;
	return base & MSR_IA32_APICBASE_BSP;
}
bool (*topo_read_bsp_flag)(bool* has_reg) = read_bsp_flag_msr;

// "possible_cpus=N": at most N possible CPUs.
static int possible_cpus_param(char* value)
{
	int v = 0;
	if (!value || !get_option(&value, &v) || v < 1)
		return -EINVAL;
	possible_cpus_limit = static_cast<unsigned int>(v);
	return 0;
}
early_param("possible_cpus", possible_cpus_param);

void topo_state_reset()
{
	topo_info = { BAD_APICID, BAD_APICID, 0, 0, 0 };
	memset(apic_present_map, 0, sizeof(apic_present_map));
	memset(apic_domain_maps, 0, sizeof(apic_domain_maps));
	for (unsigned int i = 0; i < NR_CPUS; i++)
		cpuid_to_apicid[i] = x86_cpu_to_apicid[i] = BAD_APICID;
	memset(cpu_acpi_ids, 0xff, sizeof(cpu_acpi_ids));
	memset(&x86_topo_system, 0, sizeof(x86_topo_system));
	possible_cpus_limit = 512;
	setup_max_cpus = 512;
}

u32 default_cpu_present_to_apicid(unsigned int cpu)
{
	if (cpu < nr_cpu_ids && cpumask_test_cpu(cpu, cpu_present_mask))
		return x86_cpu_to_apicid[cpu];
	return BAD_APICID;
}

bool topo_apic_present(u32 apic_id)
{
	return apic_id <= TOPO_APIC_ID_LIMIT && test_bit(apic_id, apic_present_map);
}

int topo_lookup_cpuid(u32 apic_id)
{
	for (u32 cpu = 0; cpu < topo_info.nr_assigned_cpus && cpu < NR_CPUS; cpu++)
		if (cpuid_to_apicid[cpu] == apic_id && (cpu || topo_info.boot_cpu_apic_id == apic_id))
			return static_cast<int>(cpu);
	return -1;
}

// A processor's bit in domain d: its APIC ID without the bits of the
// levels below d.
static u32 domain_bit(u32 apic_id, unsigned int dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apic_id;
	u32 shift = x86_topo_system.dom_shifts[dom - 1];
	return (apic_id >> shift) << shift;
}

static void topo_set_cpuids(unsigned int cpu, u32 apic_id, u32 acpi_id)
{
	if (cpu >= NR_CPUS)
		return;
	x86_cpu_to_apicid[cpu] = apic_id;
	cpu_acpi_ids[cpu] = acpi_id;
}

static void topo_add_apic(u32 apic_id, u32 acpi_id, bool present)
{
	if (present) {
		set_bit(apic_id, apic_present_map);
		int cpu;
		if (apic_id == topo_info.boot_cpu_apic_id) {
			cpu = 0;
		} else {
			cpu = topo_lookup_cpuid(apic_id);
			// Number 0 stays the boot CPU's, registered or not yet.
			if (cpu <= 0) {
				if (!topo_info.nr_assigned_cpus)
					topo_info.nr_assigned_cpus = 1;
				cpu = static_cast<int>(topo_info.nr_assigned_cpus++);
			}
		}
		if (cpu < static_cast<int>(NR_CPUS))
			cpuid_to_apicid[cpu] = apic_id;
		topo_set_cpuids(static_cast<unsigned int>(cpu), apic_id, acpi_id);
	} else {
		topo_info.nr_disabled_cpus++;
	}
	for (unsigned int dom = 0; dom < TOPO_MAX_DOMAIN; dom++)
		set_bit(domain_bit(apic_id, dom), apic_domain_maps[dom]);
}

// The first APIC the firmware lists after the boot CPU registered itself
// tells whether this kernel runs on the real boot processor.
static bool check_for_real_bsp(u32 apic_id)
{
	if (topo_info.real_bsp_apic_id != BAD_APICID)
		return false;
	bool has_reg;
	bool is_bsp = topo_read_bsp_flag(&has_reg);

	if (apic_id == topo_info.boot_cpu_apic_id) {
		if (is_bsp || !has_reg) {
			topo_info.real_bsp_apic_id = apic_id;
			return false;
		}
		pr_warn("CPU topo: Enumerated BSP APIC %x is not marked in APICBASE MSR\n", apic_id);
		pr_warn("CPU topo: Assuming crash kernel. Limiting to one CPU to prevent machine INIT\n");
		nr_cpu_ids = 1;
		pr_warn("CPU topo: [Firmware Bug]: APIC enumeration order not specification compliant\n");
		return false;
	}

	pr_warn("CPU topo: Boot CPU APIC ID not the first enumerated APIC ID: %x != %x\n",
		topo_info.boot_cpu_apic_id, apic_id);
	if (is_bsp) {
		topo_info.real_bsp_apic_id = topo_info.boot_cpu_apic_id;
		pr_warn("CPU topo: [Firmware Bug]: APIC enumeration order not specification compliant\n");
		return false;
	}
	pr_warn("CPU topo: Crash kernel detected. Disabling real BSP to prevent machine INIT\n");
	topo_info.real_bsp_apic_id = apic_id;
	return true;
}

void topo_register_cpu_apic(u32 apic_id, u32 acpi_id, bool present)
{
	if (apic_id > TOPO_APIC_ID_LIMIT) {
		pr_err_once("CPU topo: APIC ID %x exceeds kernel limit of: %x\n", apic_id, TOPO_APIC_ID_LIMIT);
		topo_info.nr_rejected_cpus++;
		return;
	}
	if (check_for_real_bsp(apic_id)) {
		topo_info.nr_rejected_cpus++;
		return;
	}
	if (apic_id != topo_info.boot_cpu_apic_id && topo_info.nr_assigned_cpus >= nr_cpu_ids) {
		pr_warn_once("CPU topo: CPU limit of %d reached. Ignoring further CPUs\n", nr_cpu_ids);
		topo_info.nr_rejected_cpus++;
		return;
	}
	topo_add_apic(apic_id, acpi_id, present);
}

void topo_register_boot_cpu_apic(u32 apic_id)
{
	WARN_ON_ONCE(topo_info.boot_cpu_apic_id != BAD_APICID);
	topo_info.boot_cpu_apic_id = apic_id;
	if (topo_info.nr_assigned_cpus == 0)
		topo_info.nr_assigned_cpus = 1;
	topo_add_apic(apic_id, ~0u, true);
}

void topo_apply_early_limits()
{
	unsigned int possible = nr_cpu_ids;
	if (setup_max_cpus == 0 || apic_is_disabled)
		possible = 1;
	if (possible > possible_cpus_limit)
		possible = possible_cpus_limit;
	if (possible < nr_cpu_ids) {
		pr_info("CPU topo: Limiting to %u possible CPUs\n", possible);
		nr_cpu_ids = possible;
	}
}

static unsigned int map_weight(unsigned int dom) { return __bitmap_weight(apic_domain_maps[dom], MAX_LOCAL_APIC); }

static unsigned int order_up(unsigned int n)
{
	unsigned int order = 0;
	while ((1u << order) < n)
		order++;
	return order;
}

// Units of domain `dom` inside the `parent` unit of first_apic.
static unsigned int units_in(unsigned int dom, unsigned int parent, u32 first_apic)
{
	u32 base = domain_bit(first_apic, parent + 1 < TOPO_MAX_DOMAIN ? parent + 1 : parent);
	u32 shift = x86_topo_system.dom_shifts[parent];
	u32 span = shift ? (1u << shift) : 1;
	if (parent == TOPO_PKG_DOMAIN)
		base = domain_bit(first_apic, TOPO_PKG_DOMAIN);
	unsigned int n = 0;
	for (u32 id = base; id < base + span && id < MAX_LOCAL_APIC; id++)
		if (test_bit(id, apic_domain_maps[dom]) && domain_bit(id, dom) == id)
			n++;
	return n ? n : 1;
}

void topo_finalize_cpu_numbers()
{
	unsigned int total = topo_info.nr_assigned_cpus + topo_info.nr_disabled_cpus;
	if (topo_info.boot_cpu_apic_id == BAD_APICID) {
		topo_register_boot_cpu_apic(0);
		total = topo_info.nr_assigned_cpus + topo_info.nr_disabled_cpus;
	}

	unsigned int allowed = 1;
	unsigned int assigned = topo_info.nr_assigned_cpus;
	if (smp_found_config && !apic_is_disabled) {
		WARN_ON(assigned > nr_cpu_ids);
		if (assigned > nr_cpu_ids)
			assigned = nr_cpu_ids;
		allowed = total < nr_cpu_ids ? total : nr_cpu_ids;
	}
	if (total > allowed)
		pr_warn("CPU topo: %u possible CPUs exceed the limit of %u\n", total, allowed);

	assigned = allowed < assigned ? allowed : assigned;
	topo_info.nr_assigned_cpus = assigned;
	topo_info.nr_disabled_cpus = allowed - assigned;
	nr_cpu_ids = allowed;

	__max_logical_packages = map_weight(TOPO_PKG_DOMAIN);
	unsigned int dies = map_weight(TOPO_DIE_DOMAIN);
	__max_dies_per_package = 1u << (order_up(dies) - order_up(__max_logical_packages));
	pr_info("CPU topo: Max. logical packages: %3u\n", __max_logical_packages);
	pr_info("CPU topo: Max. logical dies:     %3u\n", dies);
	pr_info("CPU topo: Max. dies per package: %3u\n", __max_dies_per_package);

	unsigned int threads = map_weight(TOPO_SMT_DOMAIN), cores = map_weight(TOPO_CORE_DOMAIN);
	__max_threads_per_core = cores ? (threads + cores - 1) / cores : 1;
	pr_info("CPU topo: Max. threads per core: %3u\n", __max_threads_per_core);

	unsigned long first = find_first_bit(apic_domain_maps[TOPO_SMT_DOMAIN], MAX_LOCAL_APIC);
	u32 first_apic = first < MAX_LOCAL_APIC ? static_cast<u32>(first) : 0;
	__num_cores_per_package = units_in(TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN, first_apic);
	__num_threads_per_package = units_in(TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN, first_apic);
	pr_info("CPU topo: Num. cores per package:   %3u\n", __num_cores_per_package);
	pr_info("CPU topo: Num. threads per package: %3u\n", __num_threads_per_package);

	pr_info("CPU topo: Allowing %u present CPUs plus %u hotplug CPUs\n", topo_info.nr_assigned_cpus,
		topo_info.nr_disabled_cpus);
	if (topo_info.nr_rejected_cpus)
		pr_info("CPU topo: Rejected CPUs %u\n", topo_info.nr_rejected_cpus);

	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	cpumask_set_cpu(0, &__cpu_present_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);

	// Hot-pluggable CPUs: the listed but not present APIC IDs, in order.
	unsigned int next = topo_info.nr_assigned_cpus;
	for (u32 id = 0; id < MAX_LOCAL_APIC && next < allowed && next < NR_CPUS; id++) {
		if (!test_bit(id, apic_domain_maps[TOPO_SMT_DOMAIN]) || test_bit(id, apic_present_map))
			continue;
		cpuid_to_apicid[next] = id;
		topo_set_cpuids(next, id, ~0u);
		next++;
	}

	for (unsigned int cpu = 0; cpu < allowed && cpu < NR_CPUS; cpu++) {
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
		if (cpu >= next)
			continue;
		u32 id = cpuid_to_apicid[cpu];
		x86_cpu_to_apicid[cpu] = id;
		if (test_bit(id, apic_present_map))
			cpumask_set_cpu(cpu, &__cpu_present_mask);
	}
}

void topo_hotunplug_apic(unsigned int cpu)
{
	if (cpu >= NR_CPUS)
		return;
	u32 id = x86_cpu_to_apicid[cpu];
	if (id == BAD_APICID)
		return;
	x86_cpu_to_apicid[cpu] = BAD_APICID;
	clear_bit(id, apic_present_map);
	cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

void topo_reset_to_boot_cpu()
{
	cpumask_clear(&__cpu_present_mask);
	cpumask_clear(&__cpu_possible_mask);
	cpumask_set_cpu(0, &__cpu_present_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);
	memset(apic_present_map, 0, sizeof(apic_present_map));
	if (topo_info.boot_cpu_apic_id != BAD_APICID)
		set_bit(topo_info.boot_cpu_apic_id, apic_present_map);
}

} // namespace tarvo
