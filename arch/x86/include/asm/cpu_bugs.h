// The processor's speculative-execution and related bugs: which ones it has
// (decided once on the boot CPU from model tables, feature bits and the
// architecture-capabilities register) and how each is mitigated.
#pragma once

#include <asm/cpufeature.h>
#include <tarvo/types.h>

namespace tarvo {

// Bug bits, by the name the cpuinfo file shows.
constexpr unsigned int X86_BUG_CPU_MELTDOWN = bug(14);
constexpr unsigned int X86_BUG_SPECTRE_V1 = bug(15);
constexpr unsigned int X86_BUG_SPECTRE_V2 = bug(16);
constexpr unsigned int X86_BUG_SPEC_STORE_BYPASS = bug(17);
constexpr unsigned int X86_BUG_L1TF = bug(18);
constexpr unsigned int X86_BUG_MDS = bug(19);
constexpr unsigned int X86_BUG_MSBDS_ONLY = bug(20);
constexpr unsigned int X86_BUG_SWAPGS = bug(21);
constexpr unsigned int X86_BUG_TAA = bug(22);
constexpr unsigned int X86_BUG_ITLB_MULTIHIT = bug(23);
constexpr unsigned int X86_BUG_SRBDS = bug(24);
constexpr unsigned int X86_BUG_MMIO_STALE_DATA = bug(25);
constexpr unsigned int X86_BUG_MMIO_UNKNOWN = bug(26);
constexpr unsigned int X86_BUG_RETBLEED = bug(27);
constexpr unsigned int X86_BUG_EIBRS_PBRSB = bug(28);
constexpr unsigned int X86_BUG_SMT_RSB = bug(29);
constexpr unsigned int X86_BUG_GDS = bug(30);
constexpr unsigned int X86_BUG_SRSO = bug(32);
constexpr unsigned int X86_BUG_RFDS = bug(34);
constexpr unsigned int X86_BUG_BHI = bug(35);
constexpr unsigned int X86_BUG_IBPB_NO_RET = bug(36);
constexpr unsigned int X86_BUG_ITS = bug(37);
constexpr unsigned int X86_BUG_ITS_NATIVE_ONLY = bug(38);
constexpr unsigned int X86_BUG_TSA = bug(41);
constexpr unsigned int X86_BUG_VMSCAPE = bug(42);

// Features the classification and the mitigations read or force.
constexpr unsigned int X86_FEATURE_AVX = feature(4, 28);
constexpr unsigned int X86_FEATURE_RTM = feature(9, 11);
constexpr unsigned int X86_FEATURE_IBRS_ENHANCED = feature(7, 30);
constexpr unsigned int X86_FEATURE_AMD_SSB_NO = feature(13, 26);
constexpr unsigned int X86_FEATURE_BTC_NO = feature(13, 29);
constexpr unsigned int X86_FEATURE_AMD_IBPB_RET = feature(13, 30);
constexpr unsigned int X86_FEATURE_AUTOIBRS = feature(20, 8);
constexpr unsigned int X86_FEATURE_SRSO_NO = feature(20, 29);
constexpr unsigned int X86_FEATURE_BHI_CTRL = feature(21, 2);
constexpr unsigned int X86_FEATURE_TSA_SQ_NO = feature(21, 11);
constexpr unsigned int X86_FEATURE_TSA_L1_NO = feature(21, 12);

// Architecture-capabilities bits.
constexpr u64 ARCH_CAP_RDCL_NO = 1ULL << 0;
constexpr u64 ARCH_CAP_IBRS_ALL = 1ULL << 1;
constexpr u64 ARCH_CAP_RSBA = 1ULL << 2;
constexpr u64 ARCH_CAP_SSB_NO = 1ULL << 4;
constexpr u64 ARCH_CAP_MDS_NO = 1ULL << 5;
constexpr u64 ARCH_CAP_PSCHANGE_MC_NO = 1ULL << 6;
constexpr u64 ARCH_CAP_TSX_CTRL_MSR = 1ULL << 7;
constexpr u64 ARCH_CAP_TAA_NO = 1ULL << 8;
constexpr u64 ARCH_CAP_SBDR_SSDP_NO = 1ULL << 13;
constexpr u64 ARCH_CAP_FBSDP_NO = 1ULL << 14;
constexpr u64 ARCH_CAP_PSDP_NO = 1ULL << 15;
constexpr u64 ARCH_CAP_FB_CLEAR = 1ULL << 17;
constexpr u64 ARCH_CAP_RRSBA = 1ULL << 19;
constexpr u64 ARCH_CAP_PBRSB_NO = 1ULL << 24;
constexpr u64 ARCH_CAP_GDS_CTRL = 1ULL << 25;
constexpr u64 ARCH_CAP_GDS_NO = 1ULL << 26;
constexpr u64 ARCH_CAP_RFDS_NO = 1ULL << 27;
constexpr u64 ARCH_CAP_RFDS_CLEAR = 1ULL << 28;
constexpr u64 ARCH_CAP_ITS_NO = 1ULL << 62;

// Sets the boot CPU's bug bits (and ibrs_enhanced); once, during its early
// identification.
void cpu_classify_vulnerabilities(x86_cpu_info* c);

} // namespace tarvo

namespace tarvo {

// --- The mitigation selection ------------------------------------------------------------------

// Synthetic features the selection forces or clears for the entry code,
// the context switch and the alternatives.
constexpr unsigned int X86_FEATURE_PTI = feature(7, 11);
constexpr unsigned int X86_FEATURE_KERNEL_IBRS = feature(7, 12);
constexpr unsigned int X86_FEATURE_RSB_VMEXIT = feature(7, 13);
constexpr unsigned int X86_FEATURE_RSB_CTXSW = feature(7, 19);
constexpr unsigned int X86_FEATURE_USE_IBPB = feature(7, 21);
constexpr unsigned int X86_FEATURE_USE_IBRS_FW = feature(7, 22);
constexpr unsigned int X86_FEATURE_SPEC_STORE_BYPASS_DISABLE = feature(7, 23);
constexpr unsigned int X86_FEATURE_LS_CFG_SSBD = feature(7, 24);
constexpr unsigned int X86_FEATURE_L1TF_PTEINV = feature(7, 29);
constexpr unsigned int X86_FEATURE_FENCE_SWAPGS_USER = feature(11, 4);
constexpr unsigned int X86_FEATURE_FENCE_SWAPGS_KERNEL = feature(11, 5);
constexpr unsigned int X86_FEATURE_ENTRY_IBPB = feature(11, 10);
constexpr unsigned int X86_FEATURE_RRSBA_CTRL = feature(11, 11);
constexpr unsigned int X86_FEATURE_RETPOLINE = feature(11, 12);
constexpr unsigned int X86_FEATURE_RETPOLINE_LFENCE = feature(11, 13);
constexpr unsigned int X86_FEATURE_RETHUNK = feature(11, 14);
constexpr unsigned int X86_FEATURE_UNRET = feature(11, 15);
constexpr unsigned int X86_FEATURE_USE_IBPB_FW = feature(11, 16);
constexpr unsigned int X86_FEATURE_RSB_VMEXIT_LITE = feature(11, 17);
constexpr unsigned int X86_FEATURE_IBPB_ON_VMEXIT = feature(11, 26);
constexpr unsigned int X86_FEATURE_CLEAR_CPU_BUF = feature(11, 24);
constexpr unsigned int X86_FEATURE_CLEAR_CPU_BUF_VM = feature(11, 25);
constexpr unsigned int X86_FEATURE_SRBDS_CTRL = feature(18, 9);
constexpr unsigned int X86_FEATURE_MD_CLEAR = feature(18, 10);
constexpr unsigned int X86_FEATURE_FLUSH_L1D = feature(18, 28);
constexpr unsigned int X86_FEATURE_VERW_CLEAR = feature(20, 5);
constexpr unsigned int X86_FEATURE_SBPB = feature(20, 27);
constexpr unsigned int X86_FEATURE_IBPB_BRTYPE = feature(20, 28);
constexpr unsigned int X86_FEATURE_SRSO_USER_KERNEL_NO = feature(20, 30);
constexpr unsigned int X86_FEATURE_SRSO_BP_SPEC_REDUCE = feature(20, 31);
constexpr unsigned int X86_FEATURE_CLEAR_BHB_LOOP = feature(21, 1);
constexpr unsigned int X86_FEATURE_CLEAR_BHB_HW = feature(21, 3);
constexpr unsigned int X86_FEATURE_CLEAR_BHB_VMEXIT = feature(21, 4);
constexpr unsigned int X86_FEATURE_IBPB_EXIT_TO_USER = feature(21, 14);
constexpr unsigned int X86_FEATURE_STIBP_ALWAYS_ON = feature(11, 19);

// The modes chosen (each an index into its file texts) and the requests.
struct mitigation_state {
	u32 spectre_v1 = 1;
	u32 spectre_v2 = 0;
	u32 cmd_spectre_v2 = 0;
	u32 v2_user_ibpb = 0, v2_user_stibp = 0;
	u32 ssb = 0;
	u32 cmd_retbleed = 1;
	u32 retbleed = 0;
	u32 l1tf = 2;
	u32 mds = 1;
	u32 taa = 2;
	u32 mmio = 2;
	u32 rfds = 1;
	u32 srbds = 2;
	u32 cmd_srso = 2;
	u32 srso = 0;
	u32 gds = 3;
	u32 cmd_its = 0, its = 2;
	u32 bhi = 1;
	u32 tsa = 4;
	u32 vmscape = 0;
	bool nosmt_mds = false, nosmt_taa = false, nosmt_mmio = false, nosmt_retbleed = false;
	bool srbds_off = false, l1d_flush_on = false, rrsba_disabled = false;
	// Switches the entry and switch code test.
	bool ibpb_always_switch = false, ibpb_cond_switch = false, cond_stibp_switch = false;
	bool l1d_flush_switch = false, cpu_buf_idle_clear = false, mmio_hypervisor_clear = false;
	bool bpf_ibpb = false, retpoline_bad_module = false;
	// 0 SMT stays, 1 switch SMT off, 2 switch it off by force.
	u32 smt_off = 0;
	u64 pred_cmd_barrier = 1;
};
extern mitigation_state mit;

// What the selection needs to know of the rest of the system.
struct mitigation_env {
	bool mitigations_off;
	bool auto_nosmt;	 // "mitigations=auto,nosmt"
	bool smt_possible;
	bool smt_active;
	bool unpriv_bpf_allowed;
	bool xen_pv;
	bool smt_forced_off;
	u64 ram_end;		 // first byte above the highest RAM
	const char* cmdline;	 // the saved command line
};

// The base value of the speculation-control register.
extern u64 x86_spec_ctrl_base;
extern u64 x86_pred_cmd;

void cpu_select_mitigations(const mitigation_env* env);
// A secondary CPU takes the boot CPU's choices: the speculation-control
// base, store-bypass disabling and the microcode option bits.
void cpu_bugs_secondary_setup();
// Reset to the image's start values (before a new selection in tests).
void mitigations_reset();
// One boot parameter of the mitigations: 0, or -EINVAL when it needs a
// value and has none; -ENOENT for a name that is not one of them.
int mitigation_param(const char* name, const char* value);
// The text of a vulnerability file by its name; negative when unknown.
ssize_t cpu_show_vulnerability(const char* name, char* buf);

// The global "mitigations=" switch.
bool cpu_mitigations_off();
bool cpu_mitigations_auto_nosmt();
int mitigations_param(const char* value);
// The selection in the image, from the booted system's state.
void cpu_mitigations_boot();

} // namespace tarvo
