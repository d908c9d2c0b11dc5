// Fixed-address slots of device register pages (below the early mapping
// slots, which take 512-1023): one page each, mapped uncached.
#pragma once

#include <asm/direct_map.h>

namespace tarvo {

enum fixed_slot : unsigned int {
	FIX_APIC_BASE = 2,       // the local APIC page
	FIX_IO_APIC_BASE_0 = 3,  // IO-APIC n at 3 + n
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 128 - 1,
	FIX_HPET_BASE,           // the HPET block
};

} // namespace tarvo
