// MMU notifiers: code that keeps its own copy of an address space's
// translations (an IOMMU, a device's mirrored tables) hears when entries are
// removed or weakened, and when the address space goes away.
//
// Subscribers are added and removed with mmap_lock held for writing; the
// page-table code calls the hooks with mmap_lock held (read or write), so
// the list is stable while the hooks run and they may sleep.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct mm_struct;
struct mmu_notifier;

enum mmu_notifier_event : int {
	MMU_NOTIFY_UNMAP = 0,
	MMU_NOTIFY_CLEAR = 1,
	MMU_NOTIFY_PROTECTION_VMA = 2,
	MMU_NOTIFY_PROTECTION_PAGE = 3,
	MMU_NOTIFY_SOFT_DIRTY = 4,
	MMU_NOTIFY_RELEASE = 5,
	MMU_NOTIFY_MIGRATE = 6,
	MMU_NOTIFY_EXCLUSIVE = 7,
};

constexpr unsigned int MMU_NOTIFIER_RANGE_BLOCKABLE = 1;

struct mmu_notifier_range {
	mm_struct* mm;
	unsigned long start;
	unsigned long end; // exclusive
	unsigned int flags;
	mmu_notifier_event event;
};

struct mmu_notifier_ops {
	void (*release)(mmu_notifier* subscription, mm_struct* mm);
	int (*invalidate_range_start)(mmu_notifier* subscription, const mmu_notifier_range* range);
	void (*invalidate_range_end)(mmu_notifier* subscription, const mmu_notifier_range* range);
};

struct mmu_notifier {
	list_links list;
	const mmu_notifier_ops* ops;
	mm_struct* mm;
	unsigned int users;
};

// The per-address-space record, made at the first registration.
struct mmu_notifier_subscriptions {
	list_links list;
	unsigned long active_ranges;
};

// 0, or -ENOMEM for the record. The second form needs mmap_lock for writing.
[[nodiscard]] int mmu_notifier_register(mmu_notifier* subscription, mm_struct* mm);
[[nodiscard]] int __mmu_notifier_register(mmu_notifier* subscription, mm_struct* mm);
// Calls the subscriber's release hook if it is still linked, then unlinks it.
void mmu_notifier_unregister(mmu_notifier* subscription, mm_struct* mm);

// Hooks of the page-table code; each does nothing without subscribers.
void mmu_notifier_release(mm_struct* mm);
[[nodiscard]] int mmu_notifier_invalidate_range_start(const mmu_notifier_range* range);
void mmu_notifier_invalidate_range_end(const mmu_notifier_range* range);
// Frees the record when the address space goes.
void mmu_notifier_subscriptions_destroy(mm_struct* mm);

} // namespace tarvo
