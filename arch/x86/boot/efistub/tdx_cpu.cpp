// The processor side of TDX detection.
#include "tdx.h"

namespace tarvo::efi {

namespace {

enum class tdx_state : u8 { unknown, guest, not_guest };
tdx_state tdx_detected;

bool cpuid_names_tdx()
{
	u32 eax, ebx, ecx, edx;
	asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0), "c"(0));
	if (eax < 0x21)
		return false;
	asm volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0x21), "c"(0));
	// "IntelTDX    " in EBX, EDX, ECX.
	return ebx == 0x65746e49 && edx == 0x5844546c && ecx == 0x20202020;
}

} // namespace

// Asked once; the answer does not change while the boot image runs.
bool cpu_is_tdx_guest()
{
	if (tdx_detected == tdx_state::unknown)
		tdx_detected = cpuid_names_tdx() ? tdx_state::guest : tdx_state::not_guest;
	return tdx_detected == tdx_state::guest;
}

} // namespace tarvo::efi
