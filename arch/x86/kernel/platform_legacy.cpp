// Which legacy PC devices this machine is expected to have, from the boot
// header's hardware sub-architecture.
#include <asm/setup.h>
#include <asm/x86_init.h>

namespace tarvo {

x86_platform_ops x86_platform;

void legacy_platform_defaults()
{
	legacy_platform_features& legacy = x86_platform.legacy;
	legacy.i8042 = X86_LEGACY_I8042_EXPECTED_PRESENT;
	legacy.rtc = 1;
	legacy.warm_reset = 1;
	legacy.reserve_bios_regions = 0;
	legacy.pnp_bios = 1;

	switch (boot_params.hdr.hardware_subarch) {
	case X86_SUBARCH_PC:
		legacy.reserve_bios_regions = 1;
		break;
	case X86_SUBARCH_XEN:
		legacy.pnp_bios = 0;
		legacy.rtc = 0;
		break;
	case X86_SUBARCH_INTEL_MID:
	case X86_SUBARCH_CE4100:
		legacy.pnp_bios = 0;
		legacy.rtc = 0;
		legacy.i8042 = X86_LEGACY_I8042_PLATFORM_ABSENT;
		break;
	}
	if (legacy.legacy_features_hook)
		legacy.legacy_features_hook();
}

bool pnp_bios_disabled() { return x86_platform.legacy.pnp_bios == 0; }

} // namespace tarvo
