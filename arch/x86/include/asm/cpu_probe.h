// CPU identification: how it reads the processor, and what it offers.
// Identification goes through a small operations record so that recorded
// CPUID leaves of real processors can stand in for the instruction.
#pragma once

#include <asm/cpufeature.h>
#include <tarvo/types.h>

namespace tarvo {

struct cpuid_regs {
	u32 eax, ebx, ecx, edx;
};

struct cpu_probe_ops {
	void (*cpuid)(u32 leaf, u32 subleaf, cpuid_regs* out);
	// 0, or -EIO when the access faulted.
	int (*read_msr_safe)(u32 msr, u64* value);
	int (*write_msr_safe)(u32 msr, u64 value);
	// One RDRAND attempt: true with *value on success.
	bool (*rdrand)(unsigned long* value);
	// Sets and clears CR4 bits on this processor.
	void (*cr4_update)(unsigned long set, unsigned long clear);
	unsigned long (*read_flags)();
};

extern const cpu_probe_ops* cpu_probe;
extern const cpu_probe_ops native_cpu_probe;

// One vendor's set-up hooks.
struct cpu_vendor_ops {
	const char* name;
	const char* ident[2];
	void (*early_init)(x86_cpu_info* c);
	void (*bsp_init)(x86_cpu_info* c);
	void (*init)(x86_cpu_info* c);
	void (*identify)(x86_cpu_info* c);
	void (*detect_tlb)(x86_cpu_info* c);
	u8 vendor;
};

extern const cpu_vendor_ops* cpu_vendors[X86_VENDOR_NUM];
extern const cpu_vendor_ops* this_cpu_ops;
extern u32 forced_caps_set[NCAPWORDS];
extern u32 forced_caps_cleared[NCAPWORDS];
extern unsigned long loops_per_jiffy;
// Last-level TLB entry counts, filled by the vendor's TLB hook.
extern u16 tlb_lli_4k, tlb_lli_2m, tlb_lli_4m;
extern u16 tlb_lld_4k, tlb_lld_2m, tlb_lld_4m, tlb_lld_1g;

void cpu_vendors_fill();
void cpu_identify(x86_cpu_info* c);
void cpu_detect_basic(x86_cpu_info* c);
void cpu_select_vendor(x86_cpu_info* c);
void cpu_unlock_cpuid_limit(x86_cpu_info* c);
void cpu_read_capabilities(x86_cpu_info* c);
void cpu_read_address_sizes(x86_cpu_info* c);
void cpu_read_brand_string(x86_cpu_info* c);
void cpu_read_cache_sizes(x86_cpu_info* c);
void cpu_apply_forced_caps(x86_cpu_info* c);
void cpu_filter_by_cpuid_level(x86_cpu_info* c, bool warn);
void cpu_check_rdrand(x86_cpu_info* c);
// Clears a feature and everything that depends on it, in `c`, or with `c`
// null in boot_cpu_data and the forced-clear set.
void cpu_feature_clear_deps(x86_cpu_info* c, unsigned int bit);
inline void cpu_feature_clear(x86_cpu_info* c, unsigned int bit) { cpu_feature_clear_deps(c, bit); }
void setup_cpu_feature_clear(unsigned int bit);
// Sets a feature in boot_cpu_data and keeps it set on every later
// identification.
void setup_force_cpu_cap(unsigned int bit);

struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 steppings;
	u16 feature;
	u16 flags;
	unsigned long driver_data;
};
static_assert(sizeof(x86_cpu_id) == 24);
constexpr u16 X86_CPU_ID_VALID = 1;
constexpr u16 X86_VENDOR_ANY = 0xffff;

const x86_cpu_id* x86_match_cpu(const x86_cpu_id* table);
// True when the boot CPU's model table entry has any of `flags` in its data.
bool cpu_model_flags_match(const x86_cpu_id* table, unsigned long flags);

// A minimum microcode revision for one processor; a table ends at an entry
// whose family and model are both 0.
struct x86_cpu_desc {
	u8 family;
	u8 vendor;
	u8 model;
	u8 stepping;
	u32 microcode_rev;
};
static_assert(sizeof(x86_cpu_desc) == 8);

// True when an entry names the boot CPU and its microcode is at least the
// entry's revision; false when nothing matches.
bool x86_cpu_has_min_microcode_rev(const x86_cpu_desc* table);

// The architectural-capabilities MSR of the boot CPU, or 0 without one.
u64 cpu_read_arch_capabilities();
// CPUID level and capability words as they read now, from the boot CPU's.
void cpu_snapshot_caps(x86_cpu_info* snap);
// Compares the capabilities after a late microcode load with `previous`
// (a snapshot taken before it) and warns when they changed.
void cpu_recheck_after_microcode(const x86_cpu_info* previous);

// Identification of a secondary processor: its record narrows the boot
// CPU's features.
void cpu_identify_secondary(x86_cpu_info* c);
// The protected inventory number of the processor, when it has one.
void cpu_ppin_init(x86_cpu_info* c);

// The boot CPU's description line: vendor, model name, family, model and
// stepping.
void cpu_model_print(const x86_cpu_info* c);

} // namespace tarvo
