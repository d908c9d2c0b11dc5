// Each processor vendor's set-up hooks, run while a processor is identified
// (early hook and per-CPU init on every processor, boot hook on the boot
// processor only), and the model decisions behind them, kept as plain
// functions so that tables of processors can check them.
#pragma once

#include <asm/cpu_probe.h>

namespace tarvo {

// Boot options read by the vendor code ("rdrand=force", "ring3mwait=disable").
extern bool rdrand_force;
extern bool ring3mwait_disabled;

// Capability bits the vendor hooks share.
constexpr unsigned int X86_FEATURE_K8 = feature(3, 4);
constexpr unsigned int X86_FEATURE_SYSCALL32 = feature(3, 14);
constexpr unsigned int X86_FEATURE_SYSENTER32 = feature(3, 15);
constexpr unsigned int X86_FEATURE_REP_GOOD = feature(3, 16);
constexpr unsigned int X86_FEATURE_ARCH_PERFMON = feature(3, 11);
constexpr unsigned int X86_FEATURE_ACC_POWER = feature(3, 19);
constexpr unsigned int X86_FEATURE_EXTD_APICID = feature(3, 26);
constexpr unsigned int X86_FEATURE_RAPL = feature(3, 29);
constexpr unsigned int X86_FEATURE_VMMCALL = feature(8, 15);
constexpr unsigned int X86_FEATURE_MSR_FEAT_CTL = feature(7, 31);
constexpr unsigned int X86_FEATURE_CPB = feature(7, 2);
constexpr unsigned int X86_FEATURE_SVM = feature(6, 2);
constexpr unsigned int X86_FEATURE_VMX = feature(4, 5);

// --- Intel ------------------------------------------------------------------

void intel_early_init(x86_cpu_info* c);
void intel_init(x86_cpu_info* c);
void intel_detect_tlb(x86_cpu_info* c);
// The feature-control MSR and the virtualisation capabilities it allows.
void feature_control_init(x86_cpu_info* c);
// True when a family-6 processor's microcode is on the list whose
// speculation control is broken.
bool intel_spectre_microcode_bad(u8 model, u8 stepping, u32 microcode);
// Raises the last-level TLB counts for one leaf-2 descriptor byte.
void intel_tlb_descriptor(u8 descriptor, u16* dtlb_1g_pass);

// --- AMD and Hygon ------------------------------------------------------------

void amd_early_init(x86_cpu_info* c);
void amd_bsp_init(x86_cpu_info* c);
void amd_init(x86_cpu_info* c);
void amd_detect_tlb(x86_cpu_info* c);
void hygon_early_init(x86_cpu_info* c);
void hygon_bsp_init(x86_cpu_info* c);
void hygon_init(x86_cpu_info* c);
void hygon_detect_tlb(x86_cpu_info* c);

enum class zen_generation : u8 { none, zen1, zen2, zen3, zen4, zen5, unknown };
// The microarchitecture generation of an AMD family and model; `unknown`
// for a model of a Zen family that no range names.
zen_generation amd_zen_generation(unsigned int family, unsigned int model);
// The first microcode revision with the in-microcode fix for the register
// leak of Zen 2 models, or 0 for a model that has none.
u32 amd_zenbleed_fixed_revision(unsigned int model);
void amd_zenbleed_check(x86_cpu_info* c);
// The key the TSA and RDSEED tables use for a processor.
u32 amd_cpu_key(unsigned int family, unsigned int model, unsigned int stepping);
bool amd_tsa_microcode_ok(const x86_cpu_info* c);
// Load-store configuration at boot and its speculative-store-bypass bit.
extern u64 ls_cfg_base;
extern u64 ls_cfg_ssbd_mask;
// The breakpoint address masks of the four debug registers.
unsigned long amd_get_dr_addr_mask(unsigned int dr);
void amd_dr_mask_write(unsigned long mask, unsigned int dr);

// --- Centaur and Zhaoxin ------------------------------------------------------

void centaur_early_init(x86_cpu_info* c);
void centaur_init(x86_cpu_info* c);
void zhaoxin_early_init(x86_cpu_info* c);
void zhaoxin_init(x86_cpu_info* c);

// --- Shared by the vendors ------------------------------------------------------

// Sets or clears one bit of an MSR through the probe; false when either
// access faulted.
bool vendor_msr_bit(u32 msr, unsigned int bit, bool on);
// Sets "arch_perfmon" when leaf 0xA reports a version and more than one
// counter.
void cpu_detect_arch_perfmon(x86_cpu_info* c);
// Forces a feature on the boot record and on every later identification.
inline void vendor_force(unsigned int bit) { setup_force_cpu_cap(bit); }

} // namespace tarvo
