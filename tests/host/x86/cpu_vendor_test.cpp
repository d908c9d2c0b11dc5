// Vendor set-up decisions on described processors: Intel errata and
// microcode checks, the feature-control lock, leaf-2 TLB sizes; AMD
// generations, the register-leak microcode check and TLB leaves; Centaur and
// Zhaoxin unit enables. The processor is played through the probe: CPUID
// leaves and MSRs are tables the rows fill.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include <asm/cpu_vendor.h>
#include <asm/freq_invariance.h>
#include <asm/perfctr_nmi.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace tarvo {
// The null-selector probe loads segment registers; a described processor has
// none, so it reports a base that is kept.
void cpu_check_null_seg_base(x86_cpu_info* c) { set_cpu_cap(c, X86_BUG_NULL_SEG); }
u32 read_pci_config(u8, u8, u8, u8) { return 0; }
// Boot options, set by the option parser in the kernel.
bool rdrand_force;
bool ring3mwait_disabled;
} // namespace tarvo

namespace {

std::map<std::pair<u32, u32>, cpuid_regs> leaves;
std::map<u32, u64> msrs;
std::map<u32, int> msr_writes;
u32 microcode;

void fake_cpuid(u32 leaf, u32 subleaf, cpuid_regs* out)
{
	auto it = leaves.find({ leaf, subleaf });
	*out = it == leaves.end() ? cpuid_regs{} : it->second;
	// The crypto unit's enable bits show in leaf 0xC0000001 once set.
	if (leaf == 0xc0000001) {
		if (msrs.count(0x1257) && (msrs[0x1257] & 0x80))
			out->edx |= 0x80;
		if (msrs.count(0x1107) && (msrs[0x1107] & (1u << 28)))
			out->edx |= 0x80;
	}
}

int fake_read_msr(u32 msr, u64* v)
{
	if (msr == 0x8b) {
		*v = u64{ microcode } << 32 | microcode;
		return 0;
	}
	auto it = msrs.find(msr);
	if (it == msrs.end())
		return -5;
	*v = it->second;
	return 0;
}

int fake_write_msr(u32 msr, u64 v)
{
	if (msr == 0x8b)
		return 0;
	if (!msrs.count(msr))
		return -5;
	msrs[msr] = v;
	msr_writes[msr]++;
	return 0;
}

bool fake_rdrand(unsigned long* v)
{
	*v = 1;
	return true;
}
void fake_cr4(unsigned long, unsigned long) {}
unsigned long fake_flags() { return 2; }

const cpu_probe_ops probe = { fake_cpuid, fake_read_msr, fake_write_msr, fake_rdrand, fake_cr4, fake_flags };

class CpuVendor : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpu_probe = &probe;
		leaves.clear();
		msrs.clear();
		msr_writes.clear();
		microcode = 0;
		boot_cpu_data = {};
		std::memset(forced_caps_set, 0, sizeof(forced_caps_set));
		std::memset(forced_caps_cleared, 0, sizeof(forced_caps_cleared));
		tlb_lli_4k = tlb_lli_2m = tlb_lli_4m = 0;
		tlb_lld_4k = tlb_lld_2m = tlb_lld_4m = tlb_lld_1g = 0;
		x86_host::log_clear();
	}
	static x86_cpu_info cpu(u8 vendor, u8 family, u8 model, u8 stepping)
	{
		x86_cpu_info c{};
		c.vendor = vendor;
		c.family = family;
		c.model = model;
		c.stepping = stepping;
		c.cpuid_level = 0xd;
		c.ext_cpuid_level = 0x80000008;
		c.clflush_size = 64;
		c.cache_alignment = 64;
		c.phys_bits = 46;
		return c;
	}
	static int count(const std::string& text)
	{
		const std::string& log = x86_host::log();
		int n = 0;
		for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
			n++;
		return n;
	}
};

TEST_F(CpuVendor, IntelSpectreMicrocodeTable)
{
	struct row {
		u8 model, stepping;
		u32 microcode;
		bool bad;
	} rows[] = {
		{ 0x9e, 10, 0x80, true },	  { 0x9e, 10, 0x81, false },	  { 0x9e, 10, 0x7f, true },
		{ 0x55, 4, 0x200003c, true },	  { 0x55, 4, 0x200003d, false },  { 0x55, 5, 0x1, false },
		{ 0x2d, 7, 0x712, true },	  { 0x3e, 4, 0x42b, false },	  { 0x8e, 9, 0x80, true },
	};
	for (const row& r : rows)
		EXPECT_EQ(intel_spectre_microcode_bad(r.model, r.stepping, r.microcode), r.bad)
			<< std::hex << int(r.model) << " " << int(r.stepping) << " " << r.microcode;
}

TEST_F(CpuVendor, IntelBrokenMicrocodeLosesSpeculationControl)
{
	for (u32 rev : { 0x80u, 0x81u }) {
		SetUp();
		microcode = rev;
		x86_cpu_info c = cpu(X86_VENDOR_INTEL, 6, 0x9e, 10);
		set_cpu_cap(&c, X86_FEATURE_SPEC_CTRL);
		set_cpu_cap(&c, X86_FEATURE_IBRS);
		boot_cpu_data = c;
		intel_early_init(&c);
		EXPECT_EQ(c.microcode, rev);
		bool broken = rev == 0x80;
		EXPECT_EQ(count("Intel Spectre v2 broken microcode detected"), broken ? 1 : 0);
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_IBRS), !broken);
		EXPECT_EQ((forced_caps_cleared[X86_FEATURE_SPEC_CTRL / 32] >> (X86_FEATURE_SPEC_CTRL % 32)) & 1,
			  broken ? 1u : 0u);
	}
}

TEST_F(CpuVendor, IntelEarlyFixups)
{
	// Fast strings off in MISC_ENABLE: the string features go for all CPUs.
	msrs[0x1a0] = 0;
	x86_cpu_info c = cpu(X86_VENDOR_INTEL, 6, 0x1a, 5);
	c.power = 1u << 8;
	set_cpu_cap(&c, feature(0, 27)); // self-snoop
	intel_early_init(&c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_CONSTANT_TSC));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_NONSTOP_TSC));
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SYSENTER32));
	EXPECT_FALSE(cpu_has(&c, feature(0, 27)));
	EXPECT_EQ(count("Disabled fast string operations\n"), 1);
	EXPECT_TRUE(forced_caps_cleared[X86_FEATURE_REP_GOOD / 32] & (1u << (X86_FEATURE_REP_GOOD % 32)));

	// An Atom with old microcode loses PSE; a Pentium 4 stepping 3 has 36
	// physical address bits.
	SetUp();
	microcode = 0x20d;
	x86_cpu_info atom = cpu(X86_VENDOR_INTEL, 6, 0x1c, 2);
	set_cpu_cap(&atom, feature(0, 3));
	intel_early_init(&atom);
	EXPECT_FALSE(cpu_has(&atom, feature(0, 3)));
	EXPECT_EQ(count("Atom PSE erratum detected"), 1);
	x86_cpu_info p4 = cpu(X86_VENDOR_INTEL, 0xf, 3, 4);
	intel_early_init(&p4);
	EXPECT_EQ(p4.phys_bits, 36);
	EXPECT_TRUE(cpu_has(&p4, X86_FEATURE_CONSTANT_TSC));
}

TEST_F(CpuVendor, FeatureControlLocksAndGatesVmx)
{
	struct row {
		bool readable;
		u64 initial;
		u64 after;
		bool vmx, sgx, feat_ctl;
	} rows[] = {
		{ false, 0, 0, false, false, false },
		{ true, 0, 1, false, false, true },		       // locked with nothing on
		{ true, 1 | 4, 1 | 4, true, false, true },	       // VMX outside SMX
		{ true, 1 | 4 | (1 << 18), 1 | 4 | (1 << 18), true, true, true },
	};
	for (const row& r : rows) {
		SetUp();
		if (r.readable)
			msrs[0x3a] = r.initial;
		msrs[0x482] = u64{ (1u << 21) | (1u << 31) } << 32;
		msrs[0x48b] = u64{ 1u | 2u } << 32;
		msrs[0x48c] = 1u << 21;
		msrs[0x481] = u64{ 1u << 5 } << 32;
		x86_cpu_info c = cpu(X86_VENDOR_INTEL, 6, 0x55, 4);
		set_cpu_cap(&c, X86_FEATURE_VMX);
		set_cpu_cap(&c, X86_FEATURE_SGX);
		feature_control_init(&c);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_VMX), r.vmx);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_SGX), r.sgx);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_MSR_FEAT_CTL), r.feat_ctl);
		if (r.readable) {
			EXPECT_EQ(msrs[0x3a], r.after);
		}
		// Virtualisation flags follow the capability MSRs.
		EXPECT_EQ(cpu_has(&c, feature(8, 0)), r.vmx);  // tpr_shadow
		EXPECT_EQ(cpu_has(&c, feature(8, 1)), r.vmx);  // flexpriority
		EXPECT_EQ(cpu_has(&c, feature(8, 2)), r.vmx);  // ept
		EXPECT_EQ(cpu_has(&c, feature(8, 17)), r.vmx); // ept_ad
		EXPECT_FALSE(cpu_has(&c, feature(8, 3)));      // vpid
		EXPECT_EQ(cpu_has(&c, feature(15, 25)), r.vmx); // vnmi
	}
}

TEST_F(CpuVendor, IntelLeaf2Descriptors)
{
	x86_cpu_info c = cpu(X86_VENDOR_INTEL, 6, 0x3c, 3);
	// One pass; EAX has bit 31 set so its descriptors (0xc1) are ignored.
	leaves[{ 2, 0 }] = { 0x80c1b001, 0x00b5ca63, 0, 0x006c0000 };
	intel_detect_tlb(&c);
	EXPECT_EQ(tlb_lli_4k, 512);  // 0xb5 gives 64, the shared level 0xca 512
	EXPECT_EQ(tlb_lld_4k, 512);
	EXPECT_EQ(tlb_lli_2m, 0);    // 0xc1 was in EAX
	EXPECT_EQ(tlb_lld_2m, 128);  // 0x6c
	EXPECT_EQ(tlb_lld_4m, 128);
	EXPECT_EQ(tlb_lld_1g, 4);    // 0x63
}

TEST_F(CpuVendor, ZenGenerations)
{
	struct row {
		unsigned int family, model;
		zen_generation gen;
	} rows[] = {
		{ 0x17, 0x01, zen_generation::zen1 }, { 0x17, 0x18, zen_generation::zen1 },
		{ 0x17, 0x31, zen_generation::zen2 }, { 0x17, 0x71, zen_generation::zen2 },
		{ 0x17, 0x90, zen_generation::zen2 }, { 0x17, 0x92, zen_generation::unknown },
		{ 0x19, 0x01, zen_generation::zen3 }, { 0x19, 0x21, zen_generation::zen3 },
		{ 0x19, 0x18, zen_generation::zen4 }, { 0x19, 0x61, zen_generation::zen4 },
		{ 0x19, 0xb0, zen_generation::unknown }, { 0x1a, 0x24, zen_generation::zen5 },
		{ 0x1a, 0xd8, zen_generation::unknown }, { 0x15, 0x02, zen_generation::none },
		{ 0x0f, 0x6b, zen_generation::none },
	};
	for (const row& r : rows)
		EXPECT_EQ(amd_zen_generation(r.family, r.model), r.gen) << std::hex << r.family << " " << r.model;
}

TEST_F(CpuVendor, AmdBootProcessorGenerationFlag)
{
	x86_cpu_info zen4 = cpu(X86_VENDOR_AMD, 0x19, 0x18, 1);
	boot_cpu_data = zen4;
	amd_bsp_init(&boot_cpu_data);
	EXPECT_TRUE(cpu_has(&boot_cpu_data, feature(11, 30)));
	EXPECT_EQ(count("??"), 0);

	SetUp();
	x86_cpu_info odd = cpu(X86_VENDOR_AMD, 0x19, 0xb0, 0);
	boot_cpu_data = odd;
	amd_bsp_init(&boot_cpu_data);
	amd_bsp_init(&boot_cpu_data);
	EXPECT_EQ(count("Family 0x19, model: 0xb0??\n"), 1);
	for (unsigned int w = 0; w < NCAPWORDS; w++)
		EXPECT_EQ(forced_caps_set[w], 0u) << w; // no generation, no TSA decision
}

TEST_F(CpuVendor, ZenbleedMicrocodeCheck)
{
	struct row {
		u8 model;
		u32 microcode;
		bool chicken_bit;
	} rows[] = { { 0x31, 0x0830107b, false }, { 0x31, 0x0830107a, true }, { 0x50, 0x08501000, true },
		     { 0xa0, 0x08a00009, false } };
	for (const row& r : rows) {
		SetUp();
		msrs[0xc0011029] = 1u << 9;
		boot_cpu_data = cpu(X86_VENDOR_AMD, 0x17, r.model, 0);
		// Two CPUs come up; the message is printed once.
		for (int n = 0; n < 2; n++) {
			x86_cpu_info c = cpu(X86_VENDOR_AMD, 0x17, r.model, 0);
			set_cpu_cap(&c, feature(4, 28)); // avx
			c.microcode = r.microcode;
			if (!r.chicken_bit)
				msrs[0xc0011029] = 1u << 9;
			amd_zenbleed_check(&c);
		}
		EXPECT_EQ((msrs[0xc0011029] >> 9) & 1, r.chicken_bit ? 1u : 0u) << std::hex << int(r.model);
		EXPECT_LE(count("Zenbleed: please update your microcode"), 1);
	}
}

TEST_F(CpuVendor, AmdTlbLeaves)
{
	// Family 0x15 model 0x10 with both 2M fields 0.
	leaves[{ 0x80000006, 0 }] = { 0x00000000, 0x64004200, 0, 0 };
	leaves[{ 0x80000005, 0 }] = { 0x00000000, 0, 0, 0 };
	x86_cpu_info c = cpu(X86_VENDOR_AMD, 0x15, 0x10, 1);
	amd_detect_tlb(&c);
	EXPECT_EQ(tlb_lli_2m, 1024);
	EXPECT_EQ(tlb_lli_4m, 512);
	EXPECT_EQ(tlb_lli_4k, 0x200);
	EXPECT_EQ(tlb_lld_4k, 0x400);

	// The Zen 2 leaves: 2M counts from leaf 0x80000006 EAX.
	SetUp();
	leaves[{ 0x80000006, 0 }] = { 0x48002200, 0x48006400, 0, 0 };
	leaves[{ 0x80000005, 0 }] = { 0xff40ff40, 0, 0, 0 };
	x86_cpu_info z = cpu(X86_VENDOR_AMD, 0x17, 0x71, 0);
	amd_detect_tlb(&z);
	EXPECT_EQ(tlb_lld_2m, 0x800);
	EXPECT_EQ(tlb_lld_4m, 0x400);
	EXPECT_EQ(tlb_lli_2m, 0x200);
	EXPECT_EQ(tlb_lli_4m, 0x100);
}

TEST_F(CpuVendor, AmdRdrandHiddenUnlessForced)
{
	for (bool force : { false, true }) {
		SetUp();
		rdrand_force = force;
		leaves[{ 1, 0 }] = { 0x00610f01, 0, 1u << 30, 0 };
		msrs[0xc0011004] = 1ULL << 62;
		x86_cpu_info c = cpu(X86_VENDOR_AMD, 0x16, 0x0, 1);
		set_cpu_cap(&c, X86_FEATURE_RDRAND);
		amd_init(&c);
		// The override MSR does not change this described processor's leaf 1,
		// as a hypervisor that ignores it.
		EXPECT_TRUE(cpu_has(&c, X86_FEATURE_RDRAND));
		EXPECT_EQ((msrs[0xc0011004] >> 62) & 1, force ? 1u : 0u);
		EXPECT_EQ(count("hypervisor does not support hiding RDRAND"), force ? 0 : 1);
	}
	rdrand_force = false;
}

TEST_F(CpuVendor, CentaurAndZhaoxinUnits)
{
	struct row {
		u8 vendor;
		u8 family, model;
		u32 edx;
		u32 msr;
		bool ace_logged;
		bool constant_tsc;
		int alignment;
	} rows[] = {
		{ X86_VENDOR_CENTAUR, 6, 0xf, 0x40, 0x1107, true, true, 128 },
		{ X86_VENDOR_CENTAUR, 6, 0xf, 0xc0, 0x1107, false, true, 128 },
		{ X86_VENDOR_CENTAUR, 6, 0xe, 0xc0, 0x1107, false, false, 64 },
		{ X86_VENDOR_ZHAOXIN, 7, 0x1b, 0x40, 0x1257, true, true, 64 },
	};
	for (const row& r : rows) {
		SetUp();
		leaves[{ 0xc0000000, 0 }] = { 0xc0000001, 0, 0, 0 };
		leaves[{ 0xc0000001, 0 }] = { 0, 0, 0, r.edx };
		// Version 2 with one counter is no architectural monitoring.
		leaves[{ 0xa, 0 }] = { 0x0102, 0, 0, 0 };
		msrs[r.msr] = 0;
		x86_cpu_info c = cpu(r.vendor, r.family, r.model, 1);
		if (r.vendor == X86_VENDOR_CENTAUR)
			centaur_init(&c);
		else
			zhaoxin_init(&c);
		EXPECT_EQ(count("CPU: Enabled ACE h/w crypto\n"), r.ace_logged ? 1 : 0);
		EXPECT_EQ(msr_writes[r.msr], r.ace_logged ? 1 : 0);
		EXPECT_EQ(c.capability[5] & 0xc0, 0xc0u);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_CONSTANT_TSC), r.constant_tsc);
		EXPECT_EQ(c.cache_alignment, r.alignment);
		EXPECT_FALSE(cpu_has(&c, X86_FEATURE_ARCH_PERFMON));
		EXPECT_TRUE(cpu_has(&c, X86_FEATURE_LFENCE_RDTSC));
	}
}

TEST_F(CpuVendor, PerfCounterRegisterBits)
{
	struct row {
		u8 vendor, family;
		bool arch_perfmon;
		unsigned int perfctr, perfctr_bit, evntsel, evntsel_bit;
	} rows[] = {
		{ X86_VENDOR_INTEL, 6, false, 0xc1, 0, 0x186, 0 },
		{ X86_VENDOR_INTEL, 6, false, 0xc2, 1, 0x187, 1 },
		{ X86_VENDOR_INTEL, 0xf, false, 0x302, 2, 0x3a1, 1 },
		{ X86_VENDOR_INTEL, 0xb, false, 0x21, 1, 0x29, 1 },
		{ X86_VENDOR_INTEL, 0x5, false, 0xc3, 0, 0x188, 0 },
		{ X86_VENDOR_INTEL, 0x5, true, 0xc3, 2, 0x188, 2 },
		{ X86_VENDOR_AMD, 0x17, false, 0xc0010005, 1, 0xc0010002, 2 },
		{ X86_VENDOR_AMD, 0x17, false, 0xc0010203, 1, 0xc0010204, 2 },
		{ X86_VENDOR_HYGON, 0x18, false, 0xc0010201, 0, 0xc0010200, 0 },
		{ X86_VENDOR_ZHAOXIN, 7, false, 0xc4, 3, 0x186, 0 },
		{ X86_VENDOR_UNKNOWN, 6, false, 0xc4, 0, 0x189, 0 },
	};
	for (const row& r : rows) {
		boot_cpu_data = cpu(r.vendor, r.family, 1, 1);
		if (r.arch_perfmon)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_ARCH_PERFMON);
		EXPECT_EQ(perfctr_msr_to_bit(r.perfctr), r.perfctr_bit) << std::hex << r.perfctr;
		EXPECT_EQ(evntsel_msr_to_bit(r.evntsel), r.evntsel_bit) << std::hex << r.evntsel;
	}
}

TEST_F(CpuVendor, PerfCounterClaims)
{
	boot_cpu_data = cpu(X86_VENDOR_INTEL, 6, 0x3c, 3);
	// Two users of one counter: the second is refused until the first lets go.
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 0);
	EXPECT_EQ(reserve_perfctr_nmi(0xc2), 1);
	EXPECT_EQ(reserve_evntsel_nmi(0x186), 1); // the sets are separate
	release_perfctr_nmi(0xc1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1), 1);
	// Bit 66 is the last managed one; 67 and above are always free.
	EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 66), 1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 66), 0);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 67), 1);
	EXPECT_EQ(reserve_perfctr_nmi(0xc1 + 67), 1);
	for (unsigned int m : { 0xc1u, 0xc2u, 0xc1u + 66 })
		release_perfctr_nmi(m);
	release_evntsel_nmi(0x186);
}

TEST_F(CpuVendor, FrequencyRatios)
{
	struct row {
		const char* name;
		u8 model;
		bool counters;
		std::map<u32, u64> regs;
		bool found;
		u64 base, turbo;
	} rows[] = {
		{ "atom core ratios", 0x37, true, { { 0x66a, 0x00100000 }, { 0x66c, 0x18 } }, true, 0x10, 0x18 },
		{ "grouped, first group of one core", 0x5c, true,
		  { { 0xce, 0x1800 }, { 0x1ad, 0x2224 }, { 0x1ae, 0x0201 } }, true, 0x18, 0x24 },
		{ "grouped, first group of four cores", 0x55, true,
		  { { 0xce, 0x1900 }, { 0x1ad, 0x1e2426 }, { 0x1ae, 0x080402 } }, true, 0x19, 0x24 },
		{ "knights, first non-zero delta", 0x57, true,
		  { { 0xce, 0x1500 }, { 0x1ad, (u64{ 2 } << 29) | (0x1c << 8) } }, true, 0x15, 0x1a },
		{ "four-core ratio", 0x9e, true, { { 0xce, 0x2000 }, { 0x1ad, 0x2c2d2e2f } }, true, 0x20, 0x2c },
		{ "single-core ratio when the four-core field is 0", 0x9e, true,
		  { { 0xce, 0x2000 }, { 0x1ad, 0x2f } }, true, 0x20, 0x2f },
		{ "no registers", 0x9e, true, {}, false, 0, 0 },
		// Without the counters a Skylake server takes the plain method.
		{ "group method needs the counters", 0x55, false,
		  { { 0xce, 0x1900 }, { 0x1ad, 0x1e2426 }, { 0x1ae, 0x080402 } }, true, 0x19, 0x26 },
	};
	for (const row& r : rows) {
		SetUp();
		msrs = r.regs;
		x86_cpu_info c = cpu(X86_VENDOR_INTEL, 6, r.model, 1);
		if (r.counters)
			set_cpu_cap(&c, X86_FEATURE_APERFMPERF);
		u64 base = 0, turbo = 0;
		EXPECT_EQ(freq_ratios_detect(&c, &base, &turbo), r.found) << r.name;
		if (r.found) {
			EXPECT_EQ(base, r.base) << r.name;
			EXPECT_EQ(turbo, r.turbo) << r.name;
		}
	}
}

TEST_F(CpuVendor, FrequencyScale)
{
	struct row {
		u64 acnt, mcnt, ratio;
		bool ok;
		u64 scale;
	} rows[] = {
		{ 1000000, 1000000, 1024, true, 1024 }, { 500000, 1000000, 1024, true, 512 },
		{ 1000000, 1000000, 1536, true, 682 },	 { 2000000, 1000000, 1024, true, 1024 },
		{ 1000, 0, 1024, false, 0 },		 { 1ULL << 44, 1000, 1024, false, 0 },
		{ 1, 1ULL << 40, 1024, false, 0 },	 { 1000, ~0ULL / 2, 1024, false, 0 },
	};
	for (const row& r : rows) {
		u64 scale = 0;
		EXPECT_EQ(freq_scale_compute(r.acnt, r.mcnt, r.ratio, &scale), r.ok) << r.acnt << "/" << r.mcnt;
		if (r.ok) {
			EXPECT_EQ(scale, r.scale) << r.acnt << "/" << r.mcnt;
		}
	}
	arch_turbo_freq_ratio = 1280;
	arch_set_max_freq_ratio(true);
	EXPECT_EQ(arch_max_freq_ratio, 1024u);
	arch_set_max_freq_ratio(false);
	EXPECT_EQ(arch_max_freq_ratio, 1280u);
	arch_turbo_freq_ratio = arch_max_freq_ratio = 1024;
}

} // namespace
