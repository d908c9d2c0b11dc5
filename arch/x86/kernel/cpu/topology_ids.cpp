// Topology from CPUID: how many APIC ID bits each domain takes (the
// extended topology leaf, else the logical-processor count of leaf 1), which
// APIC IDs share a cache (the cache parameter leaves), and each CPU's IDs
// derived from its APIC ID.
#include <asm/cpu_probe.h>
#include <asm/cpufeature.h>
#include <asm/topology_reg.h>

namespace tarvo {

namespace {

constexpr u32 LEAF_EXT_TOPOLOGY = 0xb;
constexpr u32 LEAF_CACHE_PARAMS = 4;
constexpr u32 LEAF_AMD_CACHE_PARAMS = 0x8000001d;
constexpr unsigned int X86_FEATURE_HT = feature(0, 28);
constexpr unsigned int X86_FEATURE_TOPOEXT = feature(6, 22);
constexpr u32 LEVEL_TYPE_SMT = 1;
constexpr u32 ID_UNKNOWN = 0xffff;

cpuid_regs cpuid_of(u32 leaf, u32 sub)
{
	cpuid_regs r{};
	cpu_probe->cpuid(leaf, sub, &r);
	return r;
}

u32 order_of(u32 n)
{
	u32 order = 0;
	while ((1u << order) < n)
		order++;
	return order;
}

// The extended topology leaf: the SMT and core shifts; false when absent.
bool scan_ext_topology(const x86_cpu_info* c, u32* smt, u32* core)
{
	if (c->cpuid_level < static_cast<int>(LEAF_EXT_TOPOLOGY))
		return false;
	bool found = false;
	*smt = 0;
	for (u32 sub = 0; sub < 8; sub++) {
		cpuid_regs r = cpuid_of(LEAF_EXT_TOPOLOGY, sub);
		u32 type = (r.ecx >> 8) & 0xff;
		if (!(r.ebx & 0xffff) || !type)
			break;
		u32 shift = r.eax & 0x1f;
		if (type == LEVEL_TYPE_SMT)
			*smt = shift;
		*core = shift; // the last level reaches the package
		found = true;
	}
	return found;
}

// The cache parameter leaf of this vendor: sharing shifts of the level-2
// and of the last-level cache; ID_UNKNOWN where not reported.
void scan_caches(const x86_cpu_info* c, u32* l2_shift, u32* llc_shift)
{
	*l2_shift = *llc_shift = ID_UNKNOWN;
	u32 leaf = LEAF_CACHE_PARAMS;
	if (cpu_has(c, X86_FEATURE_TOPOEXT))
		leaf = LEAF_AMD_CACHE_PARAMS;
	else if (c->cpuid_level < static_cast<int>(LEAF_CACHE_PARAMS))
		return;
	u32 top_level = 0;
	for (u32 sub = 0; sub < 8; sub++) {
		cpuid_regs r = cpuid_of(leaf, sub);
		if (!(r.eax & 0x1f))
			break;
		u32 level = (r.eax >> 5) & 7;
		u32 shift = order_of(((r.eax >> 14) & 0xfff) + 1);
		if (level == 2)
			*l2_shift = shift;
		if (level >= top_level) {
			top_level = level;
			*llc_shift = shift;
		}
	}
}

} // namespace

void topo_shifts_scan(const x86_cpu_info* c, u32 shifts[TOPO_MAX_DOMAIN])
{
	u32 smt = 0, core = 0;
	if (!scan_ext_topology(c, &smt, &core) && cpu_has(c, X86_FEATURE_HT)) {
		// Leaf 1: the logical processors of a package; one thread each.
		core = order_of((cpuid_of(1, 0).ebx >> 16) & 0xff);
	}
	shifts[TOPO_SMT_DOMAIN] = smt;
	for (unsigned int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++)
		shifts[d] = core;
}

void topo_boot_cpu_init()
{
	u32* shifts = x86_topo_system.dom_shifts;
	topo_shifts_scan(&boot_cpu_data, shifts);
	x86_topo_system.dom_size[0] = 1u << shifts[0];
	for (unsigned int d = 1; d < TOPO_MAX_DOMAIN; d++)
		x86_topo_system.dom_size[d] = 1u << (shifts[d] - shifts[d - 1]);
}

void topo_cpu_ids_set(x86_cpu_info* c, u32 apicid)
{
	const u32* shifts = x86_topo_system.dom_shifts;
	u32 pkg_shift = shifts[TOPO_DIEGRP_DOMAIN];
	cpuinfo_topology* t = &c->topo;
	t->apicid = t->initial_apicid = apicid;
	t->pkg_id = t->logical_pkg_id = apicid >> pkg_shift;
	t->die_id = t->logical_die_id = 0;
	t->core_id = (apicid & ((1u << pkg_shift) - 1)) >> shifts[TOPO_SMT_DOMAIN];
	u32 l2_shift, llc_shift;
	scan_caches(c, &l2_shift, &llc_shift);
	// Without cache parameters the package shares its last-level cache.
	t->llc_id = apicid >> (llc_shift == ID_UNKNOWN ? pkg_shift : llc_shift);
	t->l2c_id = l2_shift == ID_UNKNOWN ? ID_UNKNOWN : apicid >> l2_shift;
}

} // namespace tarvo
