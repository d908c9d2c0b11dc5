// The choice, once on the boot CPU before the text is patched, of how each
// speculative-execution bug the processor has is mitigated: the modes, the
// features forced for the entry and switch code, the speculation-control
// register's base value, and whether SMT must go.
#include <asm/cpu_bugs.h>
#include <asm/cpu_probe.h>
#include <tarvo/boot_cmdline.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

mitigation_state mit;
u64 x86_spec_ctrl_base;
u64 x86_pred_cmd = 1;
// What the per-task switch code reads.
u32 store_bypass_mode, stibp_user_mode, ibpb_user_mode;
bool l1d_flush_switch, cond_stibp_switch;

namespace {

constexpr u32 MSR_SPEC_CTRL = 0x48;
constexpr u32 MSR_MCU_OPT_CTRL = 0x123;
constexpr u32 MSR_EFER_REG = 0xc0000080;
constexpr u32 MSR_AMD64_LS_CFG = 0xc0011020;
constexpr u32 MSR_AMD64_VIRT_SPEC_CTRL = 0xc001011f;
constexpr u64 SPEC_CTRL_IBRS = 0x1, SPEC_CTRL_STIBP = 0x2, SPEC_CTRL_SSBD = 0x4, SPEC_CTRL_RRSBA_DIS_S = 0x40,
	      SPEC_CTRL_BHI_DIS_S = 0x400;
constexpr u64 SPEC_CTRL_MITIGATIONS = SPEC_CTRL_IBRS | SPEC_CTRL_STIBP | SPEC_CTRL_SSBD | SPEC_CTRL_RRSBA_DIS_S |
				      SPEC_CTRL_BHI_DIS_S;
constexpr u64 EFER_AUTOIBRS = 1ULL << 21;
constexpr u64 RNGDS_MITG_DIS = 0x1, GDS_MITG_DIS = 0x10, GDS_MITG_LOCKED = 0x20;
constexpr u64 PRED_CMD_SBPB = 0x80;

enum : u32 { V2_NONE, V2_RETPOLINE, V2_LFENCE, V2_EIBRS, V2_EIBRS_RETPOLINE, V2_EIBRS_LFENCE, V2_IBRS };
enum : u32 { V2_CMD_NONE, V2_CMD_AUTO, V2_CMD_FORCE, V2_CMD_RETPOLINE, V2_CMD_RETPOLINE_GENERIC,
	     V2_CMD_RETPOLINE_LFENCE, V2_CMD_EIBRS, V2_CMD_EIBRS_RETPOLINE, V2_CMD_EIBRS_LFENCE, V2_CMD_IBRS };
enum : u32 { USER_NONE, USER_STRICT, USER_STRICT_PREFERRED, USER_PRCTL, USER_SECCOMP };
enum : u32 { RETBLEED_CMD_OFF, RETBLEED_CMD_AUTO, RETBLEED_CMD_UNRET, RETBLEED_CMD_IBPB, RETBLEED_CMD_STUFF };
enum : u32 { RETBLEED_NONE, RETBLEED_UNRET, RETBLEED_IBPB, RETBLEED_IBRS, RETBLEED_EIBRS, RETBLEED_STUFF };
enum : u32 { SRSO_CMD_OFF, SRSO_CMD_MICROCODE, SRSO_CMD_SAFE_RET, SRSO_CMD_IBPB, SRSO_CMD_IBPB_ON_VMEXIT };
enum : u32 { SRSO_NONE, SRSO_UCODE_NEEDED, SRSO_SAFE_RET_UCODE_NEEDED, SRSO_MICROCODE, SRSO_SAFE_RET, SRSO_IBPB,
	     SRSO_IBPB_ON_VMEXIT, SRSO_BP_SPEC_REDUCE };

const mitigation_env* env;

bool has(unsigned int bit) { return boot_cpu_has(bit); }
bool is_amd_like() { return boot_cpu_data.vendor == X86_VENDOR_AMD || boot_cpu_data.vendor == X86_VENDOR_HYGON; }
bool off() { return env->mitigations_off; }
bool hypervisor() { return has(X86_FEATURE_HYPERVISOR); }
void force(unsigned int bit) { setup_force_cpu_cap(bit); }
void clear(unsigned int bit) { setup_cpu_feature_clear(bit); }
void smt_off(bool forced) { mit.smt_off = forced ? 2 : (mit.smt_off ? mit.smt_off : 1); }

void spec_ctrl_write(u64 value) { (void)cpu_probe->write_msr_safe(MSR_SPEC_CTRL, value); }

u64 msr_read(u32 msr)
{
	u64 v = 0;
	if (cpu_probe->read_msr_safe(msr, &v))
		v = 0;
	return v;
}

// A value read from the command line during the selection (up to 19
// characters); false when the option is absent.
bool cmdline_value(const char* option, char (&buf)[20])
{
	return env->cmdline && boot_cmdline_get_option(env->cmdline, option, buf, sizeof(buf)) >= 0;
}

bool cmdline_has(const char* word) { return env->cmdline && boot_cmdline_has_word(env->cmdline, word); }

const char* const spectre_v1_strings[] = {
	"Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers",
	"Mitigation: usercopy/swapgs barriers and __user pointer sanitization",
};

const char* const spectre_v2_strings[] = {
	"Vulnerable",
	"Mitigation: Retpolines",
	"Vulnerable: LFENCE",
	"Mitigation: Enhanced / Automatic IBRS",
	"Mitigation: Enhanced / Automatic IBRS + Retpolines",
	"Mitigation: Enhanced / Automatic IBRS + LFENCE",
	"Mitigation: IBRS",
};

const char* const spectre_v2_user_strings[] = {
	"User space: Vulnerable",
	"User space: Mitigation: STIBP protection",
	"User space: Mitigation: STIBP always-on protection",
	"User space: Mitigation: STIBP via prctl",
	"User space: Mitigation: STIBP via seccomp and prctl",
};

} // namespace

// Shared with the files.
extern const char* const ssb_strings[];
extern const char* const retbleed_strings[];
extern const char* const mds_strings[];
extern const char* const taa_strings[];
extern const char* const mmio_strings[];
extern const char* const rfds_strings[];
extern const char* const srbds_strings[];
extern const char* const srso_strings[];
extern const char* const gds_strings[];
extern const char* const its_strings[];
extern const char* const tsa_strings[];
extern const char* const vmscape_strings[];
const char* mitigation_spectre_v1_text() { return spectre_v1_strings[mit.spectre_v1]; }
const char* mitigation_spectre_v2_text() { return spectre_v2_strings[mit.spectre_v2]; }

namespace {

// --- Spectre v1 -----------------------------------------------------------------------------

void select_spectre_v1()
{
	if (!has(X86_BUG_SPECTRE_V1) || off()) {
		mit.spectre_v1 = 0;
		return;
	}
	if (mit.spectre_v1 == 1 && (has(X86_FEATURE_FSGSBASE) || !has(X86_FEATURE_SMAP) || has(X86_BUG_CPU_MELTDOWN))) {
		if (has(X86_BUG_SWAPGS) && !has(X86_FEATURE_PTI))
			force(X86_FEATURE_FENCE_SWAPGS_USER);
		force(X86_FEATURE_FENCE_SWAPGS_KERNEL);
	}
	pr_info("Spectre V1 : %s\n", spectre_v1_strings[mit.spectre_v1]);
}

// --- Spectre v2 -----------------------------------------------------------------------------

struct v2_option {
	const char* option;
	u32 cmd;
	bool secure;
};

const v2_option v2_options[] = {
	{"off", V2_CMD_NONE, false},
	{"on", V2_CMD_FORCE, true},
	{"retpoline", V2_CMD_RETPOLINE, false},
	{"retpoline,amd", V2_CMD_RETPOLINE_LFENCE, false},
	{"retpoline,lfence", V2_CMD_RETPOLINE_LFENCE, false},
	{"retpoline,generic", V2_CMD_RETPOLINE_GENERIC, false},
	{"eibrs", V2_CMD_EIBRS, false},
	{"eibrs,lfence", V2_CMD_EIBRS_LFENCE, false},
	{"eibrs,retpoline", V2_CMD_EIBRS_RETPOLINE, false},
	{"auto", V2_CMD_AUTO, false},
	{"ibrs", V2_CMD_IBRS, false},
};

bool v2_is_eibrs(u32 mode) { return mode == V2_EIBRS || mode == V2_EIBRS_RETPOLINE || mode == V2_EIBRS_LFENCE; }
bool v2_is_ibrs_mode(u32 mode) { return v2_is_eibrs(mode) || mode == V2_IBRS; }

u32 v2_parse_cmdline()
{
	char arg[20];
	if (cmdline_has("nospectre_v2") || off())
		return V2_CMD_NONE;
	if (!cmdline_value("spectre_v2", arg))
		return V2_CMD_AUTO;
	const v2_option* chosen = nullptr;
	for (const v2_option& o : v2_options)
		if (!strcmp(arg, o.option))
			chosen = &o;
	if (!chosen) {
		pr_err("Spectre V2 : unknown option (%s). Switching to default mode\n", arg);
		return V2_CMD_AUTO;
	}
	const u32 cmd = chosen->cmd;
	if ((cmd == V2_CMD_EIBRS || cmd == V2_CMD_EIBRS_LFENCE || cmd == V2_CMD_EIBRS_RETPOLINE) &&
	    !has(X86_FEATURE_IBRS_ENHANCED)) {
		pr_err("Spectre V2 : %s selected but CPU doesn't have Enhanced or Automatic IBRS. Switching to AUTO select\n",
		       chosen->option);
		return V2_CMD_AUTO;
	}
	if ((cmd == V2_CMD_RETPOLINE_LFENCE || cmd == V2_CMD_EIBRS_LFENCE) && !has(X86_FEATURE_LFENCE_RDTSC)) {
		pr_err("Spectre V2 : %s selected, but CPU doesn't have a serializing LFENCE. Switching to AUTO select\n",
		       chosen->option);
		return V2_CMD_AUTO;
	}
	if (cmd == V2_CMD_IBRS) {
		if (boot_cpu_data.vendor != X86_VENDOR_INTEL) {
			pr_err("Spectre V2 : %s selected but not Intel CPU. Switching to AUTO select\n", chosen->option);
			return V2_CMD_AUTO;
		}
		if (!has(X86_FEATURE_IBRS)) {
			pr_err("Spectre V2 : %s selected but CPU doesn't have IBRS. Switching to AUTO select\n",
			       chosen->option);
			return V2_CMD_AUTO;
		}
		if (env->xen_pv) {
			pr_err("Spectre V2 : %s selected but running as XenPV guest. Switching to AUTO select\n",
			       chosen->option);
			return V2_CMD_AUTO;
		}
	}
	if (chosen->secure != has(X86_BUG_SPECTRE_V2))
		pr_info("Spectre V2 : %s selected on command line.\n", chosen->option);
	return cmd;
}

void disable_kernel_rrsba()
{
	if (mit.rrsba_disabled)
		return;
	if (!(cpu_read_arch_capabilities() & ARCH_CAP_RRSBA)) {
		mit.rrsba_disabled = true;
		return;
	}
	if (!has(X86_FEATURE_RRSBA_CTRL))
		return;
	x86_spec_ctrl_base |= SPEC_CTRL_RRSBA_DIS_S;
	spec_ctrl_write(x86_spec_ctrl_base);
	mit.rrsba_disabled = true;
}

void select_bhi(u32 mode)
{
	if (!has(X86_BUG_BHI) || mit.bhi == 0)
		return;
	if (mode == V2_RETPOLINE || mode == V2_EIBRS_RETPOLINE) {
		disable_kernel_rrsba();
		if (mit.rrsba_disabled)
			return;
	}
	if (has(X86_FEATURE_BHI_CTRL)) {
		x86_spec_ctrl_base |= SPEC_CTRL_BHI_DIS_S;
		spec_ctrl_write(x86_spec_ctrl_base);
		force(X86_FEATURE_CLEAR_BHB_HW);
		return;
	}
	if (mit.bhi == 2) {
		pr_info("Spectre V2 : Spectre BHI mitigation: SW BHB clearing on VM exit only\n");
		force(X86_FEATURE_CLEAR_BHB_VMEXIT);
		return;
	}
	pr_info("Spectre V2 : Spectre BHI mitigation: SW BHB clearing on syscall and VM exit\n");
	force(X86_FEATURE_CLEAR_BHB_LOOP);
	force(X86_FEATURE_CLEAR_BHB_VMEXIT);
}

u32 v2_mode_for(u32 cmd)
{
	switch (cmd) {
	case V2_CMD_AUTO:
	case V2_CMD_FORCE:
		if (has(X86_FEATURE_IBRS_ENHANCED))
			return V2_EIBRS;
		if (has(X86_BUG_RETBLEED) && mit.cmd_retbleed != RETBLEED_CMD_OFF &&
		    mit.cmd_retbleed != RETBLEED_CMD_STUFF && has(X86_FEATURE_IBRS) &&
		    boot_cpu_data.vendor == X86_VENDOR_INTEL)
			return V2_IBRS;
		return V2_RETPOLINE;
	case V2_CMD_RETPOLINE_LFENCE:
		pr_err("Spectre V2 : WARNING: LFENCE mitigation is not recommended for this CPU, data leaks possible!\n");
		return V2_LFENCE;
	case V2_CMD_EIBRS: return V2_EIBRS;
	case V2_CMD_EIBRS_RETPOLINE: return V2_EIBRS_RETPOLINE;
	case V2_CMD_EIBRS_LFENCE: return V2_EIBRS_LFENCE;
	case V2_CMD_IBRS: return V2_IBRS;
	default: return V2_RETPOLINE;
	}
}

void select_spectre_v2()
{
	const u32 cmd = v2_parse_cmdline();
	if (cmd == V2_CMD_NONE || (!has(X86_BUG_SPECTRE_V2) && cmd == V2_CMD_AUTO)) {
		mit.cmd_spectre_v2 = V2_CMD_NONE;
		return;
	}
	const u32 mode = v2_mode_for(cmd);
	if (mode == V2_EIBRS && env->unpriv_bpf_allowed)
		pr_err("Spectre V2 : WARNING: Unprivileged eBPF is enabled with eIBRS on, data leaks possible via "
		       "Spectre v2 BHB attacks!\n");
	if (v2_is_ibrs_mode(mode)) {
		if (has(X86_FEATURE_AUTOIBRS)) {
			(void)cpu_probe->write_msr_safe(MSR_EFER_REG, msr_read(MSR_EFER_REG) | EFER_AUTOIBRS);
		} else {
			x86_spec_ctrl_base |= SPEC_CTRL_IBRS;
			spec_ctrl_write(x86_spec_ctrl_base);
		}
	}
	switch (mode) {
	case V2_IBRS:
		force(X86_FEATURE_KERNEL_IBRS);
		if (has(X86_FEATURE_IBRS_ENHANCED))
			pr_warn("Spectre V2 : WARNING: IBRS mitigation selected on Enhanced IBRS CPU, this may cause "
				"unnecessary performance loss\n");
		break;
	case V2_LFENCE:
	case V2_EIBRS_LFENCE:
		force(X86_FEATURE_RETPOLINE_LFENCE);
		force(X86_FEATURE_RETPOLINE);
		break;
	case V2_RETPOLINE:
	case V2_EIBRS_RETPOLINE:
		force(X86_FEATURE_RETPOLINE);
		break;
	default: break;
	}
	if (mode == V2_RETPOLINE || mode == V2_EIBRS_RETPOLINE || mode == V2_EIBRS_LFENCE)
		disable_kernel_rrsba();
	select_bhi(mode);
	mit.spectre_v2 = mode;
	pr_info("Spectre V2 : %s\n", spectre_v2_strings[mode]);

	if (mode == V2_RETPOLINE || mode == V2_LFENCE || mode == V2_IBRS) {
		pr_info("Spectre V2 : Spectre v2 / SpectreRSB: Filling RSB on context switch and VMEXIT\n");
		force(X86_FEATURE_RSB_CTXSW);
		force(X86_FEATURE_RSB_VMEXIT);
	} else if (v2_is_eibrs(mode) && has(X86_BUG_EIBRS_PBRSB)) {
		pr_info("Spectre V2 : Spectre v2 / PBRSB-eIBRS: Retire a single CALL on VMEXIT\n");
		force(X86_FEATURE_RSB_VMEXIT_LITE);
	}

	if (has(X86_BUG_RETBLEED) && has(X86_FEATURE_IBPB) && is_amd_like()) {
		if (mit.cmd_retbleed != RETBLEED_CMD_IBPB) {
			force(X86_FEATURE_USE_IBPB_FW);
			pr_info("Spectre V2 : Enabling Speculation Barrier for firmware calls\n");
		}
	} else if (has(X86_FEATURE_IBRS) && !v2_is_ibrs_mode(mode)) {
		force(X86_FEATURE_USE_IBRS_FW);
		pr_info("Spectre V2 : Enabling Restricted Speculation for firmware calls\n");
	}

	const bool plain_retpolines = has(X86_FEATURE_RETPOLINE) && !has(X86_FEATURE_RETPOLINE_LFENCE);
	if (!plain_retpolines && has(X86_FEATURE_IBPB)) {
		mit.bpf_ibpb = true;
		pr_info("Spectre V2 : Enabling IBPB for BPF\n");
	}
	mit.cmd_spectre_v2 = cmd;
}

// --- Retbleed ---------------------------------------------------------------------------------

void select_retbleed()
{
	if (!has(X86_BUG_RETBLEED) || off() || mit.cmd_retbleed == RETBLEED_CMD_OFF)
		return;
	u32 cmd = mit.cmd_retbleed;
	u32 mode = RETBLEED_NONE;
	if (cmd == RETBLEED_CMD_UNRET) {
		pr_err("RETBleed: WARNING: kernel not compiled with MITIGATION_UNRET_ENTRY.\n");
		cmd = RETBLEED_CMD_AUTO;
	} else if (cmd == RETBLEED_CMD_IBPB) {
		if (!has(X86_FEATURE_IBPB)) {
			pr_err("RETBleed: WARNING: CPU does not support IBPB.\n");
			cmd = RETBLEED_CMD_AUTO;
		} else {
			mode = RETBLEED_IBPB;
		}
	} else if (cmd == RETBLEED_CMD_STUFF) {
		pr_err("RETBleed: WARNING: kernel not compiled with MITIGATION_CALL_DEPTH_TRACKING.\n");
		cmd = RETBLEED_CMD_AUTO;
	}
	if (cmd == RETBLEED_CMD_AUTO && is_amd_like() && has(X86_FEATURE_IBPB))
		mode = RETBLEED_IBPB;
	if (mode == RETBLEED_IBPB) {
		force(X86_FEATURE_ENTRY_IBPB);
		force(X86_FEATURE_IBPB_ON_VMEXIT);
		clear(X86_FEATURE_UNRET);
		clear(X86_FEATURE_RETHUNK);
		clear(X86_FEATURE_RSB_VMEXIT);
		if (!has(X86_FEATURE_STIBP) && (mit.nosmt_retbleed || env->auto_nosmt))
			smt_off(false);
	}
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL && mode != RETBLEED_STUFF) {
		if (v2_is_eibrs(mit.spectre_v2)) {
			mode = RETBLEED_EIBRS;
		} else if (mit.spectre_v2 == V2_IBRS) {
			mode = RETBLEED_IBRS;
		} else {
			pr_err("RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable to RETBleed attacks, data "
			       "leaks possible!\n");
			mode = RETBLEED_NONE;
		}
	}
	mit.retbleed = mode;
	pr_info("RETBleed: %s\n", retbleed_strings[mode]);
}

// --- Spectre v2 user space --------------------------------------------------------------------

struct user_option {
	const char* option;
	u32 cmd;
	bool secure;
};
enum : u32 { UCMD_NONE, UCMD_AUTO, UCMD_FORCE, UCMD_PRCTL, UCMD_PRCTL_IBPB, UCMD_SECCOMP, UCMD_SECCOMP_IBPB };
const user_option user_options[] = {
	{"auto", UCMD_AUTO, false},	{"off", UCMD_NONE, false},	   {"on", UCMD_FORCE, true},
	{"prctl", UCMD_PRCTL, false},	{"prctl,ibpb", UCMD_PRCTL_IBPB, false}, {"seccomp", UCMD_SECCOMP, false},
	{"seccomp,ibpb", UCMD_SECCOMP_IBPB, false},
};

u32 user_parse_cmdline()
{
	if (mit.cmd_spectre_v2 == V2_CMD_NONE)
		return UCMD_NONE;
	if (mit.cmd_spectre_v2 == V2_CMD_FORCE)
		return UCMD_FORCE;
	char arg[20];
	if (!cmdline_value("spectre_v2_user", arg))
		return UCMD_AUTO;
	for (const user_option& o : user_options) {
		if (strcmp(arg, o.option))
			continue;
		if (o.secure != has(X86_BUG_SPECTRE_V2))
			pr_info("Spectre V2 : spectre_v2_user=%s forced on command line.\n", arg);
		return o.cmd;
	}
	pr_err("Spectre V2 : Unknown user space protection option (%s). Switching to default\n", arg);
	return UCMD_AUTO;
}

void select_spectre_v2_user()
{
	if (!has(X86_FEATURE_IBPB) && !has(X86_FEATURE_STIBP))
		return;
	const bool smt_possible = env->smt_possible && !env->smt_forced_off;
	const u32 cmd = user_parse_cmdline();
	if (cmd == UCMD_NONE) {
		pr_info("Spectre V2 : %s\n", spectre_v2_user_strings[USER_NONE]);
		return;
	}
	u32 mode = cmd == UCMD_FORCE ? USER_STRICT : USER_PRCTL;
	if (has(X86_FEATURE_IBPB)) {
		force(X86_FEATURE_USE_IBPB);
		mit.v2_user_ibpb = mode;
		if (cmd == UCMD_FORCE || cmd == UCMD_PRCTL_IBPB || cmd == UCMD_SECCOMP_IBPB) {
			mit.ibpb_always_switch = true;
			mit.v2_user_ibpb = USER_STRICT;
		} else {
			mit.ibpb_cond_switch = true;
		}
		pr_info("Spectre V2 : mitigation: Enabling %s Indirect Branch Prediction Barrier\n",
			mit.ibpb_always_switch ? "always-on" : "conditional");
	}
	if (!has(X86_FEATURE_STIBP) || !smt_possible || (v2_is_eibrs(mit.spectre_v2) && !has(X86_FEATURE_AUTOIBRS)))
		return;
	if (mode != USER_STRICT && has(X86_FEATURE_STIBP_ALWAYS_ON))
		mode = USER_STRICT_PREFERRED;
	if (mit.retbleed == RETBLEED_UNRET || mit.retbleed == RETBLEED_IBPB) {
		if (mode != USER_STRICT && mode != USER_STRICT_PREFERRED)
			pr_info("Spectre V2 : Selecting STIBP always-on mode to complement retbleed mitigation\n");
		mode = USER_STRICT_PREFERRED;
	}
	mit.v2_user_stibp = mode;
	if (mode == USER_PRCTL || mode == USER_SECCOMP)
		mit.cond_stibp_switch = true;
	pr_info("Spectre V2 : %s\n", spectre_v2_user_strings[mode]);
}

// --- Speculative store bypass -----------------------------------------------------------------

enum : u32 { SSB_NONE, SSB_DISABLE, SSB_PRCTL, SSB_SECCOMP };

void select_ssb()
{
	if (!has(X86_FEATURE_SSBD)) {
		mit.ssb = SSB_NONE;
		return;
	}
	enum { CMD_NONE, CMD_AUTO, CMD_ON, CMD_PRCTL, CMD_SECCOMP } cmd = CMD_AUTO;
	char arg[20];
	if (cmdline_has("nospec_store_bypass_disable") || off()) {
		cmd = CMD_NONE;
	} else if (cmdline_value("spec_store_bypass_disable", arg)) {
		if (!strcmp(arg, "auto"))
			cmd = CMD_AUTO;
		else if (!strcmp(arg, "on"))
			cmd = CMD_ON;
		else if (!strcmp(arg, "off"))
			cmd = CMD_NONE;
		else if (!strcmp(arg, "prctl"))
			cmd = CMD_PRCTL;
		else if (!strcmp(arg, "seccomp"))
			cmd = CMD_SECCOMP;
		else
			pr_err("Speculative Store Bypass: unknown option (%s). Switching to default mode\n", arg);
	}
	if (!has(X86_BUG_SPEC_STORE_BYPASS) && (cmd == CMD_NONE || cmd == CMD_AUTO)) {
		mit.ssb = SSB_NONE;
		return;
	}
	mit.ssb = cmd == CMD_NONE ? SSB_NONE : cmd == CMD_ON ? SSB_DISABLE : SSB_PRCTL;
	if (mit.ssb == SSB_DISABLE) {
		force(X86_FEATURE_SPEC_STORE_BYPASS_DISABLE);
		if (!has(X86_FEATURE_SPEC_CTRL_SSBD) && !has(X86_FEATURE_AMD_SSBD) && has(X86_FEATURE_VIRT_SSBD)) {
			(void)cpu_probe->write_msr_safe(MSR_AMD64_VIRT_SPEC_CTRL, SPEC_CTRL_SSBD);
		} else if (!has(X86_FEATURE_SPEC_CTRL_SSBD) && !has(X86_FEATURE_AMD_SSBD) &&
			   has(X86_FEATURE_LS_CFG_SSBD)) {
			(void)cpu_probe->write_msr_safe(MSR_AMD64_LS_CFG, msr_read(MSR_AMD64_LS_CFG) | 0x400);
		} else {
			x86_spec_ctrl_base |= SPEC_CTRL_SSBD;
			spec_ctrl_write(x86_spec_ctrl_base);
		}
	}
	if (has(X86_BUG_SPEC_STORE_BYPASS))
		pr_info("Speculative Store Bypass: %s\n", ssb_strings[mit.ssb]);
}

// --- L1TF -------------------------------------------------------------------------------------

void select_l1tf()
{
	if (!has(X86_BUG_L1TF))
		return;
	if (off())
		mit.l1tf = 0;
	else if (env->auto_nosmt)
		mit.l1tf = 3;
	static const u8 half_pa_models[] = {0x1e, 0x25, 0x2a, 0x3a, 0x3c, 0x3d, 0x45,
					    0x46, 0x47, 0x4e, 0x5e, 0x8e, 0x9e};
	unsigned int bits = boot_cpu_data.phys_bits;
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL && boot_cpu_data.family == 6) {
		for (u8 m : half_pa_models)
			if (boot_cpu_data.model == m && bits < 44)
				bits = 44;
	}
	if (mit.l1tf == 3 || mit.l1tf == 4)
		smt_off(false);
	else if (mit.l1tf == 5)
		smt_off(true);
	if (mit.l1tf == 0)
		return;
	const u64 half = 1ULL << (bits - 1);
	if (env->ram_end > half) {
		pr_warn("L1TF: System has more than MAX_PA/2 memory. L1TF mitigation not effective.\n");
		pr_info("L1TF: You may make it effective by booting the kernel with mem=%llu parameter.\n",
			static_cast<unsigned long long>(half));
		pr_info("L1TF: However, doing so will make a part of your RAM unusable.\n");
		pr_info("L1TF: Reading docs/speculation.md might help you decide.\n");
		return;
	}
	force(X86_FEATURE_L1TF_PTEINV);
}

// --- The buffer-clearing family ---------------------------------------------------------------

bool global_nosmt() { return env->auto_nosmt; }

void select_mds()
{
	if (!has(X86_BUG_MDS) || off()) {
		mit.mds = 0;
		return;
	}
	if (mit.mds == 1) {
		if (!has(X86_FEATURE_MD_CLEAR))
			mit.mds = 2;
		force(X86_FEATURE_CLEAR_CPU_BUF);
		if (!has(X86_BUG_MSBDS_ONLY) && (mit.nosmt_mds || global_nosmt()))
			smt_off(false);
	}
}

void select_taa()
{
	if (!has(X86_BUG_TAA)) {
		mit.taa = 0;
		return;
	}
	if (!has(X86_FEATURE_RTM)) {
		mit.taa = 3;
		return;
	}
	if (off())
		mit.taa = 0;
	if (mit.mds == 0 && mit.taa == 0)
		return;
	const u64 caps = cpu_read_arch_capabilities();
	mit.taa = has(X86_FEATURE_MD_CLEAR) ? 2 : 1;
	if ((caps & ARCH_CAP_MDS_NO) && !(caps & ARCH_CAP_TSX_CTRL_MSR))
		mit.taa = 1;
	force(X86_FEATURE_CLEAR_CPU_BUF);
	if (mit.nosmt_taa || global_nosmt())
		smt_off(false);
}

void select_mmio()
{
	if (!has(X86_BUG_MMIO_STALE_DATA) || has(X86_BUG_MMIO_UNKNOWN) || off()) {
		mit.mmio = 0;
		return;
	}
	if (mit.mmio == 0)
		return;
	if (has(X86_BUG_MDS) || (has(X86_BUG_TAA) && has(X86_FEATURE_RTM)))
		force(X86_FEATURE_CLEAR_CPU_BUF);
	mit.mmio_hypervisor_clear = !has(X86_FEATURE_CLEAR_CPU_BUF);
	const u64 caps = cpu_read_arch_capabilities();
	if (!(caps & ARCH_CAP_FBSDP_NO))
		mit.cpu_buf_idle_clear = true;
	if ((caps & ARCH_CAP_FB_CLEAR) ||
	    (has(X86_FEATURE_MD_CLEAR) && has(X86_FEATURE_FLUSH_L1D) && !(caps & ARCH_CAP_MDS_NO)))
		mit.mmio = 2;
	else
		mit.mmio = 1;
	if (mit.nosmt_mmio || global_nosmt())
		smt_off(false);
}

void select_rfds()
{
	if (!has(X86_BUG_RFDS) || off()) {
		mit.rfds = 0;
		return;
	}
	if (mit.rfds == 0)
		return;
	if (cpu_read_arch_capabilities() & ARCH_CAP_RFDS_CLEAR)
		force(X86_FEATURE_CLEAR_CPU_BUF);
	else
		mit.rfds = 2;
}

void select_buffer_clearing()
{
	select_mds();
	select_taa();
	select_mmio();
	select_rfds();
	if (off())
		return;
	if (has(X86_FEATURE_CLEAR_CPU_BUF)) {
		if (mit.mds == 0 && has(X86_BUG_MDS)) {
			mit.mds = 1;
			select_mds();
		}
		if (mit.taa == 0 && has(X86_BUG_TAA)) {
			mit.taa = 2;
			select_taa();
		}
		if (has(X86_BUG_MMIO_STALE_DATA)) {
			mit.mmio = 2;
			select_mmio();
		}
		if (mit.rfds == 0 && has(X86_BUG_RFDS)) {
			mit.rfds = 1;
			select_rfds();
		}
	}
	if (has(X86_BUG_MDS))
		pr_info("MDS: %s\n", mds_strings[mit.mds]);
	if (has(X86_BUG_TAA))
		pr_info("TAA: %s\n", taa_strings[mit.taa]);
	if (has(X86_BUG_MMIO_UNKNOWN))
		pr_info("MMIO Stale Data: Unknown: No mitigations\n");
	else if (has(X86_BUG_MMIO_STALE_DATA))
		pr_info("MMIO Stale Data: %s\n", mmio_strings[mit.mmio]);
	if (has(X86_BUG_RFDS))
		pr_info("Register File Data Sampling: %s\n", rfds_strings[mit.rfds]);
}

// --- SRBDS, L1D flush -------------------------------------------------------------------------

void srbds_apply()
{
	if (!has(X86_BUG_SRBDS) || hypervisor() || mit.srbds == 1 || !has(X86_FEATURE_SRBDS_CTRL))
		return;
	u64 v = msr_read(MSR_MCU_OPT_CTRL);
	if (mit.srbds == 0 || mit.srbds == 3)
		v |= RNGDS_MITG_DIS;
	else if (mit.srbds == 2)
		v &= ~RNGDS_MITG_DIS;
	(void)cpu_probe->write_msr_safe(MSR_MCU_OPT_CTRL, v);
}

void select_srbds()
{
	if (!has(X86_BUG_SRBDS))
		return;
	if ((cpu_read_arch_capabilities() & ARCH_CAP_MDS_NO) && !has(X86_FEATURE_RTM) &&
	    !has(X86_BUG_MMIO_STALE_DATA))
		mit.srbds = 3;
	else if (hypervisor())
		mit.srbds = 4;
	else if (!has(X86_FEATURE_SRBDS_CTRL))
		mit.srbds = 1;
	else if (off() || mit.srbds_off)
		mit.srbds = 0;
	srbds_apply();
	pr_info("SRBDS: %s\n", srbds_strings[mit.srbds]);
}

void select_l1d_flush()
{
	if (!mit.l1d_flush_on || !has(X86_FEATURE_FLUSH_L1D))
		return;
	mit.l1d_flush_switch = true;
	pr_info("L1D Flush : Conditional flush on switch_mm() enabled\n");
}

// --- SRSO -------------------------------------------------------------------------------------

void srso_pointer() { pr_warn("Speculative Return Stack Overflow: See docs/speculation.md for mitigation options.\n"); }

void select_srso()
{
	if (!has(X86_BUG_SRSO) || off() || mit.cmd_srso == SRSO_CMD_OFF) {
		if (has(X86_FEATURE_SBPB))
			mit.pred_cmd_barrier = PRED_CMD_SBPB;
		return;
	}
	const bool ucode = has(X86_FEATURE_IBPB_BRTYPE);
	u32 mode = SRSO_NONE;
	if (ucode) {
		if (boot_cpu_data.family <= 0x18 && !env->smt_possible) {
			force(X86_FEATURE_SRSO_NO);
			return;
		}
		if (mit.retbleed == RETBLEED_IBPB) {
			mit.srso = SRSO_IBPB;
			pr_info("Speculative Return Stack Overflow: %s\n", srso_strings[mit.srso]);
			return;
		}
	} else {
		pr_warn("Speculative Return Stack Overflow: IBPB-extending microcode not applied!\n");
		srso_pointer();
		mode = SRSO_UCODE_NEEDED;
	}
	switch (mit.cmd_srso) {
	case SRSO_CMD_MICROCODE:
		if (ucode) {
			mode = SRSO_MICROCODE;
			srso_pointer();
		}
		break;
	case SRSO_CMD_SAFE_RET:
		if (has(X86_FEATURE_SRSO_USER_KERNEL_NO))
			goto ibpb_on_vmexit;
		pr_err("Speculative Return Stack Overflow: WARNING: kernel not compiled with MITIGATION_SRSO.\n");
		break;
	case SRSO_CMD_IBPB:
		if (ucode) {
			force(X86_FEATURE_ENTRY_IBPB);
			force(X86_FEATURE_IBPB_ON_VMEXIT);
			mode = SRSO_IBPB;
			clear(X86_FEATURE_UNRET);
			clear(X86_FEATURE_RETHUNK);
			clear(X86_FEATURE_RSB_VMEXIT);
		}
		break;
	case SRSO_CMD_IBPB_ON_VMEXIT:
	ibpb_on_vmexit:
		if (has(X86_FEATURE_SRSO_BP_SPEC_REDUCE)) {
			pr_notice("Speculative Return Stack Overflow: Reducing speculation to address VM/HV SRSO attack "
				  "vector.\n");
			mode = SRSO_BP_SPEC_REDUCE;
		} else if (ucode) {
			force(X86_FEATURE_IBPB_ON_VMEXIT);
			mode = SRSO_IBPB_ON_VMEXIT;
			clear(X86_FEATURE_RSB_VMEXIT);
		}
		break;
	default: break;
	}
	if (mode != SRSO_BP_SPEC_REDUCE)
		clear(X86_FEATURE_SRSO_BP_SPEC_REDUCE);
	mit.srso = mode;
	if (mode != SRSO_NONE)
		pr_info("Speculative Return Stack Overflow: %s\n", srso_strings[mode]);
}

// --- GDS, ITS, TSA, VMSCAPE -------------------------------------------------------------------

void gds_apply()
{
	u64 v;
	switch (mit.gds) {
	case 0: v = msr_read(MSR_MCU_OPT_CTRL) | GDS_MITG_DIS; break;
	case 3:
	case 4: v = msr_read(MSR_MCU_OPT_CTRL) & ~GDS_MITG_DIS; break;
	default: return;
	}
	(void)cpu_probe->write_msr_safe(MSR_MCU_OPT_CTRL, v);
	static bool warned;
	if (msr_read(MSR_MCU_OPT_CTRL) != v && !warned) {
		warned = true;
		pr_warn("WARNING: GDS mitigation register did not take the value written\n");
	}
}

void select_gds()
{
	if (!has(X86_BUG_GDS))
		return;
	if (hypervisor()) {
		mit.gds = 5;
	} else if (off()) {
		mit.gds = 0;
	} else if (!(cpu_read_arch_capabilities() & ARCH_CAP_GDS_CTRL)) {
		if (mit.gds == 2) {
			clear(X86_FEATURE_AVX);
			pr_warn("GDS: Microcode update needed! Disabling AVX as mitigation.\n");
		} else {
			mit.gds = 1;
		}
	} else {
		if (mit.gds == 2)
			mit.gds = 3;
		if (msr_read(MSR_MCU_OPT_CTRL) & GDS_MITG_LOCKED) {
			if (mit.gds == 0)
				pr_warn("GDS: Mitigation locked. Disable failed.\n");
			mit.gds = 4;
		}
		gds_apply();
	}
	pr_info("GDS: %s\n", gds_strings[mit.gds]);
}

void select_its()
{
	if (!has(X86_BUG_ITS) || off()) {
		mit.its = 0;
		return;
	}
	if (mit.cmd_its == 0) {
		mit.its = 0;
	} else if (mit.spectre_v2 == V2_NONE) {
		pr_err("ITS: WARNING: Spectre-v2 mitigation is off, disabling ITS\n");
		mit.its = 0;
	} else {
		pr_err("ITS: WARNING: ITS mitigation depends on retpoline and rethunk support\n");
		mit.its = 0;
	}
	pr_info("ITS: %s\n", its_strings[mit.its]);
}

void select_tsa()
{
	if (mit.tsa == 0)
		return;
	if (off() || !has(X86_BUG_TSA)) {
		mit.tsa = 0;
		return;
	}
	if (!has(X86_FEATURE_VERW_CLEAR))
		mit.tsa = 1;
	switch (mit.tsa) {
	case 2: force(X86_FEATURE_CLEAR_CPU_BUF); break;
	case 3: force(X86_FEATURE_CLEAR_CPU_BUF_VM); break;
	case 1:
		if (!hypervisor())
			break;
		pr_notice("Transient Scheduler Attacks: Forcing mitigation on in a VM\n");
		[[fallthrough]];
	case 4:
		force(X86_FEATURE_CLEAR_CPU_BUF);
		force(X86_FEATURE_CLEAR_CPU_BUF_VM);
		break;
	default: break;
	}
	pr_info("Transient Scheduler Attacks: %s\n", tsa_strings[mit.tsa]);
}

void select_vmscape()
{
	if (off() || !has(X86_BUG_VMSCAPE) || !has(X86_FEATURE_IBPB)) {
		mit.vmscape = 0;
		return;
	}
	if (mit.vmscape == 1)
		mit.vmscape = 2;
	if (mit.retbleed == RETBLEED_IBPB || mit.srso == SRSO_IBPB_ON_VMEXIT)
		mit.vmscape = 3;
	else if (mit.vmscape == 2)
		force(X86_FEATURE_IBPB_EXIT_TO_USER);
	if (mit.vmscape != 0)
		pr_info("VMSCAPE: %s\n", vmscape_strings[mit.vmscape]);
}

} // namespace

void cpu_bugs_secondary_setup()
{
	if (has(X86_FEATURE_MSR_SPEC_CTRL))
		spec_ctrl_write(x86_spec_ctrl_base);
	if (mit.ssb == SSB_DISABLE && !has(X86_FEATURE_SPEC_CTRL_SSBD) && !has(X86_FEATURE_AMD_SSBD) &&
	    has(X86_FEATURE_VIRT_SSBD))
		(void)cpu_probe->write_msr_safe(MSR_AMD64_VIRT_SPEC_CTRL, SPEC_CTRL_SSBD);
	srbds_apply();
	if (has(X86_BUG_GDS))
		gds_apply();
}

void mitigations_reset()
{
	mit = mitigation_state{};
	x86_spec_ctrl_base = 0;
	x86_pred_cmd = 1;
}

void cpu_select_mitigations(const mitigation_env* e)
{
	env = e;
	if (has(X86_FEATURE_MSR_SPEC_CTRL)) {
		x86_spec_ctrl_base = msr_read(MSR_SPEC_CTRL) & ~SPEC_CTRL_MITIGATIONS;
	}
	select_spectre_v1();
	select_spectre_v2();
	select_retbleed();
	select_spectre_v2_user();
	select_ssb();
	select_l1tf();
	select_buffer_clearing();
	select_srbds();
	select_l1d_flush();
	select_srso();
	select_gds();
	select_its();
	select_tsa();
	select_vmscape();
	x86_pred_cmd = mit.pred_cmd_barrier;
	store_bypass_mode = mit.ssb;
	stibp_user_mode = mit.v2_user_stibp;
	ibpb_user_mode = mit.v2_user_ibpb;
	l1d_flush_switch = mit.l1d_flush_switch;
	cond_stibp_switch = mit.cond_stibp_switch;
	env = nullptr;
}

} // namespace tarvo
