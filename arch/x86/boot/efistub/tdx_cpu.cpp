// The processor side of TDX detection.
#include "tdx.h"

namespace tarvo::efi {

bool cpu_is_tdx_guest()
{
	u32 eax, ebx, ecx, edx;
	asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
	if (eax < 0x21)
		return false;
	asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x21), "c"(0));
	// "IntelTDX    " in EBX, EDX, ECX.
	return ebx == 0x65746e49 && edx == 0x5844546c && ecx == 0x20202020;
}

} // namespace tarvo::efi
