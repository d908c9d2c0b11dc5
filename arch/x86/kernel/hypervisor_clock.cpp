// Clock arithmetic of the hypervisor hooks: scaled cycle counts and the
// TSC frequency a pvclock record implies.
#include <asm/hypervisor_hooks.h>

namespace tarvo {

u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	unsigned __int128 product = static_cast<unsigned __int128>(a) * mul;
	return static_cast<u64>(product >> shift);
}

unsigned long pvclock_tsc_khz(const pvclock_vcpu_time_info* src)
{
	u64 pv_tsc_khz = (1000000ULL << 32) / src->tsc_to_system_mul;
	if (src->tsc_shift < 0)
		pv_tsc_khz <<= -src->tsc_shift;
	else
		pv_tsc_khz >>= src->tsc_shift;
	return static_cast<unsigned long>(pv_tsc_khz);
}

} // namespace tarvo
