// Split-lock detection and TSX control at boot, per processor and
// parameter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <asm/cpu_bugs.h>
#include <asm/cpu_policy.h>
#include <asm/cpu_probe.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace {

constexpr unsigned int SPLIT_LOCK_DETECT = feature(11, 6), BUS_LOCK_DETECT = feature(16, 24),
		       CORE_CAPABILITIES = feature(18, 30), HLE = feature(9, 4), RTM_ALWAYS_ABORT = feature(18, 11),
		       MSR_TSX_CTRL_FEATURE = feature(11, 20);
constexpr u32 MSR_TEST_CTRL = 0x33, MSR_CORE_CAPS = 0xcf, MSR_TSX_CTRL = 0x122, MSR_ARCH_CAPS = 0x10a;

void boot_intel(u8 model, std::vector<unsigned int> features)
{
	boot_cpu_data = {};
	std::memset(forced_caps_set, 0, sizeof(forced_caps_set));
	std::memset(forced_caps_cleared, 0, sizeof(forced_caps_cleared));
	boot_cpu_data.vendor = X86_VENDOR_INTEL;
	boot_cpu_data.family = 6;
	boot_cpu_data.model = model;
	for (unsigned int f : features)
		set_cpu_cap(&boot_cpu_data, f);
	x86_host::table_msrs().clear();
	cpu_probe = x86_host::table_probe();
	split_lock_mode = SLD_OFF;
	split_lock_model_listed = false;
	bus_lock_burst = 0;
	tsx_mode = TSX_CTRL_NOT_SUPPORTED;
	x86_host::log_clear();
}

struct split_row {
	const char* what;
	u8 model;
	std::vector<unsigned int> features;
	bool test_ctrl; // the register exists
	u64 core_caps;
	const char* cmdline;
	bool detect;
	split_lock_mode_t mode;
	const char* message; // "" for none
};

const split_row split_rows[] = {
	{"listed model, default", 0x6a, {}, true, 0, "", true, SLD_WARN,
	 "x86/split lock detection: #AC: crashing the kernel on kernel split_locks and warning on user-space "
	 "split_locks\n"},
	{"enumerated by the core capabilities", 0x8f, {CORE_CAPABILITIES}, true, 1 << 5, "split_lock_detect=fatal", true,
	 SLD_FATAL,
	 "x86/split lock detection: #AC: crashing the kernel on kernel split_locks and sending SIGBUS on user-space "
	 "split_locks\n"},
	{"off", 0x7e, {}, true, 0, "split_lock_detect=off", true, SLD_OFF, "x86/split lock detection: disabled\n"},
	{"a register that does not hold the bit", 0x6c, {}, false, 0, "", false, SLD_OFF,
	 "x86/split lock detection: MSR access failed: Disabled\n"},
	{"under a hypervisor nothing is probed", 0x6a, {X86_FEATURE_HYPERVISOR}, true, 0, "", false, SLD_OFF, ""},
	{"bus locks only, rate limited", 0x8f, {BUS_LOCK_DETECT}, false, 0, "split_lock_detect=ratelimit:1000", false,
	 SLD_RATELIMIT, "x86/split lock detection: #DB: setting system wide bus lock rate limit to 1000/sec\n"},
	{"a rate of 1001 matches nothing", 0x8f, {BUS_LOCK_DETECT}, false, 0, "split_lock_detect=ratelimit:1001", false,
	 SLD_WARN, "x86/split lock detection: #DB: warning on user-space bus_locks\n"},
	{"a rate of 0 matches nothing", 0x8f, {BUS_LOCK_DETECT}, false, 0, "split_lock_detect=ratelimit:0", false,
	 SLD_WARN, "#DB: warning on user-space bus_locks"},
	{"longer than an option matches nothing", 0x8f, {BUS_LOCK_DETECT}, false, 0, "split_lock_detect=fatalx", false,
	 SLD_WARN, "#DB: warning on user-space bus_locks"},
	{"neither feature: off and silent", 0x8f, {}, false, 0, "split_lock_detect=fatal", false, SLD_OFF, ""},
};

TEST(CpuPolicy, SplitLockDetection)
{
	for (const split_row& r : split_rows) {
		boot_intel(r.model, r.features);
		if (r.test_ctrl)
			x86_host::table_msrs()[MSR_TEST_CTRL] = 0x1;
		if (r.core_caps)
			x86_host::table_msrs()[MSR_CORE_CAPS] = r.core_caps;
		// A write that does not stick: the register reads back unchanged.
		split_lock_boot_setup(r.cmdline);
		EXPECT_EQ(boot_cpu_has(SPLIT_LOCK_DETECT), r.detect) << r.what;
		EXPECT_EQ(split_lock_mode, r.mode) << r.what;
		if (r.message[0])
			EXPECT_NE(x86_host::log().find(r.message), std::string::npos) << r.what << "\n" << x86_host::log();
		else
			EXPECT_EQ(x86_host::log().find("split lock"), std::string::npos) << r.what;
		if (r.detect) { // the saved value has the detect bit clear and is written back
			EXPECT_EQ(x86_host::table_msrs()[MSR_TEST_CTRL], 0x1u) << r.what;
		}
	}
	cpu_probe = nullptr;
}

struct tsx_row {
	const char* what;
	std::vector<unsigned int> features;
	u64 caps;
	const char* cmdline;
	tsx_mode_t mode;
	bool rtm;
	u64 tsx_ctrl; // the register's value after set-up
};

const tsx_row tsx_rows[] = {
	{"default: off", {X86_FEATURE_RTM, HLE}, ARCH_CAP_TSX_CTRL_MSR, "", TSX_CTRL_DISABLE, false, 3},
	{"tsx=on", {X86_FEATURE_RTM, HLE}, ARCH_CAP_TSX_CTRL_MSR, "tsx=on", TSX_CTRL_ENABLE, true, 0},
	{"tsx=auto without the taa bug", {}, ARCH_CAP_TSX_CTRL_MSR | ARCH_CAP_TAA_NO, "tsx=auto", TSX_CTRL_ENABLE, true,
	 0},
	{"tsx=auto with the taa bug", {X86_FEATURE_RTM}, ARCH_CAP_TSX_CTRL_MSR, "tsx=auto", TSX_CTRL_DISABLE, false, 3},
	{"an unknown value", {X86_FEATURE_RTM}, ARCH_CAP_TSX_CTRL_MSR, "tsx=maybe", TSX_CTRL_DISABLE, false, 3},
	{"no control register: tsx=off changes nothing", {X86_FEATURE_RTM, HLE}, 0, "tsx=off", TSX_CTRL_NOT_SUPPORTED, true,
	 0},
	{"RTM always aborts", {X86_FEATURE_RTM, RTM_ALWAYS_ABORT}, ARCH_CAP_TSX_CTRL_MSR, "tsx=on",
	 TSX_CTRL_RTM_ALWAYS_ABORT, false, 3},
};

TEST(CpuPolicy, TsxControl)
{
	for (const tsx_row& r : tsx_rows) {
		boot_intel(0x55, r.features);
		if (r.caps) {
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_ARCH_CAPABILITIES);
			x86_host::table_msrs()[MSR_ARCH_CAPS] = r.caps;
		}
		x86_host::table_msrs()[MSR_TSX_CTRL] = 0;
		cpu_classify_vulnerabilities(&boot_cpu_data);
		tsx_boot_setup(r.cmdline);
		EXPECT_EQ(tsx_mode, r.mode) << r.what;
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_RTM), r.rtm) << r.what;
		EXPECT_EQ(boot_cpu_has(HLE), r.rtm) << r.what;
		EXPECT_EQ(x86_host::table_msrs()[MSR_TSX_CTRL], r.tsx_ctrl) << r.what;
		EXPECT_EQ(boot_cpu_has(MSR_TSX_CTRL_FEATURE), (r.caps & ARCH_CAP_TSX_CTRL_MSR) && r.mode != TSX_CTRL_RTM_ALWAYS_ABORT)
			<< r.what;
		EXPECT_EQ(x86_host::log().find("tsx: invalid option, defaulting to off\n") != std::string::npos,
			  !std::strcmp(r.cmdline, "tsx=maybe"))
			<< r.what;
	}
	cpu_probe = nullptr;
}

} // namespace
