// Memory locking (mlock, munlock, mlockall, munlockall) and the residency
// query (mincore).
//
// Locking sets the locked flag on the areas of a range, counts their pages
// in locked_vm, marks the pages mapped there mlocked and faults the rest in.
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/page.h>
#include <tarvo/capability.h>
#include <tarvo/rlimit.h>
#include <tarvo/string.h>

#include "vma_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long MLOCK_ONFAULT = 1;
constexpr unsigned long MCL_CURRENT = 1;
constexpr unsigned long MCL_FUTURE = 2;
constexpr unsigned long MCL_ONFAULT = 4;

void page_mlock(page* p, void*) { page_set_flag(p, PG_mlocked); }
void page_munlock(page* p, void*) { page_clear_flag(p, PG_mlocked); }

// Gives [start, end) of `area` new lock flags; *prev becomes the result.
int lock_flags_change(vm_area_struct** prev, vm_area_struct* area, unsigned long start, unsigned long end,
		      unsigned long new_flags)
{
	const unsigned long old_flags = area->vm_flags;
	if (new_flags == old_flags || vm_is_special(old_flags) || (old_flags & vmf::droppable)) {
		*prev = area;
		return 0;
	}
	vm_area_struct* r = area_change_flags(*prev, area, start, end, new_flags);
	if (IS_ERR(r))
		return static_cast<int>(PTR_ERR(r));
	*prev = r;
	const unsigned long pages = (end - start) >> PAGE_BITS;
	mm_struct* mm = r->mm;
	if (!(new_flags & vmf::locked))
		mm->locked_vm -= pages;
	else if (!(old_flags & vmf::locked))
		mm->locked_vm += pages;
	area_write_lock(r);
	r->vm_flags = new_flags;
	if ((old_flags & vmf::locked) && (new_flags & vmf::locked))
		return 0;
	for_each_mapped_page(r, start, end, (new_flags & vmf::locked) ? page_mlock : page_munlock, nullptr);
	return 0;
}

int mlock_apply_range(mm_struct* mm, unsigned long start, unsigned long length, unsigned long lock_flags)
{
	const unsigned long end = start + length;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	vm_area_struct* a = find_vma(mm, start);
	if (!a || a->start > start)
		return -ENOMEM;
	vm_area_struct* prev = a->start < start ? a : find_vma_prev(mm, a->start);
	unsigned long reached = start;
	for (; a && a->start < end; a = find_vma(mm, reached)) {
		if (a->start > reached)
			return -ENOMEM;
		const unsigned long stop = min(a->end, end);
		const unsigned long nf = (a->vm_flags & ~vmf::lock_mask) | lock_flags;
		if (int err = lock_flags_change(&prev, a, max(reached, a->start), stop, nf))
			return err;
		reached = max(stop, prev->end);
	}
	return reached < end ? -ENOMEM : 0;
}

unsigned long memlock_limit_pages()
{
	unsigned long lim = task_rlimit(RLIMIT_MEMLOCK).cur;
	return lim == RLIM_INFINITY ? lim : lim >> PAGE_BITS;
}

// Pages of [start, end) that already lie in locked areas.
unsigned long locked_pages_in(mm_struct* mm, unsigned long start, unsigned long end)
{
	unsigned long n = 0;
	for (vm_area_struct* a = find_vma(mm, start); a && a->start < end; a = find_vma(mm, a->end))
		if (a->vm_flags & vmf::locked)
			n += (min(end, a->end) - max(start, a->start)) >> PAGE_BITS;
	return n;
}

int mlock_common(mm_struct* mm, unsigned long start, unsigned long length, unsigned long lock_flags)
{
	if (!can_do_mlock())
		return -EPERM;
	length = page_round_up(length + (start & (PAGE_BYTES - 1)));
	start = page_round_down(start);
	const unsigned long limit = memlock_limit_pages();
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long locked = (length >> PAGE_BITS) + mm->locked_vm;
	const bool capable_lock = capable(CAP_IPC_LOCK);
	if (locked > limit && !capable_lock) {
		const unsigned long end = start + length < start ? mm->task_size : start + length;
		locked -= locked_pages_in(mm, start, end);
	}
	int err = (locked <= limit || capable_lock) ? mlock_apply_range(mm, start, length, lock_flags) : -ENOMEM;
	mmap_write_unlock(mm);
	if (err)
		return err;
	mmap_read_lock(mm);
	err = populate_span(mm, start, start + length, false);
	mmap_read_unlock(mm);
	if (err == -EFAULT)
		return -ENOMEM;
	if (err == -ENOMEM)
		return -EAGAIN;
	return err;
}

void lock_all_areas(mm_struct* mm, unsigned long flags)
{
	mm->default_area_flags &= ~vmf::lock_mask;
	unsigned long add = 0;
	if (flags & (MCL_FUTURE | MCL_CURRENT))
		add = vmf::locked | ((flags & MCL_ONFAULT) ? vmf::lockonfault : 0);
	if (flags & MCL_FUTURE) {
		mm->default_area_flags |= add;
		if (!(flags & MCL_CURRENT))
			return;
	}
	vm_area_struct* prev = nullptr;
	for (vm_area_struct* a = find_vma(mm, 0); a; a = find_vma(mm, prev->end)) {
		// Errors leave an area as it was; the others are still changed.
		if (lock_flags_change(&prev, a, a->start, a->end, (a->vm_flags & ~vmf::lock_mask) | add))
			prev = a;
	}
}

} // namespace

bool can_do_mlock() { return task_rlimit(RLIMIT_MEMLOCK).cur != 0 || capable(CAP_IPC_LOCK); }

int do_mlock(mm_struct* mm, unsigned long start, unsigned long length, unsigned long flags)
{
	if (flags & ~MLOCK_ONFAULT)
		return -EINVAL;
	unsigned long lock_flags = vmf::locked | ((flags & MLOCK_ONFAULT) ? vmf::lockonfault : 0);
	return mlock_common(mm, start, length, lock_flags);
}

int do_munlock(mm_struct* mm, unsigned long start, unsigned long length)
{
	length = page_round_up(length + (start & (PAGE_BYTES - 1)));
	start = page_round_down(start);
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int err = mlock_apply_range(mm, start, length, 0);
	mmap_write_unlock(mm);
	return err;
}

int do_mlockall(mm_struct* mm, unsigned long flags)
{
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT)) || flags == MCL_ONFAULT)
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int err = 0;
	if ((flags & MCL_CURRENT) && mm->total_vm > memlock_limit_pages() && !capable(CAP_IPC_LOCK))
		err = -ENOMEM;
	else
		lock_all_areas(mm, flags);
	mmap_write_unlock(mm);
	if (!err && (flags & MCL_CURRENT)) {
		mmap_read_lock(mm);
		(void)populate_span(mm, 0, mm->task_size, true);
		mmap_read_unlock(mm);
	}
	return err;
}

int do_munlockall(mm_struct* mm)
{
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	lock_all_areas(mm, 0);
	mmap_write_unlock(mm);
	return 0;
}

int do_mincore(mm_struct* mm, unsigned long start, unsigned long length, unsigned char* vec)
{
	if (!page_aligned(start))
		return -EINVAL;
	if (start > mm->task_size || length > mm->task_size - start)
		return -ENOMEM;
	unsigned long pages = (length >> PAGE_BITS) + ((length & (PAGE_BYTES - 1)) ? 1 : 0);
	mmap_read_lock(mm);
	int err = 0;
	for (unsigned long addr = start; pages;) {
		vm_area_struct* a = vma_lookup(mm, addr);
		if (!a) {
			err = -ENOMEM;
			break;
		}
		const unsigned long end = min(a->end, addr + (pages << PAGE_BITS));
		const unsigned long n = (end - addr) >> PAGE_BITS;
		unsigned char* out = vec + ((addr - start) >> PAGE_BITS);
		// Anonymous memory reveals its own residency; areas with hooks but
		// no file reveal nothing and report every page resident.
		const bool allowed = !a->vm_ops || a->backing;
		memset(out, allowed ? 0 : 1, n);
		if (allowed)
			entries_residency(a, addr, end, out);
		pages -= n;
		addr = end;
	}
	mmap_read_unlock(mm);
	return err;
}

} // namespace tarvo
