// The per-area read lock: a page fault that finds its area through the
// lock-free tree lookup runs under the area's own lock instead of the
// address space's mmap_lock.
//
// An area counts as write-locked while its write_epoch equals the address
// space's (area_write_lock stamps it, under the area's lock held for
// writing, so stamping waits for the readers already in). The epoch is
// 32-bit: after a wrap a stale stamp can only make a reader fall back to
// mmap_lock, never let it in under a writer, because the writer still takes
// the area's lock for writing before it changes anything.
#include <tarvo/maple_tree.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/rcupdate.h>

namespace tarvo {

namespace {

bool write_locked(const vm_area_struct* a) { return READ_ONCE(a->write_epoch) == READ_ONCE(a->mm->write_epoch); }

} // namespace

vm_area_struct* area_read_lock_by_addr(mm_struct* mm, unsigned long address)
{
	rcu_read_lock();
	for (;;) {
		auto* a = static_cast<vm_area_struct*>(mtree_load(&mm->area_tree, address));
		if (!a || write_locked(a) || !down_read_trylock(&a->vm_lock)) {
			rcu_read_unlock();
			return nullptr;
		}
		if (write_locked(a)) {
			up_read(&a->vm_lock);
			rcu_read_unlock();
			return nullptr;
		}
		if (READ_ONCE(a->out_of_tree)) {
			// Taken out (or swallowed) after the lookup: look again.
			up_read(&a->vm_lock);
			continue;
		}
		if (address < a->start || address >= a->end) {
			up_read(&a->vm_lock);
			rcu_read_unlock();
			return nullptr;
		}
		rcu_read_unlock();
		return a;
	}
}

void area_read_unlock(vm_area_struct* area) { up_read(&area->vm_lock); }

} // namespace tarvo
