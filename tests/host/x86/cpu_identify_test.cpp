// CPU identification from recorded CPUID leaves of real processors: vendor,
// family/model/stepping decoding, capability words, address sizes, brand
// strings, the CPUID-limit release, forced and dependent bits, RDRAND.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <asm/cpu_probe.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace {

using leaf_key = std::pair<u32, u32>;

struct recorded_cpu {
	const char* name;
	std::map<leaf_key, cpuid_regs> leaves;
};

// The brand string leaves 0x80000002-0x80000004 of a 48-byte text.
void put_brand(std::map<leaf_key, cpuid_regs>& leaves, const char* brand)
{
	char buf[48] = {};
	std::memcpy(buf, brand, std::min<size_t>(std::strlen(brand), 48));
	for (u32 i = 0; i < 3; i++) {
		cpuid_regs r;
		std::memcpy(&r, buf + 16 * i, 16);
		leaves[{ 0x80000002 + i, 0 }] = r;
	}
}

cpuid_regs vendor_leaf(u32 max, const char* vendor)
{
	cpuid_regs r{};
	r.eax = max;
	std::memcpy(&r.ebx, vendor, 4);
	std::memcpy(&r.edx, vendor + 4, 4);
	std::memcpy(&r.ecx, vendor + 8, 4);
	return r;
}

// The processor being identified, and the MSR the CPUID-limit release uses.
const recorded_cpu* current;
std::map<u32, u64> msrs;
bool rdrand_stuck;
unsigned long rdrand_next = 0x1234;

void fake_cpuid(u32 leaf, u32 subleaf, cpuid_regs* out)
{
	*out = {};
	auto it = current->leaves.find({ leaf, subleaf });
	if (it == current->leaves.end())
		it = current->leaves.find({ leaf, 0 });
	if (it != current->leaves.end() && (subleaf == 0 || it->first.second == subleaf))
		*out = it->second;
	// A processor with the limit bit set reports at most leaf 2.
	if (leaf == 0 && (msrs[0x1a0] & (1u << 22)) && out->eax > 2)
		out->eax = 2;
}

int fake_read_msr(u32 msr, u64* v)
{
	auto it = msrs.find(msr);
	if (it == msrs.end()) {
		*v = 0;
		return -5;
	}
	*v = it->second;
	return 0;
}

int fake_write_msr(u32 msr, u64 v)
{
	if (!msrs.count(msr))
		return -5;
	msrs[msr] = v;
	return 0;
}

bool fake_rdrand(unsigned long* v)
{
	*v = rdrand_stuck ? 0xabcd : (rdrand_next += 0x9e3779b97f4a7c15UL);
	return true;
}

unsigned long cr4_bits;
void fake_cr4_update(unsigned long set, unsigned long clear) { cr4_bits = (cr4_bits & ~clear) | set; }
unsigned long fake_flags() { return 0x2; }

const cpu_probe_ops fake_probe = { fake_cpuid, fake_read_msr, fake_write_msr, fake_rdrand, fake_cr4_update,
				   fake_flags };

recorded_cpu coffee_lake()
{
	recorded_cpu c{ "Intel Core i7-8700K", {} };
	c.leaves[{ 0, 0 }] = vendor_leaf(0x16, "GenuineIntel");
	c.leaves[{ 1, 0 }] = { 0x000906ea, 0x00100800, 0x7ffafbff, 0xbfebfbff };
	c.leaves[{ 6, 0 }] = { 0x000027f7, 0x2, 0x9, 0x0 };
	c.leaves[{ 7, 0 }] = { 0x0, 0x029c6fbf, 0x40000000, 0xbc000600 };
	c.leaves[{ 0xd, 1 }] = { 0xf, 0, 0, 0 };
	c.leaves[{ 0x80000000, 0 }] = { 0x80000008, 0, 0, 0 };
	c.leaves[{ 0x80000001, 0 }] = { 0, 0, 0x00000121, 0x2c100800 };
	c.leaves[{ 0x80000006, 0 }] = { 0, 0, 0x01006040, 0 };
	c.leaves[{ 0x80000007, 0 }] = { 0, 0, 0, 0x100 };
	c.leaves[{ 0x80000008, 0 }] = { 0x00003027, 0, 0, 0 };
	put_brand(c.leaves, "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz");
	return c;
}

recorded_cpu zen2()
{
	recorded_cpu c{ "AMD Ryzen 7 3700X", {} };
	c.leaves[{ 0, 0 }] = vendor_leaf(0x10, "AuthenticAMD");
	c.leaves[{ 1, 0 }] = { 0x00870f10, 0x000c0800, 0x7ed8320b, 0x178bfbff };
	c.leaves[{ 7, 0 }] = { 0x0, 0x219c91a9, 0x00400004, 0x0 };
	c.leaves[{ 0xd, 1 }] = { 0xf, 0, 0, 0 };
	c.leaves[{ 0x80000000, 0 }] = { 0x8000001f, 0, 0, 0 };
	c.leaves[{ 0x80000001, 0 }] = { 0x00870f10, 0x20000000, 0x75c237ff, 0x2fd3fbff };
	c.leaves[{ 0x80000005, 0 }] = { 0, 0, 0x20080140, 0x20080140 };
	c.leaves[{ 0x80000006, 0 }] = { 0, 0x48006400, 0x02006140, 0 };
	c.leaves[{ 0x80000008, 0 }] = { 0x00003030, 0x010eb757, 0x0000700f, 0 };
	put_brand(c.leaves, "AMD Ryzen 7 3700X 8-Core Processor             ");
	return c;
}

recorded_cpu northwood()
{
	recorded_cpu c{ "Intel Pentium 4", {} };
	c.leaves[{ 0, 0 }] = vendor_leaf(0x2, "GenuineIntel");
	c.leaves[{ 1, 0 }] = { 0x00000f29, 0x00010809, 0x00004400, 0xbfebfbff };
	c.leaves[{ 0x80000000, 0 }] = { 0x80000004, 0, 0, 0 };
	put_brand(c.leaves, "              Intel(R) Pentium(R) 4 CPU 2.80GHz");
	return c;
}

recorded_cpu qemu_k8()
{
	recorded_cpu c{ "QEMU Virtual CPU", {} };
	c.leaves[{ 0, 0 }] = vendor_leaf(0xd, "AuthenticAMD");
	c.leaves[{ 1, 0 }] = { 0x00060fb1, 0x00000800, 0x80802001, 0x078bfbfd };
	c.leaves[{ 0x80000000, 0 }] = { 0x8000000a, 0, 0, 0 };
	c.leaves[{ 0x80000001, 0 }] = { 0x00060fb1, 0, 0x00000065, 0x2193fbfd };
	c.leaves[{ 0x80000008, 0 }] = { 0x00003028, 0, 0, 0 };
	put_brand(c.leaves, "QEMU Virtual CPU version 2.5+");
	return c;
}

struct identify_row {
	recorded_cpu (*make)();
	const char* vendor_id;
	u8 vendor;
	u8 family, model, stepping;
	const char* model_id;
	u8 phys_bits, virt_bits;
	std::vector<const char*> present;
	std::vector<const char*> absent;
	const char* model_line;
};

const identify_row identify_rows[] = {
	{ coffee_lake, "GenuineIntel", X86_VENDOR_INTEL, 6, 0x9e, 0xa, "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", 39,
	  48, { "sse4_2", "avx", "avx2", "smep", "smap", "lm", "nx", "pdpe1gb", "rdtscp", "xsaves", "arat", "fma" },
	  { "hypervisor", "svm", "la57" },
	  "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz (family: 0x6, model: 0x9e, stepping: 0xa)\n" },
	{ zen2, "AuthenticAMD", X86_VENDOR_AMD, 0x17, 0x71, 0x0, "AMD Ryzen 7 3700X 8-Core Processor", 48, 48,
	  { "svm", "sse4a", "topoext", "avx2", "sha_ni", "clzero", "perfctr_core", "umip" }, { "hypervisor", "vmx" },
	  "AMD Ryzen 7 3700X 8-Core Processor (family: 0x17, model: 0x71, stepping: 0x0)\n" },
	{ northwood, "GenuineIntel", X86_VENDOR_INTEL, 0xf, 0x2, 0x9, "Intel(R) Pentium(R) 4 CPU 2.80GHz", 36, 48,
	  { "sse2", "ht", "pbe", "cid", "xtpr" }, { "lm", "nx", "pni" },
	  "Intel(R) Pentium(R) 4 CPU 2.80GHz (family: 0xf, model: 0x2, stepping: 0x9)\n" },
	{ qemu_k8, "AuthenticAMD", X86_VENDOR_AMD, 0xf, 0x6b, 0x1, "QEMU Virtual CPU version 2.5+", 40, 48,
	  { "hypervisor", "lm", "nx", "svm", "pni", "cx16", "syscall" }, { "avx", "smap" },
	  "AMD QEMU Virtual CPU version 2.5+ (family: 0xf, model: 0x6b, stepping: 0x1)\n" },
};

int bit_of(const char* name)
{
	for (unsigned int b = 0; b < NFEATURE_BITS; b++)
		if (!std::strcmp(x86_cap_flags[b], name))
			return static_cast<int>(b);
	ADD_FAILURE() << "no feature named " << name;
	return 0;
}

class CpuIdentify : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpu_probe = &fake_probe;
		cpu_vendors_fill();
		std::memset(forced_caps_set, 0, sizeof(forced_caps_set));
		std::memset(forced_caps_cleared, 0, sizeof(forced_caps_cleared));
		msrs.clear();
		boot_cpu_data = {};
		rdrand_stuck = false;
		x86_host::log_clear();
	}
	void identify(const recorded_cpu& cpu, x86_cpu_info* c)
	{
		current = &cpu;
		cpu_identify(c);
	}
};

TEST_F(CpuIdentify, RecordedProcessors)
{
	// As at boot, where early identification forces "cpuid".
	forced_caps_set[X86_FEATURE_CPUID / 32] |= 1u << (X86_FEATURE_CPUID % 32);
	for (const identify_row& row : identify_rows) {
		recorded_cpu cpu = row.make();
		// Firmware that locked the feature control with VMX allowed, so
		// that Intel set-up keeps the processor's own word 4.
		msrs[0x3a] = 1 | 4;
		SCOPED_TRACE(cpu.name);
		x86_cpu_info c{};
		identify(cpu, &c);
		EXPECT_STREQ(c.vendor_id, row.vendor_id);
		EXPECT_EQ(c.vendor, row.vendor);
		EXPECT_EQ(c.family, row.family);
		EXPECT_EQ(c.model, row.model);
		EXPECT_EQ(c.stepping, row.stepping);
		EXPECT_STREQ(c.model_id, row.model_id);
		EXPECT_EQ(c.phys_bits, row.phys_bits);
		EXPECT_EQ(c.virt_bits, row.virt_bits);
		EXPECT_EQ(c.cache_bits, row.phys_bits);
		for (const char* f : row.present)
			EXPECT_TRUE(cpu_has(&c, bit_of(f))) << f;
		for (const char* f : row.absent)
			EXPECT_FALSE(cpu_has(&c, bit_of(f))) << f;
		// Words 0, 1, 4 and 6 are the raw registers.
		const cpuid_regs leaf1 = cpu.leaves[leaf_key(1, 0)];
		const cpuid_regs ext1 = cpu.leaves[leaf_key(0x80000001, 0)];
		EXPECT_EQ(c.capability[0], leaf1.edx);
		EXPECT_EQ(c.capability[4], leaf1.ecx);
		EXPECT_EQ(c.capability[1], ext1.edx);

		x86_host::log_clear();
		cpu_model_print(&c);
		EXPECT_EQ(x86_host::log(), row.model_line);
	}
}

TEST_F(CpuIdentify, CpuidLimitIsReleasedOnIntel)
{
	recorded_cpu cpu = coffee_lake();
	msrs[0x1a0] = 1u << 22;
	x86_cpu_info c{};
	identify(cpu, &c);
	EXPECT_EQ(msrs[0x1a0] & (1u << 22), 0u);
	EXPECT_EQ(c.cpuid_level, 0x16);
	EXPECT_TRUE(cpu_has(&c, bit_of("avx2")));
}

TEST_F(CpuIdentify, ExtendedLevelWithoutSignatureIsIgnored)
{
	recorded_cpu cpu = northwood();
	cpu.leaves[{ 0x80000000, 0 }] = { 0x00000002, 0, 0, 0 };
	cpu.leaves[{ 0x80000001, 0 }] = { 0, 0, 0xffffffff, 0xffffffff };
	x86_cpu_info c{};
	identify(cpu, &c);
	EXPECT_EQ(c.ext_cpuid_level, 0u);
	EXPECT_EQ(c.capability[1], 0u);
	EXPECT_EQ(c.capability[6], 0u);
	// No brand string: family/model text instead.
	EXPECT_STREQ(c.model_id, "0f/02");
}

TEST_F(CpuIdentify, EmptyBrandGetsFamilyModel)
{
	recorded_cpu cpu{ "Xeon without brand", {} };
	cpu.leaves[{ 0, 0 }] = vendor_leaf(0xd, "GenuineIntel");
	cpu.leaves[{ 1, 0 }] = { 0x00050654, 0, 0, 0x00000001 };
	cpu.leaves[{ 0x80000000, 0 }] = { 0x80000008, 0, 0, 0 };
	x86_cpu_info c{};
	identify(cpu, &c);
	EXPECT_EQ(c.model, 0x55);
	EXPECT_STREQ(c.model_id, "06/55");
}

TEST_F(CpuIdentify, UnknownVendorUsesGenericInit)
{
	recorded_cpu cpu{ "unknown", {} };
	cpu.leaves[{ 0, 0 }] = vendor_leaf(0x1, "SomeVendorXY");
	cpu.leaves[{ 1, 0 }] = { 0x00000633, 0, 0, 0x1 };
	cpu.leaves[{ 0x80000000, 0 }] = { 0x80000006, 0, 0, 0 };
	cpu.leaves[{ 0x80000005, 0 }] = { 0, 0, 0x20000000, 0x40000000 };
	cpu.leaves[{ 0x80000006, 0 }] = { 0, 0x00400040, 0x01000000, 0 };
	x86_cpu_info c{};
	identify(cpu, &c);
	EXPECT_EQ(c.vendor, X86_VENDOR_UNKNOWN);
	EXPECT_EQ(this_cpu_ops->vendor, X86_VENDOR_UNKNOWN);
	// The generic init reads the L2 size and the TLB entries.
	EXPECT_EQ(c.cache_size, 0x100u);
	EXPECT_EQ(c.tlb_size, 0x80);
	EXPECT_NE(x86_host::log().find("CPU: vendor_id 'SomeVendorXY' unknown, using generic init.\n"
				       "CPU: Your system may be unstable.\n"),
		  std::string::npos);
}

TEST_F(CpuIdentify, LevelFilterClearsMonitor)
{
	recorded_cpu cpu{ "old", {} };
	cpu.leaves[{ 0, 0 }] = vendor_leaf(0x4, "GenuineIntel");
	cpu.leaves[{ 1, 0 }] = { 0x00000f43, 0, 1u << 3, 0x1 };
	x86_cpu_info c{};
	identify(cpu, &c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_MONITOR));
	EXPECT_NE(x86_host::log().find("CPU: CPU feature monitor disabled, no CPUID level 0x5\n"), std::string::npos);
}

TEST_F(CpuIdentify, ForcedCapabilities)
{
	recorded_cpu cpu = qemu_k8();
	forced_caps_set[X86_FEATURE_CPUID / 32] |= 1u << (X86_FEATURE_CPUID % 32);
	forced_caps_cleared[X86_FEATURE_NX / 32] |= 1u << (X86_FEATURE_NX % 32);
	x86_cpu_info c{};
	identify(cpu, &c);
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_CPUID));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_NX));
	// With "cpuid" the address sizes come from leaf 0x80000008.
	EXPECT_EQ(c.phys_bits, 40);
}

TEST_F(CpuIdentify, ClearingAvxClearsItsDependants)
{
	recorded_cpu cpu = zen2();
	x86_cpu_info c{};
	identify(cpu, &c);
	ASSERT_TRUE(cpu_has(&c, bit_of("avx2")));
	ASSERT_TRUE(cpu_has(&c, bit_of("fma")));
	for (unsigned int b : { bit_of("avx512f"), bit_of("avx512vl"), bit_of("avx512_vnni"), bit_of("vaes") })
		set_cpu_cap(&c, b);
	cpu_feature_clear(&c, bit_of("avx"));
	for (const char* f : { "avx", "fma", "vaes", "avx2", "avx512f", "avx512vl", "avx512_vnni" })
		EXPECT_FALSE(cpu_has(&c, bit_of(f))) << f;
	EXPECT_TRUE(cpu_has(&c, bit_of("sse4_2")));
}

TEST_F(CpuIdentify, ClearingXsaveFollowsChains)
{
	recorded_cpu cpu = coffee_lake();
	x86_cpu_info c{};
	identify(cpu, &c);
	set_cpu_cap(&c, bit_of("amx_tile"));
	set_cpu_cap(&c, feature(10, 4));
	set_cpu_cap(&c, bit_of("enqcmd"));
	cpu_feature_clear(&c, X86_FEATURE_XSAVE);
	for (const char* f : { "xsave", "xsaveopt", "xsavec", "xsaves", "avx", "xgetbv1", "amx_tile", "enqcmd", "avx2" })
		EXPECT_FALSE(cpu_has(&c, bit_of(f))) << f;
	EXPECT_FALSE(cpu_has(&c, feature(10, 4)));
}

TEST_F(CpuIdentify, SetupClearKeepsLaterProcessorsClear)
{
	recorded_cpu cpu = coffee_lake();
	current = &cpu;
	cpu_identify(&boot_cpu_data);
	setup_cpu_feature_clear(bit_of("avx2"));
	EXPECT_FALSE(cpu_has(&boot_cpu_data, bit_of("avx2")));
	x86_cpu_info second{};
	cpu_identify(&second);
	EXPECT_FALSE(cpu_has(&second, bit_of("avx2")));
	EXPECT_TRUE(cpu_has(&second, bit_of("avx")));
}

TEST_F(CpuIdentify, SecondaryProcessorNarrowsBootRecord)
{
	recorded_cpu cpu = coffee_lake();
	current = &cpu;
	cpu_identify(&boot_cpu_data);
	ASSERT_TRUE(cpu_has(&boot_cpu_data, bit_of("avx2")));
	recorded_cpu lesser = coffee_lake();
	lesser.leaves[{ 7, 0 }].ebx &= ~(1u << 5);
	lesser.leaves[{ 1, 0 }].ecx |= 1u << 31; // an extra bit does not spread
	x86_cpu_info second{};
	current = &lesser;
	cpu_identify(&second);
	EXPECT_FALSE(cpu_has(&boot_cpu_data, bit_of("avx2")));
	EXPECT_FALSE(cpu_has(&boot_cpu_data, X86_FEATURE_HYPERVISOR));
}

TEST_F(CpuIdentify, StuckRdrandIsDisabled)
{
	recorded_cpu cpu = coffee_lake();
	rdrand_stuck = true;
	x86_cpu_info c{};
	identify(cpu, &c);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_RDRAND));
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_RDSEED));
	EXPECT_NE(x86_host::log().find("RDRAND is not reliable on this platform; disabling.\n"), std::string::npos);

	rdrand_stuck = false;
	x86_cpu_info d{};
	identify(cpu, &d);
	EXPECT_TRUE(cpu_has(&d, X86_FEATURE_RDRAND));
}

TEST_F(CpuIdentify, MatchTable)
{
	recorded_cpu cpu = coffee_lake();
	current = &cpu;
	cpu_identify(&boot_cpu_data);
	const x86_cpu_id table[] = {
		{ X86_VENDOR_AMD, 0, 0, 0, 0, X86_CPU_ID_VALID, 1 },
		{ X86_VENDOR_INTEL, 6, 0x9e, 1u << 9, 0, X86_CPU_ID_VALID, 2 },      // wrong stepping
		{ X86_VENDOR_INTEL, 6, 0x9e, 1u << 10, 0, X86_CPU_ID_VALID, 3 },
		{ X86_VENDOR_ANY, 0, 0, 0, 0, X86_CPU_ID_VALID, 4 },
		{},
	};
	const x86_cpu_id* m = x86_match_cpu(table);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->driver_data, 3u);

	const x86_cpu_id by_feature[] = {
		{ X86_VENDOR_ANY, 0, 0, 0, static_cast<u16>(bit_of("svm")), X86_CPU_ID_VALID, 1 },
		{ X86_VENDOR_ANY, 0, 0, 0, 0, 0, 2 }, // not valid: ends the table
		{ X86_VENDOR_ANY, 0, 0, 0, 0, X86_CPU_ID_VALID, 3 },
	};
	EXPECT_EQ(x86_match_cpu(by_feature), nullptr);
}

// A server model that keeps an inventory number without enumerating it.
recorded_cpu skylake_server()
{
	recorded_cpu c = coffee_lake();
	c.name = "Intel Xeon (Skylake-SP)";
	c.leaves[{ 1, 0 }].eax = 0x00050654;
	return c;
}

recorded_cpu zen2_with_ppin()
{
	recorded_cpu c = zen2();
	c.leaves[{ 0x80000008, 0 }].ebx |= 1u << 23;
	return c;
}

struct ppin_row {
	const char* what;
	recorded_cpu (*make)();
	u32 ctl_msr, number_msr;
	bool ctl_present;
	u64 ctl;
	bool number_present;
	u64 number;
	const char* feature;
	bool has_feature;
	u64 ppin;
	u64 ctl_after;
};

const ppin_row ppin_rows[] = {
	{ "control unreadable", skylake_server, 0x4e, 0x4f, false, 0, true, 0x1234, "intel_ppin", false, 0, 0 },
	{ "locked off", skylake_server, 0x4e, 0x4f, true, 1, true, 0x1234, "intel_ppin", false, 0, 1 },
	{ "off, switched on", skylake_server, 0x4e, 0x4f, true, 0, true, 0xfeedULL << 32, "intel_ppin", true,
	  0xfeedULL << 32, 2 },
	{ "locked on", skylake_server, 0x4e, 0x4f, true, 3, true, 0x77, "intel_ppin", true, 0x77, 3 },
	{ "number unreadable", skylake_server, 0x4e, 0x4f, true, 2, false, 0, "intel_ppin", false, 0, 2 },
	{ "AMD enumerated", zen2_with_ppin, 0xc00102f0, 0xc00102f1, true, 2, true, 0xabcdef, "amd_ppin", true,
	  0xabcdef, 2 },
	{ "model without a number", coffee_lake, 0x4e, 0x4f, true, 2, true, 0x55, "intel_ppin", false, 0, 2 },
};

TEST_F(CpuIdentify, InventoryNumber)
{
	for (const ppin_row& row : ppin_rows) {
		SCOPED_TRACE(row.what);
		msrs.clear();
		if (row.ctl_present)
			msrs[row.ctl_msr] = row.ctl;
		if (row.number_present)
			msrs[row.number_msr] = row.number;
		recorded_cpu cpu = row.make();
		boot_cpu_data = {};
		identify(cpu, &boot_cpu_data);
		EXPECT_EQ(cpu_has(&boot_cpu_data, bit_of(row.feature)), row.has_feature);
		EXPECT_EQ(boot_cpu_data.ppin, row.ppin);
		if (row.ctl_present) {
			EXPECT_EQ(msrs[row.ctl_msr], row.ctl_after);
		}
	}
}

TEST_F(CpuIdentify, MinimumMicrocodeRevision)
{
	recorded_cpu cpu = coffee_lake(); // Intel 6/0x9e stepping 0xa
	identify(cpu, &boot_cpu_data);
	const x86_cpu_desc table[] = {
		{ 6, X86_VENDOR_AMD, 0x9e, 0xa, 0x10 },	  // other vendor
		{ 6, X86_VENDOR_INTEL, 0x9e, 0xb, 0x20 }, // other stepping
		{ 6, X86_VENDOR_INTEL, 0x9e, 0xa, 0xca },
		{ 6, X86_VENDOR_INTEL, 0x9e, 0xa, 0x01 }, // never reached
		{},
	};
	const struct {
		u32 microcode;
		bool ok;
	} rows[] = { { 0xc9, false }, { 0xca, true }, { 0xde, true } };
	for (const auto& r : rows) {
		boot_cpu_data.microcode = r.microcode;
		EXPECT_EQ(x86_cpu_has_min_microcode_rev(table), r.ok) << r.microcode;
	}
	const x86_cpu_desc none[] = { { 0x17, X86_VENDOR_AMD, 0x71, 0, 0 }, {} };
	EXPECT_FALSE(x86_cpu_has_min_microcode_rev(none));
	// A family-0 entry with a model still counts; only both zero end it.
	const x86_cpu_desc family0[] = { { 0, X86_VENDOR_AMD, 1, 0, 0 }, { 6, X86_VENDOR_INTEL, 0x9e, 0xa, 0 }, {} };
	EXPECT_TRUE(x86_cpu_has_min_microcode_rev(family0));
}

TEST_F(CpuIdentify, ArchCapabilities)
{
	recorded_cpu cpu = coffee_lake();
	cpu.leaves[{ 7, 0 }].edx &= ~(1u << 29);
	msrs[0x10a] = 0x2a;
	identify(cpu, &boot_cpu_data);
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES));
	EXPECT_EQ(cpu_read_arch_capabilities(), 0u);

	cpu.leaves[{ 7, 0 }].edx |= 1u << 29;
	identify(cpu, &boot_cpu_data);
	EXPECT_EQ(cpu_read_arch_capabilities(), 0x2au);
	msrs.erase(0x10a); // enumerated but faulting
	EXPECT_EQ(cpu_read_arch_capabilities(), 0u);
}

TEST_F(CpuIdentify, FeaturesChangedByMicrocode)
{
	recorded_cpu cpu = coffee_lake();
	identify(cpu, &boot_cpu_data);
	x86_cpu_info before{};
	cpu_snapshot_caps(&before);

	x86_host::log_clear();
	cpu_recheck_after_microcode(&before);
	EXPECT_EQ(x86_host::log(), "");

	cpu.leaves[{ 7, 0 }].edx |= 1u << 14; // "serialize" appears
	cpu_recheck_after_microcode(&before);
	const std::string& log = x86_host::log();
	EXPECT_NE(log.find("x86/CPU: CPU features have changed after loading microcode, but might not take "
			   "effect.\n"),
		  std::string::npos);
	EXPECT_NE(log.find("x86/CPU: Please consider either early loading through initrd/built-in or a potential "
			   "BIOS update.\n"),
		  std::string::npos);
}

void host_cpuid(u32 leaf, u32 subleaf, cpuid_regs* r)
{
	asm volatile("cpuid" : "=a"(r->eax), "=b"(r->ebx), "=c"(r->ecx), "=d"(r->edx) : "a"(leaf), "c"(subleaf));
}

const cpu_probe_ops host_probe = { host_cpuid, fake_read_msr, fake_write_msr, fake_rdrand, fake_cr4_update,
				   fake_flags };

// The processor this test runs on, through the real instruction: the
// decoded fields agree with the raw leaves.
TEST_F(CpuIdentify, HostProcessor)
{
	cpu_probe = &host_probe;
	x86_cpu_info c{};
	cpu_detect_basic(&c);
	cpu_select_vendor(&c);
	cpu_read_capabilities(&c);
	cpu_read_brand_string(&c);
	u32 a, b, cx, d;
	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(cx), "=d"(d) : "a"(1), "c"(0));
	unsigned int fam = (a >> 8) & 0xf;
	if (fam == 0xf)
		fam += (a >> 20) & 0xff;
	EXPECT_EQ(c.family, fam);
	EXPECT_EQ(c.stepping, a & 0xf);
	EXPECT_EQ(c.capability[0], d);
	EXPECT_EQ(std::strlen(c.vendor_id), 12u);
	if (c.model_id[0]) {
		EXPECT_NE(c.model_id[0], ' ');
		EXPECT_NE(c.model_id[std::strlen(c.model_id) - 1], ' ');
	}
}

} // namespace
