// The x86 rules behind the ACPI processor driver's FFH idle states and the
// CPPC registers: bus-master flags per vendor and model, MWAIT hints
// against CPUID leaf 5, register fields within an MSR, the CPPC model
// list, the preferred-core walk and the boost numerator and ratio.
#include <gtest/gtest.h>

#include <vector>

#include <asm/acpi_processor.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace {

x86_cpu_info cpu(u8 vendor, u8 family, u8 model, u8 stepping = 0)
{
	x86_cpu_info c{};
	c.vendor = vendor;
	c.family = family;
	c.model = model;
	c.stepping = stepping;
	return c;
}

struct bm_row {
	const char* what;
	x86_cpu_info c;
	unsigned int online;
	u8 bm_check, bm_control; // expected, bm_control starting at 1
};

TEST(AcpiBmFlags, VendorAndModelTable)
{
	const bm_row rows[] = {
		{"Intel always checks, old models keep arbitration", cpu(X86_VENDOR_INTEL, 6, 0xe), 4, 1, 1},
		{"Intel family 6 model 0xf and on", cpu(X86_VENDOR_INTEL, 6, 0xf), 4, 1, 0},
		{"Intel family above 0xf", cpu(X86_VENDOR_INTEL, 0x13, 1), 4, 1, 0},
		{"Intel family 0xf itself", cpu(X86_VENDOR_INTEL, 0xf, 4), 4, 1, 1},
		{"AMD before 0x17 on several CPUs", cpu(X86_VENDOR_AMD, 0x16, 0), 4, 0, 1},
		{"AMD before 0x17 alone", cpu(X86_VENDOR_AMD, 0x10, 0), 1, 1, 1},
		{"AMD 0x17 and on", cpu(X86_VENDOR_AMD, 0x19, 0x21), 8, 1, 0},
		{"Centaur family 6 model 0xf stepping 0xe", cpu(X86_VENDOR_CENTAUR, 6, 0xf, 0xe), 2, 1, 0},
		{"Centaur family 6 model 0xf stepping 0xd", cpu(X86_VENDOR_CENTAUR, 6, 0xf, 0xd), 2, 0, 1},
		{"Centaur family 7", cpu(X86_VENDOR_CENTAUR, 7, 0), 2, 1, 0},
		{"Zhaoxin", cpu(X86_VENDOR_ZHAOXIN, 7, 0x3b), 2, 1, 0},
		{"Hygon follows no rule", cpu(X86_VENDOR_HYGON, 0x18, 0), 2, 0, 1},
	};
	for (const auto& r : rows) {
		acpi_processor_flags f = {1, 7};
		acpi_bm_flags_apply(&f, r.c, r.online);
		EXPECT_EQ(f.bm_check, r.bm_check) << r.what;
		EXPECT_EQ(f.bm_control, r.bm_control) << r.what;
	}
}

struct mwait_row {
	const char* what;
	u32 hint;
	u32 ecx, edx;
	mwait_verdict verdict;
	unsigned int type;
	u32 shifted;
};

TEST(MwaitCstateCheck, HintAgainstLeaf5)
{
	const mwait_row rows[] = {
		{"0x20 is C3: EDX bits 12-15", 0x20, 3, 0x2000, mwait_verdict::ok, 3, 0x2},
		{"0x20 without C3 sub-states", 0x20, 3, 0x0f20, mwait_verdict::no_substates, 3, 0},
		{"0xf0 wraps to C0: EDX bits 0-3", 0xf0, 3, 0x1, mwait_verdict::ok, 0, 0x1},
		{"0xf0 with no C0 sub-states", 0xf0, 3, 0x10, mwait_verdict::no_substates, 0, 0x10},
		{"0x01 is C1 with its sub-state bits ignored", 0x01, 3, 0x10, mwait_verdict::ok, 1, 0x1},
		{"C8 and above have no EDX nibble", 0x70, 3, 0xffffffff, mwait_verdict::no_substates, 8, 0},
		{"0xe0 is C15", 0xe0, 3, 0xffffffff, mwait_verdict::no_substates, 15, 0},
		{"no extensions", 0x10, 2, 0x200, mwait_verdict::no_extensions, 2, 0x2},
		{"no interrupt break", 0x10, 1, 0x200, mwait_verdict::no_extensions, 2, 0x2},
	};
	for (const auto& r : rows) {
		cpuid_regs leaf5 = {64, 64, r.ecx, r.edx};
		mwait_cstate_check_result got = mwait_cstate_check(r.hint, leaf5);
		EXPECT_EQ(got.verdict, r.verdict) << r.what;
		EXPECT_EQ(got.type, r.type) << r.what;
		EXPECT_EQ(got.edx_shifted, r.shifted) << r.what;
	}
}

acpi_ffh_register field(u8 offset, u8 width)
{
	acpi_ffh_register reg{};
	reg.space_id = 0x7f; // functional fixed hardware
	reg.bit_offset = offset;
	reg.bit_width = width;
	reg.address = 0xc00102b3;
	return reg;
}

TEST(CppcFfhRegister, FieldsWithinTheMsr)
{
	acpi_ffh_register mid = field(8, 8);
	EXPECT_EQ(cppc_ffh_field(0x12345678, mid), 0x56u);
	EXPECT_EQ(cppc_ffh_merge(0x12345678, 0xab, mid), 0x1234ab78u);
	// Value bits beyond the width do not reach other fields.
	EXPECT_EQ(cppc_ffh_merge(0x12345678, 0x1ab, mid), 0x1234ab78u);

	acpi_ffh_register whole = field(0, 64);
	EXPECT_EQ(cppc_ffh_mask(whole), ~0ULL);
	EXPECT_EQ(cppc_ffh_field(0xfedcba9876543210ULL, whole), 0xfedcba9876543210ULL);

	acpi_ffh_register top = field(56, 8);
	EXPECT_EQ(cppc_ffh_field(0xab00000000000000ULL, top), 0xabu);
	EXPECT_EQ(cppc_ffh_merge(0, 0xcd, top), 0xcd00000000000000ULL);

	// Firmware fields that run past bit 63 keep the bits that exist;
	// empty ones read 0 and leave the register as it was.
	EXPECT_EQ(cppc_ffh_mask(field(60, 8)), 0xf000000000000000ULL);
	EXPECT_EQ(cppc_ffh_mask(field(8, 0)), 0u);
	EXPECT_EQ(cppc_ffh_mask(field(64, 8)), 0u);
	EXPECT_EQ(cppc_ffh_merge(0x1234, 0xff, field(8, 0)), 0x1234u);
}

TEST(CppcSupport, ModelsAndFeatureBit)
{
	struct row {
		x86_cpu_info c;
		bool feature;
		bool supported;
	} rows[] = {
		{cpu(X86_VENDOR_AMD, 0x19, 0x00), false, true},
		{cpu(X86_VENDOR_AMD, 0x19, 0x0f), false, true},
		{cpu(X86_VENDOR_AMD, 0x19, 0x10), false, false},
		{cpu(X86_VENDOR_AMD, 0x19, 0x10), true, true},
		{cpu(X86_VENDOR_AMD, 0x19, 0x2f), false, true},
		{cpu(X86_VENDOR_AMD, 0x19, 0x30), false, false},
		{cpu(X86_VENDOR_HYGON, 0x17, 0x30), false, true},
		{cpu(X86_VENDOR_AMD, 0x17, 0x7f), false, true},
		{cpu(X86_VENDOR_AMD, 0x17, 0x2f), false, false},
		{cpu(X86_VENDOR_AMD, 0x1a, 0x02), true, true},
		{cpu(X86_VENDOR_INTEL, 0x19, 0x01), true, false},
	};
	for (auto& r : rows) {
		if (r.feature)
			set_cpu_cap(&r.c, X86_FEATURE_CPPC);
		EXPECT_EQ(cppc_cpu_supported(r.c), r.supported)
			<< "vendor " << int(r.c.vendor) << " family " << int(r.c.family) << " model " << int(r.c.model);
	}
}

// The highest performance per CPU the fake reader answers with; a
// negative entry is that error.
std::vector<long long> highest_table;
std::vector<unsigned int> highest_asked;

int fake_highest(unsigned int cpu, u64* perf)
{
	highest_asked.push_back(cpu);
	long long v = highest_table.at(cpu);
	if (v < 0)
		return static_cast<int>(v);
	*perf = static_cast<u64>(v);
	return 0;
}

struct scan_result {
	int err;
	bool differ;
	u64 first;
	std::vector<unsigned int> asked;
};

scan_result scan(std::vector<long long> table, std::vector<unsigned int> online)
{
	highest_table = std::move(table);
	highest_asked.clear();
	cpumask mask;
	cpumask_clear(&mask);
	for (unsigned int c : online)
		cpumask_set_cpu(c, &mask);
	scan_result r{};
	r.first = 12345;
	r.err = prefcore_scan(&mask, fake_highest, &r.differ, &r.first);
	r.asked = highest_asked;
	return r;
}

TEST(Prefcore, WalkOverOnlineCpus)
{
	// All equal: no preferred cores, every online CPU asked, the value kept.
	scan_result same = scan({166, 166, 166, 166}, {0, 1, 2, 3});
	EXPECT_EQ(same.err, 0);
	EXPECT_FALSE(same.differ);
	EXPECT_EQ(same.first, 166u);
	EXPECT_EQ(same.asked, (std::vector<unsigned int>{0, 1, 2, 3}));

	// The first difference ends the walk; offline CPUs are not asked.
	scan_result differ = scan({231, 0, 231, 236, 231}, {0, 2, 3, 4});
	EXPECT_EQ(differ.err, 0);
	EXPECT_TRUE(differ.differ);
	EXPECT_EQ(differ.first, 231u);
	EXPECT_EQ(differ.asked, (std::vector<unsigned int>{0, 2, 3}));

	// A reader's error is the answer at once.
	scan_result failed = scan({200, -ENODEV, 100}, {0, 1, 2});
	EXPECT_EQ(failed.err, -ENODEV);
	EXPECT_EQ(failed.asked, (std::vector<unsigned int>{0, 1}));
}

TEST(BoostNumerator, ChoiceAndRatio)
{
	struct row {
		bool prefcore, zen4;
		u8 model;
		u64 first, numerator;
	} rows[] = {
		{false, true, 0x74, 200, 200}, {true, true, 0x70, 200, 196}, {true, true, 0x7f, 200, 196},
		{true, true, 0x80, 200, 166},  {true, false, 0x74, 200, 166}, {true, true, 0x6f, 200, 166},
	};
	for (const auto& r : rows)
		EXPECT_EQ(boost_numerator_choose(r.prefcore, r.zen4, r.model, r.first), r.numerator)
			<< r.prefcore << r.zen4 << " model " << int(r.model);

	// Midway between boost and nominal, on the 1024 scale.
	EXPECT_EQ(cppc_boost_ratio(166, 120), ((166u * 1024 / 120) + 1024) / 2);
	EXPECT_EQ(cppc_boost_ratio(166, 120), 1220u);
	EXPECT_EQ(cppc_boost_ratio(100, 100), 1024u);
	EXPECT_EQ(cppc_boost_ratio(166, 0), 0u);
}

} // namespace
