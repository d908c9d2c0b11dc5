// Whether the kernel runs as an Intel TDX guest: the TDX CPUID leaf names
// the module. Checked before any confidential-computing query.
#include <asm/setup.h>
#include <tarvo/types.h>

namespace tarvo {

constexpr u32 TDX_CPUID_LEAF_ID = 0x21;

bool tdx_guest_detected;

void tdx_early_detect()
{
	u32 a, b, c, d;
	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
	if (a < TDX_CPUID_LEAF_ID)
		return;
	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(TDX_CPUID_LEAF_ID), "c"(0));
	char sig[12];
	__builtin_memcpy(sig, &b, 4);
	__builtin_memcpy(sig + 4, &d, 4);
	__builtin_memcpy(sig + 8, &c, 4);
	tdx_guest_detected = !__builtin_memcmp(sig, "IntelTDX    ", 12);
}

} // namespace tarvo
