// Who may dump or trace a process, by its address space: 0 nobody, 1 its
// owner (what an ordinary exec gives), 2 only the administrator. Bit 0 of
// the space's flags is set whenever the value is not 1, so readers that ask
// only "plainly dumpable?" test that bit; bit 1 is set when the value is 2.
#pragma once

#include <tarvo/bug.h>
#include <tarvo/compiler.h>
#include <tarvo/vm_area.h>

namespace tarvo {

constexpr unsigned int MMF_NOT_DUMPABLE_BIT = 0;
constexpr unsigned int MMF_DUMP_ADMIN_BIT = 1;
constexpr unsigned long MMF_DUMPABLE_MASK = (1UL << MMF_NOT_DUMPABLE_BIT) | (1UL << MMF_DUMP_ADMIN_BIT);

inline int mm_get_dumpable(const mm_struct* mm)
{
	const unsigned long f = READ_ONCE(mm->flags);
	if (!(f & (1UL << MMF_NOT_DUMPABLE_BIT)))
		return 1;
	return (f & (1UL << MMF_DUMP_ADMIN_BIT)) ? 2 : 0;
}

// Values above 2 are refused with a warning and change nothing.
inline void mm_set_dumpable(mm_struct* mm, int value)
{
	if (WARN_ON(value < 0 || value > 2))
		return;
	const unsigned long bits = value == 1 ? 0 : value == 2 ? MMF_DUMPABLE_MASK : 1UL << MMF_NOT_DUMPABLE_BIT;
	unsigned long old = READ_ONCE(mm->flags);
	while (!__atomic_compare_exchange_n(&mm->flags, &old, (old & ~MMF_DUMPABLE_MASK) | bits, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
	}
}

} // namespace tarvo
