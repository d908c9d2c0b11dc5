// The per-processor identification record and its capability bits.
// Feature N is bit N % 32 of capability word N / 32; bug N is feature
// 704 + N.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr unsigned int NCAPINTS = 22;
constexpr unsigned int NBUGINTS = 2;
constexpr unsigned int NCAPWORDS = NCAPINTS + NBUGINTS;
constexpr unsigned int NFEATURE_BITS = NCAPINTS * 32;
constexpr unsigned int NCAP_BITS = NCAPWORDS * 32;

constexpr unsigned int feature(unsigned int word, unsigned int bit) { return word * 32 + bit; }
constexpr unsigned int bug(unsigned int n) { return NFEATURE_BITS + n; }

enum x86_vendor : u8 {
	X86_VENDOR_INTEL = 0,
	X86_VENDOR_AMD = 2,
	X86_VENDOR_CENTAUR = 5,
	X86_VENDOR_HYGON = 9,
	X86_VENDOR_ZHAOXIN = 10,
	X86_VENDOR_NUM = 12,
	X86_VENDOR_UNKNOWN = 0xff,
};

// Features and bugs named in code.
constexpr unsigned int X86_FEATURE_FPU = feature(0, 0);
constexpr unsigned int X86_FEATURE_TSC = feature(0, 4);
constexpr unsigned int X86_FEATURE_MSR = feature(0, 5);
constexpr unsigned int X86_FEATURE_PGE = feature(0, 13);
constexpr unsigned int X86_FEATURE_CLFLUSH = feature(0, 19);
constexpr unsigned int X86_FEATURE_FXSR = feature(0, 24);
constexpr unsigned int X86_FEATURE_XMM = feature(0, 25);
constexpr unsigned int X86_FEATURE_XMM2 = feature(0, 26);
constexpr unsigned int X86_FEATURE_NX = feature(1, 20);
constexpr unsigned int X86_FEATURE_RDTSCP = feature(1, 27);
constexpr unsigned int X86_FEATURE_LM = feature(1, 29);
constexpr unsigned int X86_FEATURE_CONSTANT_TSC = feature(3, 8);
constexpr unsigned int X86_FEATURE_NOPL = feature(3, 20);
constexpr unsigned int X86_FEATURE_ALWAYS = feature(3, 21);
constexpr unsigned int X86_FEATURE_CPUID = feature(3, 25);
constexpr unsigned int X86_FEATURE_PCLMULQDQ = feature(4, 1);
constexpr unsigned int X86_FEATURE_MONITOR = feature(4, 3);
constexpr unsigned int X86_FEATURE_PCID = feature(4, 17);
constexpr unsigned int X86_FEATURE_DCA = feature(4, 18);
constexpr unsigned int X86_FEATURE_XSAVE = feature(4, 26);
constexpr unsigned int X86_FEATURE_RDRAND = feature(4, 30);
constexpr unsigned int X86_FEATURE_HYPERVISOR = feature(4, 31);
constexpr unsigned int X86_FEATURE_INTEL_PPIN = feature(7, 14);
// Any Zen-class AMD or Hygon processor (set by their set-up).
constexpr unsigned int X86_FEATURE_ZEN = feature(7, 28);
// LFENCE serialises, so it orders RDTSC.
constexpr unsigned int X86_FEATURE_LFENCE_RDTSC = feature(20, 2);
constexpr unsigned int X86_FEATURE_MSR_SPEC_CTRL = feature(7, 16);
constexpr unsigned int X86_FEATURE_SSBD = feature(7, 17);
constexpr unsigned int X86_FEATURE_IBRS = feature(7, 25);
constexpr unsigned int X86_FEATURE_IBPB = feature(7, 26);
constexpr unsigned int X86_FEATURE_STIBP = feature(7, 27);
constexpr unsigned int X86_FEATURE_FSGSBASE = feature(9, 0);
constexpr unsigned int X86_FEATURE_SMEP = feature(9, 7);
constexpr unsigned int X86_FEATURE_ERMS = feature(9, 9);
constexpr unsigned int X86_FEATURE_INVPCID = feature(9, 10);
constexpr unsigned int X86_FEATURE_RDSEED = feature(9, 18);
constexpr unsigned int X86_FEATURE_SMAP = feature(9, 20);
constexpr unsigned int X86_FEATURE_XSAVEOPT = feature(10, 0);
constexpr unsigned int X86_FEATURE_XSAVES = feature(10, 3);
constexpr unsigned int X86_FEATURE_APIC_MSRS_FENCE = feature(11, 27);
constexpr unsigned int X86_FEATURE_USER_SHSTK = feature(11, 23);
constexpr unsigned int X86_FEATURE_FRED = feature(12, 17);
constexpr unsigned int X86_FEATURE_LKGS = feature(12, 18);
constexpr unsigned int X86_FEATURE_AMD_IBPB = feature(13, 12);
constexpr unsigned int X86_FEATURE_AMD_IBRS = feature(13, 14);
constexpr unsigned int X86_FEATURE_AMD_STIBP = feature(13, 15);
constexpr unsigned int X86_FEATURE_AMD_PPIN = feature(13, 23);
constexpr unsigned int X86_FEATURE_AMD_SSBD = feature(13, 24);
constexpr unsigned int X86_FEATURE_VIRT_SSBD = feature(13, 25);
constexpr unsigned int X86_FEATURE_UMIP = feature(16, 2);
constexpr unsigned int X86_FEATURE_PKU = feature(16, 3);
constexpr unsigned int X86_FEATURE_LA57 = feature(16, 16);
constexpr unsigned int X86_FEATURE_RDPID = feature(16, 22);
constexpr unsigned int X86_FEATURE_TSX_FORCE_ABORT = feature(18, 13);
constexpr unsigned int X86_FEATURE_SERIALIZE = feature(18, 14);
constexpr unsigned int X86_FEATURE_SPEC_CTRL = feature(18, 26);
constexpr unsigned int X86_FEATURE_INTEL_STIBP = feature(18, 27);
constexpr unsigned int X86_FEATURE_SPEC_CTRL_SSBD = feature(18, 31);
constexpr unsigned int X86_FEATURE_ARCH_CAPABILITIES = feature(18, 29);
constexpr unsigned int X86_FEATURE_SGX = feature(9, 2);
constexpr unsigned int X86_FEATURE_NULL_SEL_CLR_BASE = feature(20, 6);
constexpr unsigned int X86_FEATURE_MSR_TSX_CTRL = feature(11, 20);

constexpr unsigned int X86_FEATURE_TDX_GUEST = feature(8, 22);
// The local APIC and its timer.
constexpr unsigned int X86_FEATURE_APIC = feature(0, 9);
constexpr unsigned int X86_FEATURE_X2APIC = feature(4, 21);
constexpr unsigned int X86_FEATURE_TSC_DEADLINE_TIMER = feature(4, 24);
constexpr unsigned int X86_FEATURE_ARAT = feature(14, 2);

// The time-stamp counter's properties.
constexpr unsigned int X86_FEATURE_ART = feature(3, 10);
constexpr unsigned int X86_FEATURE_TSC_RELIABLE = feature(3, 23);
constexpr unsigned int X86_FEATURE_NONSTOP_TSC = feature(3, 24);
constexpr unsigned int X86_FEATURE_NONSTOP_TSC_S3 = feature(3, 30);
constexpr unsigned int X86_FEATURE_TSC_KNOWN_FREQ = feature(3, 31);
constexpr unsigned int X86_FEATURE_TSC_ADJUST = feature(9, 1);
constexpr unsigned int X86_FEATURE_WAITPKG = feature(16, 5);
constexpr unsigned int X86_BUG_AMD_APIC_C1E = bug(4);
constexpr unsigned int X86_BUG_CLFLUSH_MONITOR = bug(7);
constexpr unsigned int X86_BUG_NULL_SEG = bug(10);
constexpr unsigned int X86_BUG_MONITOR = bug(12);

struct cpuinfo_topology {
	u32 apicid;
	u32 initial_apicid;
	u32 pkg_id;
	u32 die_id;
	u32 core_id;
	u32 logical_pkg_id;
	u32 logical_die_id;
	u32 llc_id;
	u32 l2c_id;
};

struct x86_cpu_info {
	u8 family;
	u8 vendor;
	u8 model;
	u8 stepping;
	int tlb_size;
	u32 vmx_caps[5];
	u8 virt_bits;
	u8 phys_bits;
	u32 ext_cpuid_level;
	int cpuid_level;
	u32 capability[NCAPWORDS] __attribute__((aligned(8)));
	char vendor_id[16];
	char model_id[64];
	cpuinfo_topology topo;
	u32 cache_size;
	int cache_alignment;
	u32 power;
	unsigned long loops_per_jiffy;
	u64 ppin;
	u16 clflush_size;
	u16 cpu_index;
	u32 microcode;
	u8 cache_bits;
	bool initialized;
};

extern x86_cpu_info boot_cpu_data;

inline bool cpu_has(const x86_cpu_info* c, unsigned int bit)
{
	return (c->capability[bit / 32] >> (bit % 32)) & 1;
}

inline void set_cpu_cap(x86_cpu_info* c, unsigned int bit)
{
	__atomic_fetch_or(&c->capability[bit / 32], 1u << (bit % 32), __ATOMIC_RELAXED);
}

inline void clear_cpu_cap_bit(x86_cpu_info* c, unsigned int bit)
{
	__atomic_fetch_and(&c->capability[bit / 32], ~(1u << (bit % 32)), __ATOMIC_RELAXED);
}

inline bool boot_cpu_has(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }
inline bool boot_cpu_has_bug(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }

// The names shown in the cpuinfo file ("" for hidden bits).
extern const char* const x86_cap_flags[NFEATURE_BITS];
extern const char* const x86_bug_flags[NBUGINTS * 32];

} // namespace tarvo
