// The firmware global lock's atomic step, and the root pointer the
// firmware tables are found from (kept in the boot parameters).
#include <asm/acpi.h>
#include <asm/setup.h>

namespace tarvo {

// The firmware's lock word: bit 0 pending, bit 1 owned. Taking it sets
// owned, and pending as well when it was owned already (the owner then
// signals on release).
int acpi_global_lock_acquire(u32* lock)
{
	u32 old = __atomic_load_n(lock, __ATOMIC_RELAXED), next;
	do {
		next = (old & ~3u) + 2 + ((old >> 1) & 1);
	} while (!__atomic_compare_exchange_n(lock, &old, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
	return (next & 1) ? -1 : 0;
}

int acpi_global_lock_release(u32* lock)
{
	u32 old = __atomic_load_n(lock, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(lock, &old, old & ~3u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
	}
	return static_cast<int>(old & 1);
}

void acpi_root_pointer_set(u64 address) { boot_params.acpi_rsdp_addr = address; }

u64 acpi_root_pointer_get() { return boot_params.acpi_rsdp_addr; }

} // namespace tarvo
