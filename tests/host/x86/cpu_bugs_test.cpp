// The vulnerability classification per processor model and the mitigation
// choices per boot parameter, with the texts the vulnerability files show.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <asm/cpu_bugs.h>
#include <asm/cpu_probe.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace {

auto& msrs = x86_host::table_msrs();
const cpu_probe_ops& probe = *x86_host::table_probe();

constexpr u32 MSR_ARCH_CAPABILITIES = 0x10a;

// The bug names set on the boot CPU, in bit order.
std::string bug_names()
{
	std::string out;
	for (unsigned int b = 0; b < NBUGINTS * 32; b++) {
		if (boot_cpu_has(NFEATURE_BITS + b) && x86_bug_flags[b][0])
			out += std::string(out.empty() ? "" : " ") + x86_bug_flags[b];
	}
	return out;
}

struct cpu_model {
	u8 vendor, family, model, stepping;
	std::vector<unsigned int> features;
	u64 caps; // architecture capabilities; 0 leaves the register out
};

void boot_as(const cpu_model& m)
{
	boot_cpu_data = {};
	std::memset(forced_caps_set, 0, sizeof(forced_caps_set));
	std::memset(forced_caps_cleared, 0, sizeof(forced_caps_cleared));
	boot_cpu_data.vendor = m.vendor;
	boot_cpu_data.family = m.family;
	boot_cpu_data.model = m.model;
	boot_cpu_data.stepping = m.stepping;
	boot_cpu_data.phys_bits = 46;
	for (unsigned int f : m.features)
		set_cpu_cap(&boot_cpu_data, f);
	msrs.clear();
	if (m.caps) {
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_ARCH_CAPABILITIES);
		msrs[MSR_ARCH_CAPABILITIES] = m.caps;
	}
	cpu_probe = &probe;
	cpu_classify_vulnerabilities(&boot_cpu_data);
	mitigations_reset();
	x86_host::log_clear();
}

class CpuBugs : public ::testing::Test {
protected:
	void TearDown() override { cpu_probe = nullptr; }
};

constexpr u8 INTEL = X86_VENDOR_INTEL, AMD = X86_VENDOR_AMD;
const unsigned int HV = X86_FEATURE_HYPERVISOR, AVX = X86_FEATURE_AVX, RDRAND = X86_FEATURE_RDRAND;

struct classify_row {
	const char* what;
	cpu_model cpu;
	const char* bugs;
};

const classify_row classify_rows[] = {
	{"family 4 of any vendor", {AMD, 4, 0, 0, {}, 0}, "itlb_multihit"},
	{"family 4 without page-size machine checks", {INTEL, 4, 0, 0, {}, ARCH_CAP_PSCHANGE_MC_NO}, ""},
	{"Intel 0x55 stepping 3",
	 {INTEL, 6, 0x55, 3, {AVX, RDRAND}, 0},
	 "cpu_meltdown spectre_v1 spectre_v2 spec_store_bypass l1tf mds swapgs itlb_multihit mmio_stale_data retbleed "
	 "gds vmscape"},
	{"Intel 0x55 stepping 7: the later steppings' entry",
	 {INTEL, 6, 0x55, 7, {AVX, RDRAND}, 0},
	 "cpu_meltdown spectre_v1 spectre_v2 spec_store_bypass l1tf mds swapgs itlb_multihit mmio_stale_data retbleed "
	 "gds its vmscape"},
	{"Intel 0x9e guest: its from the hypervisor, no vmscape",
	 {INTEL, 6, 0x9e, 10, {AVX, RDRAND, HV, X86_FEATURE_RTM}, 0},
	 "cpu_meltdown spectre_v1 spectre_v2 spec_store_bypass l1tf mds swapgs taa itlb_multihit srbds "
	 "mmio_stale_data retbleed gds bhi its"},
	{"RFDS_NO wins over RFDS_CLEAR and the table",
	 {INTEL, 6, 0x97, 2, {}, ARCH_CAP_RFDS_NO | ARCH_CAP_RFDS_CLEAR | ARCH_CAP_RDCL_NO | ARCH_CAP_MDS_NO |
				     ARCH_CAP_PSCHANGE_MC_NO | ARCH_CAP_SSB_NO | ARCH_CAP_ITS_NO},
	 "spectre_v1 spectre_v2 swapgs vmscape"},
	{"RFDS_CLEAR marks an unlisted model",
	 {INTEL, 6, 0x9e, 10, {}, ARCH_CAP_RFDS_CLEAR | ARCH_CAP_RDCL_NO | ARCH_CAP_MDS_NO | ARCH_CAP_PSCHANGE_MC_NO |
				      ARCH_CAP_SSB_NO | ARCH_CAP_ITS_NO | ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO |
				      ARCH_CAP_PSDP_NO},
	 "spectre_v1 spectre_v2 swapgs retbleed rfds vmscape"},
	{"Enhanced IBRS: PBRSB and BHI",
	 {INTEL, 6, 0xa7, 1, {}, ARCH_CAP_IBRS_ALL | ARCH_CAP_RDCL_NO | ARCH_CAP_MDS_NO | ARCH_CAP_PSCHANGE_MC_NO |
				     ARCH_CAP_SSB_NO | ARCH_CAP_ITS_NO | ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO |
				     ARCH_CAP_PSDP_NO},
	 "spectre_v1 spectre_v2 swapgs retbleed eibrs_pbrsb bhi"},
	{"AMD Zen 2 host",
	 {AMD, 0x17, 0x71, 0, {X86_FEATURE_AMD_IBPB}, 0},
	 "spectre_v1 spectre_v2 spec_store_bypass retbleed smt_rsb srso ibpb_no_ret vmscape"},
	{"AMD 0x19 guest on a Zen core without TSA immunity",
	 {AMD, 0x19, 0x21, 0, {HV, X86_FEATURE_ZEN, X86_FEATURE_AMD_SSB_NO}, 0},
	 "spectre_v1 spectre_v2 srso tsa"},
	{"AMD 0x19 guest with both TSA immunities",
	 {AMD, 0x19, 0x21, 0, {HV, X86_FEATURE_ZEN, X86_FEATURE_AMD_SSB_NO, X86_FEATURE_TSA_SQ_NO,
			       X86_FEATURE_TSA_L1_NO}, 0},
	 "spectre_v1 spectre_v2 srso"},
	{"QEMU's 64-bit model (AMD family 15)", {AMD, 0xf, 0x6b, 1, {HV}, 0}, "spectre_v1 spectre_v2"},
};

TEST_F(CpuBugs, ClassificationPerModel)
{
	for (const classify_row& r : classify_rows) {
		boot_as(r.cpu);
		EXPECT_EQ(bug_names(), r.bugs) << r.what;
	}
	boot_as({INTEL, 6, 0xa7, 1, {}, ARCH_CAP_IBRS_ALL});
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_IBRS_ENHANCED));
	// The bits stay forced for the full identification that follows.
	EXPECT_TRUE(forced_caps_set[X86_BUG_BHI / 32] & (1u << (X86_BUG_BHI % 32)));
}

// --- Mitigations -----------------------------------------------------------------------------------

mitigation_env env_with(const char* cmdline, bool smt = false)
{
	mitigation_env e{};
	e.smt_possible = e.smt_active = smt;
	e.ram_end = 1ULL << 32;
	e.cmdline = cmdline;
	e.mitigations_off = cpu_mitigations_off();
	e.auto_nosmt = cpu_mitigations_auto_nosmt();
	return e;
}

std::string file(const char* name)
{
	char buf[4096];
	ssize_t n = cpu_show_vulnerability(name, buf);
	return n < 0 ? "error" : std::string(buf, static_cast<size_t>(n));
}

struct param {
	const char* name;
	const char* value;
};

struct mitigation_row {
	const char* what;
	cpu_model cpu;
	std::vector<param> params;
	const char* cmdline;
	std::vector<std::pair<const char*, const char*>> files; // name, text
	std::vector<const char*> logged;
	std::vector<const char*> not_logged;
	u32 smt_off;
};

const cpu_model skylake_server = {INTEL, 6, 0x55, 3, {AVX, RDRAND, X86_FEATURE_IBRS, X86_FEATURE_IBPB,
						     X86_FEATURE_STIBP, X86_FEATURE_SSBD, X86_FEATURE_MD_CLEAR,
						     X86_FEATURE_FLUSH_L1D, X86_FEATURE_MSR_SPEC_CTRL,
						     X86_FEATURE_SMAP}, 0};
const cpu_model qemu64 = {AMD, 0xf, 0x6b, 1, {HV}, 0};
const cpu_model zen1_no_stibp = {AMD, 0x17, 0x1, 2, {X86_FEATURE_IBPB, X86_FEATURE_SSBD, X86_FEATURE_AMD_IBPB}, 0};

const mitigation_row mitigation_rows[] = {
	{"QEMU's 64-bit model: retpolines", qemu64, {}, "",
	 {{"spectre_v2", "Mitigation: Retpolines; STIBP: disabled; RSB filling; PBRSB-eIBRS: Not affected; BHI: Not "
			 "affected\n"},
	  {"spectre_v1", "Mitigation: usercopy/swapgs barriers and __user pointer sanitization\n"},
	  {"meltdown", "Not affected\n"},
	  {"mds", "Not affected\n"}},
	 {"Spectre V1 : Mitigation: usercopy/swapgs barriers and __user pointer sanitization\n",
	  "Spectre V2 : Mitigation: Retpolines\n",
	  "Spectre V2 : Spectre v2 / SpectreRSB: Filling RSB on context switch and VMEXIT\n"},
	 {},
	 0},
	{"eibrs asked of a CPU without it falls back to auto", qemu64, {}, "spectre_v2=eibrs",
	 {{"spectre_v2", "Mitigation: Retpolines; STIBP: disabled; RSB filling; PBRSB-eIBRS: Not affected; BHI: Not "
			 "affected\n"}},
	 {"Spectre V2 : eibrs selected but CPU doesn't have Enhanced or Automatic IBRS. Switching to AUTO select\n"},
	 {},
	 0},
	{"an unknown spectre_v2 value", qemu64, {}, "spectre_v2=sometimes",
	 {},
	 {"Spectre V2 : unknown option (sometimes). Switching to default mode\n"},
	 {},
	 0},
	{"nospectre_v2 and nospectre_v1", qemu64, {{"nospectre_v1", nullptr}}, "nospectre_v2",
	 {{"spectre_v2", "Vulnerable; STIBP: disabled; PBRSB-eIBRS: Not affected; BHI: Not affected\n"},
	  {"spectre_v1", "Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers\n"}},
	 {"Spectre V1 : Vulnerable: __user pointer sanitization and usercopy barriers only; no swapgs barriers\n"},
	 {"Spectre V2 : "},
	 0},
	{"retbleed=ibpb,nosmt on AMD without STIBP", zen1_no_stibp, {{"retbleed", "ibpb,nosmt"}}, "",
	 {{"retbleed", "Mitigation: IBPB; SMT disabled\n"}},
	 {"RETBleed: Mitigation: IBPB\n", "Spectre V2 : mitigation: Enabling conditional Indirect Branch Prediction "
					  "Barrier\n"},
	 {},
	 1},
	{"Intel retbleed with retpolines stays vulnerable", skylake_server, {}, "spectre_v2=retpoline",
	 {{"retbleed", "Vulnerable\n"}},
	 {"RETBleed: WARNING: Spectre v2 mitigation leaves CPU vulnerable to RETBleed attacks, data leaks possible!\n",
	  "RETBleed: Vulnerable\n"},
	 {},
	 0},
	{"Intel retbleed defaults to IBRS", skylake_server, {}, "",
	 {{"retbleed", "Mitigation: IBRS\n"},
	  {"spectre_v2", "Mitigation: IBRS; IBPB: conditional; STIBP: disabled; RSB filling; PBRSB-eIBRS: Not "
			 "affected; BHI: Not affected\n"},
	  {"mds", "Mitigation: Clear CPU buffers; SMT disabled\n"},
	  {"mmio_stale_data", "Mitigation: Clear CPU buffers; SMT disabled\n"},
	  {"l1tf", "Mitigation: PTE Inversion\n"},
	  {"spec_store_bypass", "Mitigation: Speculative Store Bypass disabled via prctl\n"},
	  {"gather_data_sampling", "Vulnerable: No microcode\n"},
	  {"itlb_multihit", "Processor vulnerable\n"}},
	 {"MDS: Mitigation: Clear CPU buffers\n", "MMIO Stale Data: Mitigation: Clear CPU buffers\n",
	  "GDS: Vulnerable: No microcode\n", "Speculative Store Bypass: Mitigation: Speculative Store Bypass disabled "
					     "via prctl\n"},
	 {},
	 0},
	{"mds=off is overridden while buffers are cleared for MMIO", skylake_server, {{"mds", "off"}}, "",
	 {{"mds", "Mitigation: Clear CPU buffers; SMT disabled\n"}},
	 {"MDS: Mitigation: Clear CPU buffers\n"},
	 {},
	 0},
	{"l1tf=full,force switches SMT off by force", skylake_server, {{"l1tf", "full,force"}}, "",
	 {{"l1tf", "Mitigation: PTE Inversion\n"}},
	 {},
	 {},
	 2},
	{"spec_store_bypass_disable=on writes SSBD", skylake_server, {}, "spec_store_bypass_disable=on",
	 {{"spec_store_bypass", "Mitigation: Speculative Store Bypass disabled\n"}},
	 {"Speculative Store Bypass: Mitigation: Speculative Store Bypass disabled\n"},
	 {},
	 0},
	{"unknown values of the free-form parameters", qemu64,
	 {{"retbleed", "auto,sideways"}, {"spectre_bhi", "maybe"}, {"tsa", "all"}, {"spec_rstack_overflow", "x"},
	  {"vmscape", "y"}, {"indirect_target_selection", "on"}},
	 "",
	 {},
	 {"RETBleed: Ignoring unknown retbleed option (sideways).", "Spectre V2 : Ignoring unknown spectre_bhi option (maybe)",
	  "Transient Scheduler Attacks: Ignoring unknown tsa=all option.\n",
	  "Speculative Return Stack Overflow: Ignoring unknown SRSO option (x).",
	  "VMSCAPE: Ignoring unknown vmscape=y option.\n",
	  "ITS: Mitigation disabled at compile time, ignoring option (on)"},
	 {},
	 0},
	{"vmscape=force sets the bug; without IBPB nothing is chosen", qemu64, {{"vmscape", "force"}}, "",
	 {{"vmscape", "Vulnerable\n"}},
	 {},
	 {"VMSCAPE: "},
	 0},
};

TEST_F(CpuBugs, MitigationsPerParameter)
{
	for (const mitigation_row& r : mitigation_rows) {
		boot_as(r.cpu);
		for (const param& p : r.params)
			EXPECT_EQ(mitigation_param(p.name, p.value), 0) << r.what << ": " << p.name;
		mitigation_env e = env_with(r.cmdline);
		cpu_select_mitigations(&e);
		for (const auto& [name, text] : r.files)
			EXPECT_EQ(file(name), text) << r.what << ": " << name;
		const std::string& log = x86_host::log();
		for (const char* line : r.logged)
			EXPECT_NE(log.find(line), std::string::npos) << r.what << ": " << line << "\nin\n" << log;
		for (const char* line : r.not_logged)
			EXPECT_EQ(log.find(line), std::string::npos) << r.what << ": " << line;
		EXPECT_EQ(mit.smt_off, r.smt_off) << r.what;
	}
}

TEST_F(CpuBugs, ParametersOnlyWhenAffectedAndValueRequired)
{
	boot_as(qemu64);
	EXPECT_EQ(mitigation_param("l1tf", "full"), 0);
	EXPECT_EQ(mit.l1tf, 2u);
	EXPECT_EQ(mitigation_param("l1tf", nullptr), 0);
	boot_as(skylake_server);
	EXPECT_EQ(mitigation_param("l1tf", nullptr), -EINVAL);
	EXPECT_EQ(mitigation_param("mds", "full,nosmt"), 0);
	EXPECT_TRUE(mit.nosmt_mds);
	for (const char* name : {"retbleed", "reg_file_data_sampling", "srbds", "gather_data_sampling", "spectre_bhi",
				 "tsa", "spec_rstack_overflow", "vmscape", "indirect_target_selection"})
		EXPECT_EQ(mitigation_param(name, nullptr), -EINVAL) << name;
	EXPECT_EQ(mitigation_param("l1d_flush", nullptr), 0);
	EXPECT_EQ(mitigation_param("no_such_thing", "x"), -ENOENT);
	// The SMT request of mds=full,nosmt.
	mitigation_env e = env_with("");
	cpu_select_mitigations(&e);
	EXPECT_EQ(mit.smt_off, 1u);
}

TEST_F(CpuBugs, GlobalSwitch)
{
	boot_as(skylake_server);
	EXPECT_EQ(mitigations_param("on"), 0);
	EXPECT_NE(x86_host::log().find("Unsupported mitigations=on, system may still be vulnerable\n"),
		  std::string::npos);
	EXPECT_FALSE(cpu_mitigations_off());
	EXPECT_EQ(mitigations_param("off"), 0);
	x86_host::log_clear();
	mitigation_env e = env_with("");
	cpu_select_mitigations(&e);
	EXPECT_EQ(x86_host::log().find("MDS:"), std::string::npos);
	EXPECT_EQ(x86_host::log().find("Spectre V1"), std::string::npos);
	EXPECT_EQ(file("mds"), "Vulnerable; SMT disabled\n");
	EXPECT_EQ(file("spectre_v2"), "Vulnerable; IBPB: disabled; STIBP: disabled; PBRSB-eIBRS: Not affected; BHI: Not affected\n");
	EXPECT_EQ(mitigations_param("auto,nosmt"), 0);
	EXPECT_TRUE(cpu_mitigations_auto_nosmt());
	EXPECT_EQ(mitigations_param("auto"), 0);
}

TEST_F(CpuBugs, UnknownMmioAndUnknownFile)
{
	// An Atom model with neither entry: unknown MMIO exposure.
	boot_as({INTEL, 6, 0x9e, 0xd, {}, 0});
	boot_as({INTEL, 6, 0x3d, 4, {X86_FEATURE_MD_CLEAR}, 0});
	mitigation_env e = env_with("");
	EXPECT_EQ(mitigation_param("mmio_stale_data", "full"), 0);
	cpu_select_mitigations(&e);
	EXPECT_TRUE(boot_cpu_has(X86_BUG_MMIO_UNKNOWN));
	EXPECT_EQ(file("mmio_stale_data"), "Unknown: No mitigations\n");
	EXPECT_NE(x86_host::log().find("MMIO Stale Data: Unknown: No mitigations\n"), std::string::npos);
	char buf[64];
	EXPECT_LT(cpu_show_vulnerability("nonsense", buf), 0);
}

} // namespace

namespace {

TEST_F(CpuBugs, SecondaryCpusTakeTheBootChoices)
{
	cpu_model c = skylake_server;
	c.caps = ARCH_CAP_GDS_CTRL;
	boot_as(c);
	EXPECT_EQ(mitigation_param("gather_data_sampling", "off"), 0);
	mitigation_env e = env_with("spec_store_bypass_disable=on");
	cpu_select_mitigations(&e);
	EXPECT_EQ(file("gather_data_sampling"), "Vulnerable\n");
	// A fresh CPU: its registers as the firmware left them.
	msrs[0x48] = 0;
	msrs[0x123] = 0;
	cpu_bugs_secondary_setup();
	EXPECT_EQ(msrs[0x48], 0x5u); // IBRS for Spectre v2 and Retbleed, store bypass disabled
	EXPECT_EQ(msrs[0x123], 0x10u); // the GDS mitigation off, as asked
	// Without the bug the option register is left alone.
	boot_as(qemu64);
	msrs[0x123] = 0x1;
	cpu_bugs_secondary_setup();
	EXPECT_EQ(msrs[0x123], 0x1u);
}

} // namespace
