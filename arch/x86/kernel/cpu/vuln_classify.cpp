// Which speculative-execution and related bugs the boot CPU has: two model
// tables (models known to be immune to a class, models known to be
// affected), feature bits, and the architecture-capabilities register.
#include <asm/cpu_bugs.h>
#include <asm/cpu_probe.h>

namespace tarvo {

namespace {

constexpr u16 X86_VENDOR_NSC = 8;
constexpr u16 X86_VENDOR_VORTEX = 11;

// Immunities.
constexpr unsigned long NO_SPECULATION = 0x1, NO_MELTDOWN = 0x2, NO_SSB = 0x4, NO_L1TF = 0x8, NO_MDS = 0x10,
			MSBDS_ONLY = 0x20, NO_SWAPGS = 0x40, NO_ITLB_MULTIHIT = 0x80, NO_SPECTRE_V2 = 0x100,
			NO_MMIO = 0x200, NO_EIBRS_PBRSB = 0x400, NO_BHI = 0x800;
// Known to be affected.
constexpr unsigned long SRBDS = 0x1, MMIO = 0x2, MMIO_SBDS = 0x4, RETBLEED = 0x8, SMT_RSB = 0x10, SRSO = 0x20,
			GDS = 0x40, RFDS = 0x80, ITS = 0x100, ITS_NATIVE_ONLY = 0x200, TSA = 0x400, VMSCAPE = 0x800;

constexpr x86_cpu_id entry(u16 vendor, u16 family, u16 model, u16 steppings, unsigned long flags)
{
	return { vendor, family, model, steppings, 0, X86_CPU_ID_VALID, flags };
}
constexpr x86_cpu_id intel(u16 model, unsigned long flags, u16 steppings = 0)
{
	return entry(X86_VENDOR_INTEL, 6, model, steppings, flags);
}
constexpr x86_cpu_id vendor_family(u16 vendor, u16 family, unsigned long flags)
{
	return entry(vendor, family, 0, 0, flags);
}
constexpr u16 steppings_to(unsigned int last) { return static_cast<u16>((1u << (last + 1)) - 1); }
constexpr u16 steppings_from(unsigned int first) { return static_cast<u16>(0xffffu << first); }

constexpr unsigned long ATOM_SILVERMONT = NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS | NO_ITLB_MULTIHIT;
constexpr unsigned long GOLDMONT = NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO;
constexpr unsigned long OLD_AMD = NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO |
				  NO_BHI;
constexpr unsigned long AMD_ANY = NO_MELTDOWN | NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO |
				  NO_EIBRS_PBRSB | NO_BHI;
constexpr unsigned long CENTAUR_7 = NO_SWAPGS | NO_SPECTRE_V2 | NO_MMIO | NO_BHI;

const x86_cpu_id vuln_immunity_table[] = {
	vendor_family(X86_VENDOR_ANY, 4, NO_SPECULATION),
	vendor_family(X86_VENDOR_CENTAUR, 5, NO_SPECULATION),
	vendor_family(X86_VENDOR_INTEL, 5, NO_SPECULATION),
	vendor_family(X86_VENDOR_NSC, 5, NO_SPECULATION),
	vendor_family(X86_VENDOR_VORTEX, 5, NO_SPECULATION),
	vendor_family(X86_VENDOR_VORTEX, 6, NO_SPECULATION),
	intel(0x8d, NO_MMIO), intel(0x8c, NO_MMIO), intel(0x97, NO_MMIO), intel(0x9a, NO_MMIO),
	intel(0x36, NO_SPECULATION | NO_ITLB_MULTIHIT), intel(0x35, NO_SPECULATION | NO_ITLB_MULTIHIT),
	intel(0x27, NO_SPECULATION | NO_ITLB_MULTIHIT), intel(0x1c, NO_SPECULATION | NO_ITLB_MULTIHIT),
	intel(0x26, NO_SPECULATION | NO_ITLB_MULTIHIT),
	intel(0x37, ATOM_SILVERMONT), intel(0x4d, ATOM_SILVERMONT), intel(0x4a, ATOM_SILVERMONT),
	intel(0x4c, ATOM_SILVERMONT), intel(0x57, ATOM_SILVERMONT), intel(0x85, ATOM_SILVERMONT),
	intel(0x0e, NO_SSB),
	intel(0x5a, ATOM_SILVERMONT),
	intel(0x75, NO_SSB | NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),
	intel(0x5c, GOLDMONT), intel(0x5f, GOLDMONT),
	intel(0x7a, GOLDMONT | NO_EIBRS_PBRSB),
	intel(0x96, NO_EIBRS_PBRSB), intel(0x9c, NO_EIBRS_PBRSB),
	intel(0x86, NO_ITLB_MULTIHIT | NO_EIBRS_PBRSB),
	vendor_family(X86_VENDOR_AMD, 0x0f, OLD_AMD), vendor_family(X86_VENDOR_AMD, 0x10, OLD_AMD),
	vendor_family(X86_VENDOR_AMD, 0x11, OLD_AMD), vendor_family(X86_VENDOR_AMD, 0x12, OLD_AMD),
	vendor_family(X86_VENDOR_AMD, 0, AMD_ANY), vendor_family(X86_VENDOR_HYGON, 0, AMD_ANY),
	vendor_family(X86_VENDOR_CENTAUR, 7, CENTAUR_7), vendor_family(X86_VENDOR_ZHAOXIN, 7, CENTAUR_7),
	{},
};

constexpr unsigned long SKYLAKE_CLIENT = SRBDS | MMIO | RETBLEED | GDS | VMSCAPE;

const x86_cpu_id vuln_affected_table[] = {
	intel(0x2d, VMSCAPE), intel(0x2a, VMSCAPE), intel(0x3e, VMSCAPE),
	intel(0x3a, SRBDS | VMSCAPE), intel(0x3c, SRBDS | VMSCAPE), intel(0x45, SRBDS | VMSCAPE),
	intel(0x46, SRBDS | VMSCAPE),
	intel(0x3f, MMIO | VMSCAPE), intel(0x56, MMIO | VMSCAPE), intel(0x4f, MMIO | VMSCAPE),
	intel(0x47, SRBDS | VMSCAPE), intel(0x3d, SRBDS | VMSCAPE),
	intel(0x55, MMIO | RETBLEED | GDS | VMSCAPE, steppings_to(5)),
	intel(0x55, MMIO | RETBLEED | GDS | VMSCAPE | ITS),
	intel(0x4e, SKYLAKE_CLIENT), intel(0x5e, SKYLAKE_CLIENT),
	intel(0x8e, SKYLAKE_CLIENT, steppings_to(11)), intel(0x9e, SKYLAKE_CLIENT, steppings_to(12)),
	intel(0x8e, SKYLAKE_CLIENT | ITS), intel(0x9e, SKYLAKE_CLIENT | ITS),
	intel(0x66, RETBLEED | VMSCAPE),
	intel(0x7e, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	intel(0x6c, MMIO | GDS | ITS | ITS_NATIVE_ONLY), intel(0x6a, MMIO | GDS | ITS | ITS_NATIVE_ONLY),
	intel(0xa5, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	intel(0xa6, MMIO | RETBLEED | ITS | VMSCAPE, 0x1),
	intel(0xa6, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	intel(0x8c, GDS | ITS | ITS_NATIVE_ONLY), intel(0x8d, GDS | ITS | ITS_NATIVE_ONLY),
	intel(0x8a, MMIO | MMIO_SBDS | RETBLEED),
	intel(0xa7, MMIO | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	intel(0x97, RFDS | VMSCAPE), intel(0x9a, RFDS | VMSCAPE), intel(0xb7, RFDS | VMSCAPE),
	intel(0xba, RFDS | VMSCAPE), intel(0xbf, RFDS | VMSCAPE),
	intel(0xaa, VMSCAPE), intel(0xc5, VMSCAPE), intel(0xc6, VMSCAPE), intel(0xb5, VMSCAPE),
	intel(0xbd, VMSCAPE), intel(0x8f, VMSCAPE), intel(0xad, VMSCAPE), intel(0xcf, VMSCAPE),
	intel(0xbe, RFDS | VMSCAPE),
	intel(0x96, MMIO | MMIO_SBDS | RFDS), intel(0x9c, MMIO | MMIO_SBDS | RFDS), intel(0x86, MMIO | RFDS),
	intel(0x5c, RFDS), intel(0x5f, RFDS), intel(0x7a, RFDS),
	intel(0xaf, VMSCAPE),
	vendor_family(X86_VENDOR_AMD, 0x15, RETBLEED), vendor_family(X86_VENDOR_AMD, 0x16, RETBLEED),
	vendor_family(X86_VENDOR_AMD, 0x17, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	vendor_family(X86_VENDOR_HYGON, 0x18, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	vendor_family(X86_VENDOR_AMD, 0x19, SRSO | TSA | VMSCAPE),
	vendor_family(X86_VENDOR_AMD, 0x1a, SRSO | VMSCAPE),
	{},
};

static_assert(steppings_from(0) == 0xffff);

bool immune(unsigned long which)
{
	const x86_cpu_id* m = x86_match_cpu(vuln_immunity_table);
	return m && (m->driver_data & which);
}

bool listed(unsigned long which)
{
	const x86_cpu_id* m = x86_match_cpu(vuln_affected_table);
	return m && (m->driver_data & which);
}

bool rfds_affected(u64 caps)
{
	if (caps & ARCH_CAP_RFDS_NO)
		return false;
	return (caps & ARCH_CAP_RFDS_CLEAR) || listed(RFDS);
}

bool its_affected(const x86_cpu_info* c, u64 caps)
{
	if ((caps & ARCH_CAP_ITS_NO) || c->vendor != X86_VENDOR_INTEL || cpu_has(c, X86_FEATURE_BHI_CTRL))
		return false;
	return cpu_has(c, X86_FEATURE_HYPERVISOR) || listed(ITS);
}

// The steps a processor that speculates at all goes through; false when
// it is immune to Meltdown (the last two steps are skipped).
bool classify_speculating(x86_cpu_info* c, u64 caps)
{
	setup_force_cpu_cap(X86_BUG_SPECTRE_V1);
	if (!immune(NO_SPECTRE_V2))
		setup_force_cpu_cap(X86_BUG_SPECTRE_V2);
	if (!immune(NO_SSB) && !(caps & ARCH_CAP_SSB_NO) && !cpu_has(c, X86_FEATURE_AMD_SSB_NO))
		setup_force_cpu_cap(X86_BUG_SPEC_STORE_BYPASS);
	if ((caps & ARCH_CAP_IBRS_ALL) || cpu_has(c, X86_FEATURE_AUTOIBRS)) {
		setup_force_cpu_cap(X86_FEATURE_IBRS_ENHANCED);
		if (!immune(NO_EIBRS_PBRSB) && !(caps & ARCH_CAP_PBRSB_NO))
			setup_force_cpu_cap(X86_BUG_EIBRS_PBRSB);
	}
	if (!immune(NO_MDS) && !(caps & ARCH_CAP_MDS_NO)) {
		setup_force_cpu_cap(X86_BUG_MDS);
		if (immune(MSBDS_ONLY))
			setup_force_cpu_cap(X86_BUG_MSBDS_ONLY);
	}
	if (!immune(NO_SWAPGS))
		setup_force_cpu_cap(X86_BUG_SWAPGS);
	if (!(caps & ARCH_CAP_TAA_NO) && (cpu_has(c, X86_FEATURE_RTM) || (caps & ARCH_CAP_TSX_CTRL_MSR)))
		setup_force_cpu_cap(X86_BUG_TAA);
	if ((cpu_has(c, X86_FEATURE_RDRAND) || cpu_has(c, X86_FEATURE_RDSEED)) && listed(SRBDS | MMIO_SBDS))
		setup_force_cpu_cap(X86_BUG_SRBDS);
	constexpr u64 no_stale_data = ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO | ARCH_CAP_PSDP_NO;
	if ((caps & no_stale_data) != no_stale_data) {
		if (listed(MMIO))
			setup_force_cpu_cap(X86_BUG_MMIO_STALE_DATA);
		else if (!immune(NO_MMIO))
			setup_force_cpu_cap(X86_BUG_MMIO_UNKNOWN);
	}
	if (!cpu_has(c, X86_FEATURE_BTC_NO) && (listed(RETBLEED) || (caps & ARCH_CAP_RSBA)))
		setup_force_cpu_cap(X86_BUG_RETBLEED);
	if (listed(SMT_RSB))
		setup_force_cpu_cap(X86_BUG_SMT_RSB);
	if (!cpu_has(c, X86_FEATURE_SRSO_NO) && listed(SRSO))
		setup_force_cpu_cap(X86_BUG_SRSO);
	if (listed(GDS) && !(caps & ARCH_CAP_GDS_NO) && cpu_has(c, X86_FEATURE_AVX))
		setup_force_cpu_cap(X86_BUG_GDS);
	if (rfds_affected(caps))
		setup_force_cpu_cap(X86_BUG_RFDS);
	if (!immune(NO_BHI) && (cpu_has(c, X86_FEATURE_IBRS_ENHANCED) || cpu_has(c, X86_FEATURE_HYPERVISOR)))
		setup_force_cpu_cap(X86_BUG_BHI);
	if (cpu_has(c, X86_FEATURE_AMD_IBPB) && !cpu_has(c, X86_FEATURE_AMD_IBPB_RET))
		setup_force_cpu_cap(X86_BUG_IBPB_NO_RET);
	if (its_affected(c, caps)) {
		setup_force_cpu_cap(X86_BUG_ITS);
		if (listed(ITS_NATIVE_ONLY))
			setup_force_cpu_cap(X86_BUG_ITS_NATIVE_ONLY);
	}
	if (c->vendor == X86_VENDOR_AMD &&
	    (!cpu_has(c, X86_FEATURE_TSA_SQ_NO) || !cpu_has(c, X86_FEATURE_TSA_L1_NO)) &&
	    (listed(TSA) || (cpu_has(c, X86_FEATURE_HYPERVISOR) && cpu_has(c, X86_FEATURE_ZEN))))
		setup_force_cpu_cap(X86_BUG_TSA);
	if (listed(VMSCAPE) && !cpu_has(c, X86_FEATURE_HYPERVISOR))
		setup_force_cpu_cap(X86_BUG_VMSCAPE);
	return !immune(NO_MELTDOWN) && !(caps & ARCH_CAP_RDCL_NO);
}

} // namespace

void cpu_classify_vulnerabilities(x86_cpu_info* c)
{
	const u64 caps = cpu_read_arch_capabilities();
	if (!immune(NO_ITLB_MULTIHIT) && !(caps & ARCH_CAP_PSCHANGE_MC_NO))
		setup_force_cpu_cap(X86_BUG_ITLB_MULTIHIT);
	if (immune(NO_SPECULATION))
		return;
	if (!classify_speculating(c, caps))
		return;
	setup_force_cpu_cap(X86_BUG_CPU_MELTDOWN);
	if (!immune(NO_L1TF))
		setup_force_cpu_cap(X86_BUG_L1TF);
}

} // namespace tarvo
