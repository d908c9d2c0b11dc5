// CPU topology registration: the APIC IDs the firmware tables report, the
// logical CPU numbers given to them, per-domain maps of the IDs that exist,
// and the final possible and present CPU masks.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr u32 MAX_LOCAL_APIC = 32768;
constexpr u32 TOPO_APIC_ID_LIMIT = MAX_LOCAL_APIC - 1;

enum topo_domain : unsigned int {
	TOPO_SMT_DOMAIN = 0,
	TOPO_CORE_DOMAIN,
	TOPO_MODULE_DOMAIN,
	TOPO_TILE_DOMAIN,
	TOPO_DIE_DOMAIN,
	TOPO_DIEGRP_DOMAIN,
	TOPO_PKG_DOMAIN,
	TOPO_MAX_DOMAIN,
};

struct x86_topology_system {
	u32 dom_shifts[TOPO_MAX_DOMAIN];
	u32 dom_size[TOPO_MAX_DOMAIN];
};
extern x86_topology_system x86_topo_system;

struct cpu_topo_counts {
	u32 boot_cpu_apic_id;
	u32 real_bsp_apic_id;
	u32 nr_assigned_cpus;
	u32 nr_disabled_cpus;
	u32 nr_rejected_cpus;
};
extern cpu_topo_counts topo_info;

extern unsigned int __max_logical_packages, __max_dies_per_package, __max_threads_per_core;
extern unsigned int __num_cores_per_package, __num_threads_per_package;
extern unsigned int possible_cpus_limit;
extern int setup_max_cpus;
extern u32 cpu_acpi_ids[];

// Whether the running boot CPU is marked as such in the APIC base
// register; has_reg false on CPUs without one (family 5 or lower).
extern bool (*topo_read_bsp_flag)(bool* has_reg);

void topo_register_boot_cpu_apic(u32 apic_id);
void topo_register_cpu_apic(u32 apic_id, u32 acpi_id, bool present);
void topo_apply_early_limits();
void topo_finalize_cpu_numbers();
void topo_hotunplug_apic(unsigned int cpu);
void topo_reset_to_boot_cpu();
bool topo_apic_present(u32 apic_id);
// CPU number of an APIC ID, or -1.
int topo_lookup_cpuid(u32 apic_id);

struct x86_cpu_info;
// The domain shifts the CPUID leaves of `c` describe.
void topo_shifts_scan(const x86_cpu_info* c, u32 shifts[TOPO_MAX_DOMAIN]);
// The boot CPU's shifts and sizes into x86_topo_system (before the
// firmware's APIC IDs are registered).
void topo_boot_cpu_init();
// A CPU's package, core and cache IDs from its APIC ID.
void topo_cpu_ids_set(x86_cpu_info* c, u32 apicid);

// Back to the state before any registration (host tests).
void topo_state_reset();

} // namespace tarvo
