// The x86 answers to the ACPI processor driver's idle states and the CPPC
// library's performance registers where the firmware describes them as
// functional fixed hardware: an idle state entered by MONITOR/MWAIT with a
// hint, a performance register that is a model-specific register, and the
// AMD highest-performance, preferred-core and boost-ratio detection.
//
// The decisions are plain functions over CPU facts and register values
// (cstate_rules.cpp, cppc_rules.cpp) so that tables of processors check
// them; cstate.cpp and cppc.cpp apply them to the running CPUs.
#pragma once

#include <asm/acpi.h>
#include <asm/cpu_probe.h>
#include <asm/cpufeature.h>
#include <tarvo/types.h>

namespace tarvo {

struct cpumask;

// --- The ACPI processor driver's records, the fields used here ----------------

struct acpi_processor_flags {
	u8 bm_control; // arbitration is disabled around a deep idle state
	u8 bm_check;   // bus-master activity is checked before one
};

constexpr unsigned int ACPI_CX_DESC_LEN = 32;
constexpr unsigned int ACPI_PROCESSOR_MAX_POWER = 8;

struct acpi_processor_cx {
	u8 type;  // ACPI C-state type (1, 2, 3)
	u32 address; // for FFH states the MWAIT hint
	u8 index; // index in the CPU's state table
	u8 bm_sts_skip;
	char desc[ACPI_CX_DESC_LEN];
};

// The register descriptor of an FFH idle state or performance register:
// the ACPI generic address structure (access_width is its access size).
using acpi_ffh_register = acpi_generic_address;

constexpr unsigned int X86_FEATURE_CPPC = feature(13, 27);
constexpr unsigned int X86_FEATURE_ZEN4 = feature(11, 30);

// --- Idle states ---------------------------------------------------------------

// Sets bm_check and clears bm_control as the CPU's vendor and model ask
// (bm_control is otherwise left as the driver set it).
void acpi_bm_flags_apply(acpi_processor_flags* flags, const x86_cpu_info& c, unsigned int online_cpus);
void acpi_processor_power_init_bm_check(acpi_processor_flags* flags, unsigned int cpu);

constexpr u32 CPUID5_ECX_EXTENSIONS_SUPPORTED = 1u << 0;
constexpr u32 CPUID5_ECX_INTERRUPT_BREAK = 1u << 1;
constexpr u32 MWAIT_ECX_INTERRUPT_BREAK = 1u << 0;

enum class mwait_verdict {
	ok,
	no_substates,   // the hint's type has no sub-states in CPUID 5
	no_extensions,  // ECX lacks the extensions or the interrupt break
};

struct mwait_cstate_check_result {
	mwait_verdict verdict;
	unsigned int type;  // the hint's C-state type, 0-15 (C0 = 0)
	u32 edx_shifted;    // CPUID 5 EDX shifted down to the type's nibble
};

// Checks an MWAIT hint against the processor's CPUID leaf 5.
mwait_cstate_check_result mwait_cstate_check(u32 hint, const cpuid_regs& leaf5);

// Start-up: the per-CPU FFH tables, for Intel, AMD and Hygon processors
// only (-1 for the others).
int acpi_ffh_cstate_table_alloc();
// 0 when the FFH idle state can be used (its hint is then this CPU's entry
// for the state's index), -1 otherwise.
int acpi_processor_ffh_cstate_probe(unsigned int cpu, acpi_processor_cx* cx, const acpi_ffh_register* reg);
// Enters the state with this CPU's hint and extension word (interrupts off;
// an interrupt ends the wait and is taken once the caller enables them).
void acpi_processor_ffh_cstate_enter(const acpi_processor_cx* cx);
// The entry of a CPU's FFH table, for those who check what the probe kept.
bool acpi_ffh_cstate_entry(unsigned int cpu, unsigned int index, u32* hint, u32* ext);

// --- Performance registers -----------------------------------------------------

// The bits of an FFH register's field within its MSR.
u64 cppc_ffh_mask(const acpi_ffh_register& reg);
u64 cppc_ffh_field(u64 msr_value, const acpi_ffh_register& reg);
u64 cppc_ffh_merge(u64 msr_value, u64 field, const acpi_ffh_register& reg);

// AMD and Hygon processors only: listed models whatever the feature bit
// says, the others by the feature bit.
bool cppc_cpu_supported(const x86_cpu_info& c);
bool cppc_supported_by_cpu();
bool cppc_ffh_supported();
int cppc_read_ffh(unsigned int cpu, const acpi_ffh_register* reg, u64* value);
int cppc_write_ffh(unsigned int cpu, const acpi_ffh_register* reg, u64 value);

constexpr u32 MSR_AMD_CPPC_CAP1 = 0xc00102b0;
constexpr u64 AMD_CPPC_HIGHEST_PERF(u64 cap1) { return (cap1 >> 24) & 0xff; }

enum class prefcore_state : u32 {
	unknown = 0,
	present = 1,
	absent = 2,
};

// Walks the CPUs' highest performance until two differ; an error of the
// reader ends the walk and is returned.
int prefcore_scan(const cpumask* cpus, int (*highest)(unsigned int cpu, u64* perf), bool* differ, u64* first);
// The boost numerator from the detection's answer.
u64 boost_numerator_choose(bool prefcore, bool zen4, u8 model, u64 first_highest);
// The frequency-invariance ratio: midway between maximum boost and nominal.
u64 cppc_boost_ratio(u64 numerator, u64 nominal);

int amd_get_highest_perf(unsigned int cpu, u32* highest);
int amd_detect_prefcore(bool* detected);
int amd_get_boost_ratio_numerator(unsigned int cpu, u64* numerator);
void cppc_freq_invariance_init();

} // namespace tarvo
