// Platform description of the x86 machine: which legacy devices exist.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct legacy_platform_features {
	int i8042;              // 2: expected present, 0: absent
	int rtc;
	int warm_reset;
	int reserve_bios_regions;
	int pnp_bios;
	void (*legacy_features_hook)();
};

constexpr int X86_LEGACY_I8042_EXPECTED_PRESENT = 2;
constexpr int X86_LEGACY_I8042_PLATFORM_ABSENT = 0;

struct timespec64;

struct x86_platform_ops {
	legacy_platform_features legacy;
	// The wall clock of the machine; null: the CMOS clock.
	void (*get_wallclock)(timespec64* ts);
	int (*set_wallclock)(s64 seconds);
};

extern x86_platform_ops x86_platform;

// Hardware sub-architectures of the boot header.
constexpr unsigned int X86_SUBARCH_PC = 0;
constexpr unsigned int X86_SUBARCH_XEN = 2;
constexpr unsigned int X86_SUBARCH_INTEL_MID = 3;
constexpr unsigned int X86_SUBARCH_CE4100 = 4;

void legacy_platform_defaults();
bool pnp_bios_disabled();

} // namespace tarvo
