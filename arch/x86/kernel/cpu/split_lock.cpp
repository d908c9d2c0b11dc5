// Split-lock and bus-lock detection: whether the processor can trap atomic
// operations that cross a cache line (or lock the bus), and how such a
// lock is punished: warned about, fatal, or rate limited.
#include <asm/cpu_bugs.h>
#include <asm/cpu_policy.h>
#include <asm/cpu_probe.h>
#include <tarvo/boot_cmdline.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

split_lock_mode_t split_lock_mode = SLD_OFF;
bool split_lock_model_listed;
u64 test_ctrl_saved;
unsigned int bus_lock_burst;
u32 split_lock_mitigate = 1;

namespace {

constexpr unsigned int X86_FEATURE_SPLIT_LOCK_DETECT = feature(11, 6);
constexpr unsigned int X86_FEATURE_BUS_LOCK_DETECT = feature(16, 24);
constexpr unsigned int X86_FEATURE_CORE_CAPABILITIES = feature(18, 30);
constexpr u32 MSR_TEST_CTRL = 0x33, MSR_IA32_CORE_CAPS = 0xcf;
constexpr u64 TEST_CTRL_SPLIT_LOCK_DETECT = 1ULL << 29;
constexpr u64 CORE_CAPS_SPLIT_LOCK_DETECT = 1ULL << 5;

constexpr x86_cpu_id split_lock_models[] = {
	{X86_VENDOR_INTEL, 6, 0x6a, 0, 0, X86_CPU_ID_VALID, 0},
	{X86_VENDOR_INTEL, 6, 0x7e, 0, 0, X86_CPU_ID_VALID, 0},
	{X86_VENDOR_INTEL, 6, 0x6c, 0, 0, X86_CPU_ID_VALID, 0},
	{},
};

bool model_supported()
{
	if (x86_match_cpu(split_lock_models))
		return true;
	u64 caps;
	return boot_cpu_has(X86_FEATURE_CORE_CAPABILITIES) && !cpu_probe->read_msr_safe(MSR_IA32_CORE_CAPS, &caps) &&
	       (caps & CORE_CAPS_SPLIT_LOCK_DETECT);
}

// Writes TEST_CTRL with the detect bit as asked and reads it back.
bool test_ctrl_probe(bool on)
{
	u64 v;
	if (cpu_probe->read_msr_safe(MSR_TEST_CTRL, &v))
		return false;
	v = on ? v | TEST_CTRL_SPLIT_LOCK_DETECT : v & ~TEST_CTRL_SPLIT_LOCK_DETECT;
	u64 back;
	return !cpu_probe->write_msr_safe(MSR_TEST_CTRL, v) && !cpu_probe->read_msr_safe(MSR_TEST_CTRL, &back) &&
	       back == v;
}

void capability_probe()
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) || !model_supported())
		return;
	split_lock_model_listed = true;
	if (!test_ctrl_probe(false)) {
		pr_info("x86/split lock detection: MSR access failed: Disabled\n");
		return;
	}
	(void)cpu_probe->read_msr_safe(MSR_TEST_CTRL, &test_ctrl_saved);
	if (!test_ctrl_probe(true)) {
		pr_info("x86/split lock detection: MSR access failed: Disabled\n");
		return;
	}
	(void)cpu_probe->write_msr_safe(MSR_TEST_CTRL, test_ctrl_saved);
	setup_force_cpu_cap(X86_FEATURE_SPLIT_LOCK_DETECT);
}

// "ratelimit:N" with N from 1 to 1000.
bool rate_of(const char* value, unsigned int* rate)
{
	constexpr size_t n = sizeof("ratelimit:") - 1;
	unsigned int r;
	if (strncmp(value, "ratelimit:", n) || kstrtouint(value + n, 10, &r) || r < 1 || r > 1000)
		return false;
	*rate = r;
	return true;
}

split_lock_mode_t mode_from(const char* cmdline)
{
	char value[20];
	if (!cmdline || boot_cmdline_get_option(cmdline, "split_lock_detect", value, sizeof(value)) < 0)
		return SLD_WARN;
	static const char* const options[] = {"off", "warn", "fatal", "ratelimit:"};
	for (u32 mode = 0; mode < 4; mode++) {
		if (strncmp(value, options[mode], strlen(options[mode])))
			continue;
		if (!strcmp(value, options[mode]))
			return static_cast<split_lock_mode_t>(mode);
		unsigned int rate;
		if (rate_of(value, &rate)) {
			bus_lock_burst = rate;
			return static_cast<split_lock_mode_t>(mode);
		}
	}
	return SLD_WARN;
}

void report(bool sld, bool bld)
{
	switch (split_lock_mode) {
	case SLD_OFF: pr_info("x86/split lock detection: disabled\n"); break;
	case SLD_WARN:
		if (sld)
			pr_info("x86/split lock detection: #AC: crashing the kernel on kernel split_locks and warning on "
				"user-space split_locks\n");
		else
			pr_info("x86/split lock detection: #DB: warning on user-space bus_locks\n");
		break;
	case SLD_FATAL:
		if (sld)
			pr_info("x86/split lock detection: #AC: crashing the kernel on kernel split_locks and sending SIGBUS "
				"on user-space split_locks\n");
		else
			pr_info("x86/split lock detection: #DB: sending SIGBUS on user-space bus_locks%s\n", "");
		break;
	case SLD_RATELIMIT:
		if (bld)
			pr_info("x86/split lock detection: #DB: setting system wide bus lock rate limit to %u/sec\n",
				bus_lock_burst);
		break;
	}
}

} // namespace

void split_lock_boot_setup(const char* cmdline)
{
	capability_probe();
	const bool sld = boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT), bld = boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT);
	if (!sld && !bld)
		return;
	split_lock_mode = mode_from(cmdline);
	report(sld, bld);
}

} // namespace tarvo
