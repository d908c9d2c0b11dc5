// The mitigations in the image: their boot parameters registered with the
// parameter table, and the selection run with what the booted system knows.
#include <asm/cpu_bugs.h>
#include <asm/e820.h>
#include <asm/topology_reg.h>
#include <tarvo/init.h>
#include <tarvo/printk.h>

namespace tarvo {

extern bool vuln_smt_active;
extern bool vuln_unpriv_bpf_allowed;

namespace {

#define MITIGATION_PARAM(name, fn)                                   \
	int fn(char* value) { return mitigation_param(name, value); } \
	early_param(name, fn)

MITIGATION_PARAM("nospectre_v1", param_nospectre_v1);
MITIGATION_PARAM("retbleed", param_retbleed);
MITIGATION_PARAM("l1tf", param_l1tf);
MITIGATION_PARAM("mds", param_mds);
MITIGATION_PARAM("tsx_async_abort", param_taa);
MITIGATION_PARAM("mmio_stale_data", param_mmio);
MITIGATION_PARAM("reg_file_data_sampling", param_rfds);
MITIGATION_PARAM("srbds", param_srbds);
MITIGATION_PARAM("l1d_flush", param_l1d_flush);
MITIGATION_PARAM("gather_data_sampling", param_gds);
MITIGATION_PARAM("spectre_bhi", param_spectre_bhi);
MITIGATION_PARAM("tsa", param_tsa);
MITIGATION_PARAM("spec_rstack_overflow", param_srso);
MITIGATION_PARAM("vmscape", param_vmscape);
MITIGATION_PARAM("indirect_target_selection", param_its);

int param_mitigations(char* value) { return mitigations_param(value); }
early_param("mitigations", param_mitigations);

} // namespace

void cpu_mitigations_boot()
{
	const bool smt = x86_topo_system.dom_size[TOPO_SMT_DOMAIN] > 1;
	mitigation_env env{};
	env.mitigations_off = cpu_mitigations_off();
	env.auto_nosmt = cpu_mitigations_auto_nosmt();
	env.smt_possible = smt;
	env.smt_active = smt;
	// Unprivileged BPF does not exist here.
	env.unpriv_bpf_allowed = false;
	env.xen_pv = false;
	env.smt_forced_off = false;
	env.ram_end = static_cast<u64>(e820__end_of_ram_pfn()) << 12;
	env.cmdline = saved_command_line ? saved_command_line : boot_command_line;
	cpu_select_mitigations(&env);
	vuln_smt_active = env.smt_active;
	vuln_unpriv_bpf_allowed = env.unpriv_bpf_allowed;
	// Switching SMT off needs CPU hot-plug's SMT control, which does not
	// exist yet: the request is only reported.
	if (mit.smt_off)
		pr_warn("CPU: SMT should be off for the chosen mitigations; SMT control is not available\n");
}

} // namespace tarvo
