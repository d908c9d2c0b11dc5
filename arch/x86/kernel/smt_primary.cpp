// The first hardware thread of a core: its APIC ID has no bits below the
// core domain's shift.
#include <asm/apic.h>
#include <asm/topology_reg.h>
#include <tarvo/cpu_smt.h>

namespace tarvo {

bool arch_cpu_is_primary_thread(unsigned int cpu)
{
	u32 smt_bits = x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN];
	return !(x86_cpu_to_apicid[cpu] & ((1u << smt_bits) - 1));
}

} // namespace tarvo
