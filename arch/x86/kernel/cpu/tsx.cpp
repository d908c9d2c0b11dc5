// Transactional memory (TSX): kept or switched off through the TSX control
// register, by the "tsx=" parameter; off by default.
#include <asm/cpu_bugs.h>
#include <asm/cpu_policy.h>
#include <asm/cpu_probe.h>
#include <tarvo/boot_cmdline.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

tsx_mode_t tsx_mode = TSX_CTRL_NOT_SUPPORTED;

namespace {

constexpr unsigned int X86_FEATURE_HLE = feature(9, 4);
constexpr unsigned int X86_FEATURE_RTM_ALWAYS_ABORT = feature(18, 11);
constexpr u32 MSR_IA32_TSX_CTRL = 0x122;
constexpr u64 TSX_CTRL_RTM_DISABLE = 1ULL << 0, TSX_CTRL_CPUID_CLEAR = 1ULL << 1;

// Through the control register: RTM off and its CPUID bits hidden, or both
// undone.
void tsx_ctrl_set(bool enable)
{
	u64 v;
	if (cpu_probe->read_msr_safe(MSR_IA32_TSX_CTRL, &v))
		return;
	if (enable)
		v &= ~(TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR);
	else
		v |= TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR;
	(void)cpu_probe->write_msr_safe(MSR_IA32_TSX_CTRL, v);
}

void tsx_features_clear()
{
	setup_cpu_feature_clear(X86_FEATURE_RTM);
	setup_cpu_feature_clear(X86_FEATURE_HLE);
}

tsx_mode_t mode_from(const char* cmdline)
{
	char value[5];
	if (!cmdline || boot_cmdline_get_option(cmdline, "tsx", value, sizeof(value)) < 0)
		return TSX_CTRL_DISABLE;
	if (!strcmp(value, "on"))
		return TSX_CTRL_ENABLE;
	if (!strcmp(value, "off"))
		return TSX_CTRL_DISABLE;
	if (!strcmp(value, "auto"))
		return boot_cpu_has(X86_BUG_TAA) ? TSX_CTRL_DISABLE : TSX_CTRL_ENABLE;
	pr_err("tsx: invalid option, defaulting to off\n");
	return TSX_CTRL_DISABLE;
}

} // namespace

void tsx_secondary_setup()
{
	if (tsx_mode == TSX_CTRL_ENABLE)
		tsx_ctrl_set(true);
	else if (tsx_mode == TSX_CTRL_DISABLE || tsx_mode == TSX_CTRL_RTM_ALWAYS_ABORT)
		tsx_ctrl_set(false);
}

void tsx_boot_setup(const char* cmdline)
{
	if (boot_cpu_has(X86_FEATURE_RTM_ALWAYS_ABORT)) {
		tsx_mode = TSX_CTRL_RTM_ALWAYS_ABORT;
		tsx_ctrl_set(false);
		tsx_features_clear();
		return;
	}
	if (!(cpu_read_arch_capabilities() & ARCH_CAP_TSX_CTRL_MSR)) {
		tsx_mode = TSX_CTRL_NOT_SUPPORTED;
		return;
	}
	setup_force_cpu_cap(X86_FEATURE_MSR_TSX_CTRL);
	tsx_mode = mode_from(cmdline);
	if (tsx_mode == TSX_CTRL_DISABLE) {
		tsx_ctrl_set(false);
		tsx_features_clear();
	} else {
		tsx_ctrl_set(true);
		setup_force_cpu_cap(X86_FEATURE_RTM);
		setup_force_cpu_cap(X86_FEATURE_HLE);
	}
}

} // namespace tarvo
