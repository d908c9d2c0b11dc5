// MMU notifiers: classic subscribers told of every invalidated range and of
// the release of their address space.
#include <tarvo/errno.h>
#include <tarvo/mm.h>
#include <tarvo/mmu_notifier.h>
#include <tarvo/slab.h>

namespace tarvo {

int __mmu_notifier_register(mmu_notifier* sub, mm_struct* mm)
{
	if (!mm->notifier_subscriptions) {
		auto* rec = static_cast<mmu_notifier_subscriptions*>(kzalloc(sizeof(mmu_notifier_subscriptions), GFP_KERNEL));
		if (!rec)
			return -ENOMEM;
		INIT_LIST_HEAD(&rec->list);
		mm->notifier_subscriptions = rec;
	}
	sub->mm = mm;
	sub->users = 1;
	list_add(&sub->list, &mm->notifier_subscriptions->list);
	return 0;
}

int mmu_notifier_register(mmu_notifier* sub, mm_struct* mm)
{
	mmap_write_lock(mm);
	int err = __mmu_notifier_register(sub, mm);
	mmap_write_unlock(mm);
	return err;
}

void mmu_notifier_unregister(mmu_notifier* sub, mm_struct* mm)
{
	mmap_write_lock(mm);
	if (!list_empty(&sub->list)) {
		if (sub->ops->release)
			sub->ops->release(sub, mm);
		list_del_init(&sub->list);
	}
	mmap_write_unlock(mm);
}

void mmu_notifier_release(mm_struct* mm)
{
	mmu_notifier_subscriptions* rec = mm->notifier_subscriptions;
	if (!rec)
		return;
	// Each subscriber hears once; unlinked, a later unregister calls nothing.
	while (!list_empty(&rec->list)) {
		mmu_notifier* sub = list_first_entry(&rec->list, mmu_notifier, list);
		list_del_init(&sub->list);
		if (sub->ops->release)
			sub->ops->release(sub, mm);
	}
}

int mmu_notifier_invalidate_range_start(const mmu_notifier_range* range)
{
	mmu_notifier_subscriptions* rec = range->mm->notifier_subscriptions;
	if (!rec)
		return 0;
	rec->active_ranges++;
	int result = 0;
	mmu_notifier* sub;
	list_for_each_entry(sub, &rec->list, list) {
		if (!sub->ops->invalidate_range_start)
			continue;
		int err = sub->ops->invalidate_range_start(sub, range);
		// A non-blocking caller may be refused (-EAGAIN); a blocking one never is.
		if (err && !(range->flags & MMU_NOTIFIER_RANGE_BLOCKABLE))
			result = err;
	}
	if (result)
		rec->active_ranges--;
	return result;
}

void mmu_notifier_invalidate_range_end(const mmu_notifier_range* range)
{
	mmu_notifier_subscriptions* rec = range->mm->notifier_subscriptions;
	if (!rec)
		return;
	mmu_notifier* sub;
	list_for_each_entry(sub, &rec->list, list)
		if (sub->ops->invalidate_range_end)
			sub->ops->invalidate_range_end(sub, range);
	rec->active_ranges--;
}

void mmu_notifier_subscriptions_destroy(mm_struct* mm)
{
	kfree(mm->notifier_subscriptions);
	mm->notifier_subscriptions = nullptr;
}

} // namespace tarvo
