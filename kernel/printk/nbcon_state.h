// The ownership word of a non-blocking console, bit fields from bit 0:
// owner priority (2 bits; 0 free), waiter priority (2 bits; 0 none),
// in_unsafe, taken_over, owner CPU (24 bits); bits 30-31 are reserved and
// preserved by every update.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct nbcon_state {
	u32 word;

	u32 owner_prio() const { return word & 3; }
	u32 waiter_prio() const { return (word >> 2) & 3; }
	bool in_unsafe() const { return word & (1U << 4); }
	bool taken_over() const { return word & (1U << 5); }
	u32 owner_cpu() const { return (word >> 6) & 0xffffff; }

	void set_owner_prio(u32 prio) { word = (word & ~3U) | (prio & 3); }
	void set_waiter_prio(u32 prio) { word = (word & ~(3U << 2)) | ((prio & 3) << 2); }
	void set_in_unsafe(bool v) { word = (word & ~(1U << 4)) | (static_cast<u32>(v) << 4); }
	void set_taken_over(bool v) { word = (word & ~(1U << 5)) | (static_cast<u32>(v) << 5); }
	void set_owner_cpu(u32 cpu) { word = (word & ~(0xffffffU << 6)) | ((cpu & 0xffffff) << 6); }
};

} // namespace tarvo
