// The texts of /sys/devices/system/cpu/vulnerabilities/*: one line per file
// from the bug bit and the mode the selection chose.
#include <asm/cpu_bugs.h>
#include <tarvo/errno.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

extern const char* const ssb_strings[] = {
	"Vulnerable",
	"Mitigation: Speculative Store Bypass disabled",
	"Mitigation: Speculative Store Bypass disabled via prctl",
	"Mitigation: Speculative Store Bypass disabled via prctl and seccomp",
};
extern const char* const retbleed_strings[] = {
	"Vulnerable",	    "Mitigation: untrained return thunk", "Mitigation: IBPB",
	"Mitigation: IBRS", "Mitigation: Enhanced IBRS",	  "Mitigation: Stuffing",
};
extern const char* const mds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear CPU buffers",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
};
extern const char* const taa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
	"Mitigation: TSX disabled",
};
extern const char* const mmio_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers",
};
extern const char* const rfds_strings[] = {
	"Vulnerable",
	"Mitigation: Clear Register File",
	"Vulnerable: No microcode",
};
extern const char* const srbds_strings[] = {
	"Vulnerable",		   "Vulnerable: No microcode", "Mitigation: Microcode",
	"Mitigation: TSX disabled", "Unknown: Dependent on hypervisor status",
};
extern const char* const srso_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Vulnerable: Safe RET, no microcode",
	"Vulnerable: Microcode, no safe RET",
	"Mitigation: Safe RET",
	"Mitigation: IBPB",
	"Mitigation: IBPB on VMEXIT only",
	"Mitigation: Reduced Speculation",
};
extern const char* const gds_strings[] = {
	"Vulnerable",
	"Vulnerable: No microcode",
	"Mitigation: AVX disabled, no microcode",
	"Mitigation: Microcode",
	"Mitigation: Microcode (locked)",
	"Unknown: Dependent on hypervisor status",
};
extern const char* const its_strings[] = {
	"Vulnerable",
	"Mitigation: Vulnerable, KVM: Not affected",
	"Mitigation: Aligned branch/return thunks",
	"Mitigation: Retpolines, Stuffing RSB",
};
extern const char* const tsa_strings[] = {
	"Vulnerable",
	"Vulnerable: Clear CPU buffers attempted, no microcode",
	"Mitigation: Clear CPU buffers: user/kernel boundary",
	"Mitigation: Clear CPU buffers: VM",
	"Mitigation: Clear CPU buffers",
};
extern const char* const vmscape_strings[] = {
	"Vulnerable",
	nullptr,
	"Mitigation: IBPB before exit to userspace",
	"Mitigation: IBPB on VMEXIT",
};

const char* mitigation_spectre_v1_text();
const char* mitigation_spectre_v2_text();

// Whether SMT is active, and whether unprivileged BPF is allowed, for the
// texts; set by the boot code from the running system.
bool vuln_smt_active;
bool vuln_unpriv_bpf_allowed;
bool vuln_xen_pv;

namespace {

constexpr size_t PAGE = 4096;

const char* smt_state() { return vuln_smt_active ? "vulnerable" : "disabled"; }
bool hypervisor() { return boot_cpu_has(X86_FEATURE_HYPERVISOR); }
bool amd_like() { return boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON; }

ssize_t line(char* buf, const char* text) { return scnprintf(buf, PAGE, "%s\n", text); }

// "%s; SMT %s" under the usual host/guest rules.
ssize_t with_smt(char* buf, const char* text)
{
	if (hypervisor())
		return scnprintf(buf, PAGE, "%s; SMT Host state unknown\n", text);
	return scnprintf(buf, PAGE, "%s; SMT %s\n", text, smt_state());
}

enum : u32 { V2_NONE, V2_RETPOLINE, V2_LFENCE, V2_EIBRS, V2_EIBRS_RETPOLINE, V2_EIBRS_LFENCE, V2_IBRS };

const char* ibpb_part()
{
	if (!boot_cpu_has(X86_FEATURE_IBPB))
		return "";
	if (mit.ibpb_always_switch)
		return "; IBPB: always-on";
	if (mit.ibpb_cond_switch)
		return "; IBPB: conditional";
	return "; IBPB: disabled";
}

const char* stibp_part()
{
	const bool eibrs = mit.spectre_v2 == V2_EIBRS || mit.spectre_v2 == V2_EIBRS_RETPOLINE ||
			   mit.spectre_v2 == V2_EIBRS_LFENCE;
	if (eibrs && !boot_cpu_has(X86_FEATURE_AUTOIBRS))
		return "";
	switch (mit.v2_user_stibp) {
	case 0: return "; STIBP: disabled";
	case 1: return "; STIBP: forced";
	case 2: return "; STIBP: always-on";
	default: return mit.cond_stibp_switch ? "; STIBP: conditional" : "";
	}
}

const char* pbrsb_part()
{
	if (!boot_cpu_has(X86_BUG_EIBRS_PBRSB))
		return "; PBRSB-eIBRS: Not affected";
	if (boot_cpu_has(X86_FEATURE_RSB_VMEXIT) || boot_cpu_has(X86_FEATURE_RSB_VMEXIT_LITE))
		return "; PBRSB-eIBRS: SW sequence";
	return "; PBRSB-eIBRS: Vulnerable";
}

const char* bhi_part()
{
	if (!boot_cpu_has(X86_BUG_BHI))
		return "; BHI: Not affected";
	if (boot_cpu_has(X86_FEATURE_CLEAR_BHB_HW))
		return "; BHI: BHI_DIS_S";
	if (boot_cpu_has(X86_FEATURE_CLEAR_BHB_LOOP))
		return "; BHI: SW loop, KVM: SW loop";
	if (boot_cpu_has(X86_FEATURE_RETPOLINE) && !boot_cpu_has(X86_FEATURE_RETPOLINE_LFENCE) && mit.rrsba_disabled)
		return "; BHI: Retpoline";
	if (boot_cpu_has(X86_FEATURE_CLEAR_BHB_VMEXIT))
		return "; BHI: Vulnerable, KVM: SW loop";
	return "; BHI: Vulnerable";
}

ssize_t spectre_v2_show(char* buf)
{
	if (mit.spectre_v2 == V2_EIBRS && vuln_unpriv_bpf_allowed)
		return line(buf, "Vulnerable: eIBRS with unprivileged eBPF");
	if (mit.spectre_v2 == V2_EIBRS_LFENCE && vuln_smt_active && vuln_unpriv_bpf_allowed)
		return line(buf, "Vulnerable: eIBRS+LFENCE with unprivileged eBPF and SMT");
	return scnprintf(buf, PAGE, "%s%s%s%s%s%s%s%s\n", mitigation_spectre_v2_text(), ibpb_part(),
			 boot_cpu_has(X86_FEATURE_USE_IBRS_FW) ? "; IBRS_FW" : "", stibp_part(),
			 boot_cpu_has(X86_FEATURE_RSB_CTXSW) ? "; RSB filling" : "", pbrsb_part(), bhi_part(),
			 mit.retpoline_bad_module ? " - vulnerable module loaded" : "");
}

ssize_t mds_show(char* buf)
{
	const char* text = mds_strings[mit.mds];
	if (hypervisor())
		return scnprintf(buf, PAGE, "%s; SMT Host state unknown\n", text);
	if (boot_cpu_has(X86_BUG_MSBDS_ONLY))
		return scnprintf(buf, PAGE, "%s; SMT %s\n", text,
				 mit.mds == 0 ? "vulnerable" : vuln_smt_active ? "mitigated" : "disabled");
	return scnprintf(buf, PAGE, "%s; SMT %s\n", text, smt_state());
}

ssize_t taa_show(char* buf)
{
	if (mit.taa == 3 || mit.taa == 0)
		return line(buf, taa_strings[mit.taa]);
	return with_smt(buf, taa_strings[mit.taa]);
}

ssize_t mmio_show(char* buf)
{
	if (boot_cpu_has(X86_BUG_MMIO_UNKNOWN))
		return line(buf, "Unknown: No mitigations");
	if (mit.mmio == 0)
		return line(buf, "Vulnerable");
	return with_smt(buf, mmio_strings[mit.mmio]);
}

ssize_t retbleed_show(char* buf)
{
	if (mit.retbleed == 1 || mit.retbleed == 2) {
		if (!amd_like())
			return line(buf, "Vulnerable: untrained return thunk / IBPB on non-AMD based uarch");
		const char* smt = !vuln_smt_active			       ? "disabled"
				  : mit.v2_user_stibp == 1 || mit.v2_user_stibp == 2 ? "enabled with STIBP protection"
										     : "vulnerable";
		return scnprintf(buf, PAGE, "%s; SMT %s\n", retbleed_strings[mit.retbleed], smt);
	}
	return line(buf, retbleed_strings[mit.retbleed]);
}

struct vuln_file {
	const char* name;
	unsigned int bug;
	ssize_t (*show)(char* buf);
};

const vuln_file vuln_files[] = {
	{"meltdown", X86_BUG_CPU_MELTDOWN,
	 [](char* buf) {
		 if (boot_cpu_has(feature(7, 11)))
			 return line(buf, "Mitigation: PTI");
		 if (vuln_xen_pv)
			 return line(buf, "Unknown (XEN PV detected, hypervisor mitigation required)");
		 return line(buf, "Vulnerable");
	 }},
	{"spectre_v1", X86_BUG_SPECTRE_V1, [](char* buf) { return line(buf, mitigation_spectre_v1_text()); }},
	{"spectre_v2", X86_BUG_SPECTRE_V2, spectre_v2_show},
	{"spec_store_bypass", X86_BUG_SPEC_STORE_BYPASS, [](char* buf) { return line(buf, ssb_strings[mit.ssb]); }},
	{"l1tf", X86_BUG_L1TF,
	 [](char* buf) {
		 return line(buf, boot_cpu_has(X86_FEATURE_L1TF_PTEINV) ? "Mitigation: PTE Inversion" : "Vulnerable");
	 }},
	{"mds", X86_BUG_MDS, mds_show},
	{"tsx_async_abort", X86_BUG_TAA, taa_show},
	{"itlb_multihit", X86_BUG_ITLB_MULTIHIT, [](char* buf) { return line(buf, "Processor vulnerable"); }},
	{"srbds", X86_BUG_SRBDS, [](char* buf) { return line(buf, srbds_strings[mit.srbds]); }},
	{"mmio_stale_data", X86_BUG_MMIO_STALE_DATA, mmio_show},
	{"retbleed", X86_BUG_RETBLEED, retbleed_show},
	{"spec_rstack_overflow", X86_BUG_SRSO,
	 [](char* buf) {
		 if (boot_cpu_has(X86_FEATURE_SRSO_NO))
			 return line(buf, "Mitigation: SMT disabled");
		 return line(buf, srso_strings[mit.srso]);
	 }},
	{"gather_data_sampling", X86_BUG_GDS, [](char* buf) { return line(buf, gds_strings[mit.gds]); }},
	{"reg_file_data_sampling", X86_BUG_RFDS, [](char* buf) { return line(buf, rfds_strings[mit.rfds]); }},
	{"indirect_target_selection", X86_BUG_ITS, [](char* buf) { return line(buf, its_strings[mit.its]); }},
	{"tsa", X86_BUG_TSA, [](char* buf) { return line(buf, tsa_strings[mit.tsa]); }},
	{"vmscape", X86_BUG_VMSCAPE,
	 [](char* buf) { return line(buf, vmscape_strings[mit.vmscape] ? vmscape_strings[mit.vmscape] : ""); }},
};

} // namespace

ssize_t cpu_show_vulnerability(const char* name, char* buf)
{
	for (const vuln_file& f : vuln_files) {
		if (strcmp(name, f.name))
			continue;
		unsigned int bit = f.bug;
		if (bit == X86_BUG_MMIO_STALE_DATA && boot_cpu_has(X86_BUG_MMIO_UNKNOWN))
			bit = X86_BUG_MMIO_UNKNOWN;
		if (!boot_cpu_has(bit))
			return line(buf, "Not affected");
		return f.show(buf);
	}
	return -ENOENT;
}

} // namespace tarvo
