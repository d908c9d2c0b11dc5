// The AMD breakpoint address-mask registers, one per debug register, as the
// hardware-breakpoint code installs breakpoints.
#include <asm/cpu_vendor.h>
#include <asm/percpu.h>
#include <tarvo/bug.h>

namespace tarvo {

namespace {
constexpr unsigned int X86_FEATURE_BPEXT = feature(6, 26);
constexpr u32 dr_mask_msr[4] = { 0xc0011027, 0xc0011019, 0xc001101a, 0xc001101b };
DEFINE_PER_CPU(unsigned long[4], amd_dr_mask_cache);
} // namespace

unsigned long amd_get_dr_addr_mask(unsigned int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return 0;
	if (WARN_ON_ONCE(dr > 3))
		return 0;
	return this_cpu_var(amd_dr_mask_cache)[dr];
}

void amd_dr_mask_write(unsigned long mask, unsigned int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return;
	if (WARN_ON_ONCE(dr > 3))
		return;
	unsigned long* cache = this_cpu_var(amd_dr_mask_cache);
	if (cache[dr] == mask)
		return;
	cpu_probe->write_msr_safe(dr_mask_msr[dr], static_cast<u32>(mask));
	cache[dr] = mask;
}

} // namespace tarvo
