// /dev/hpet's block registration and records shared with its tests.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

// A timer block as its discoverer found it.
struct hpet_found {
	u64 phys_base;
	unsigned long mapped; // the mapped register block
	u16 irq_count;
	u32 reserved_mask; // bit N: comparator N is the kernel's own
	unsigned int irqs[32];
};

// The information request's 24-byte answer.
struct hpet_info_record {
	u64 frequency;
	u64 flags;
	u16 block;
	u16 comparator;
	u32 zero;
};
static_assert(sizeof(hpet_info_record) == 24);

// Adds a block (a known physical base is ignored): 0 or a negative error.
[[nodiscard]] int hpet_alloc(const hpet_found* found);
// The rate above which the resource-limit capability is needed.
extern int hpet_max_user_freq;

} // namespace tarvo
