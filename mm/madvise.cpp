// Memory advice (madvise): access hints, fork and dump inheritance, discard
// and prefault of a range.
//
// Reclaim (cold, pageout, the lazy free of MADV_FREE) has no LRU lists to
// act on yet: those advices are checked and then leave the pages in place,
// which keeps every page's contents, as a reclaim that has not yet run would.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>

#include "vma_internal.h"

namespace tarvo {

namespace {

enum advice : int {
	MADV_NORMAL = 0,
	MADV_RANDOM = 1,
	MADV_SEQUENTIAL = 2,
	MADV_WILLNEED = 3,
	MADV_DONTNEED = 4,
	MADV_FREE = 8,
	MADV_REMOVE = 9,
	MADV_DONTFORK = 10,
	MADV_DOFORK = 11,
	MADV_DONTDUMP = 16,
	MADV_DODUMP = 17,
	MADV_WIPEONFORK = 18,
	MADV_KEEPONFORK = 19,
	MADV_COLD = 20,
	MADV_PAGEOUT = 21,
	MADV_POPULATE_READ = 22,
	MADV_POPULATE_WRITE = 23,
	MADV_DONTNEED_LOCKED = 24,
};

bool advice_accepted(int a) { return (a >= 0 && a <= 4) || (a >= 8 && a <= 11) || (a >= 16 && a <= 24); }

bool needs_write_lock(int a)
{
	switch (a) {
	case MADV_NORMAL: case MADV_RANDOM: case MADV_SEQUENTIAL: case MADV_DONTFORK: case MADV_DOFORK:
	case MADV_DONTDUMP: case MADV_DODUMP: case MADV_WIPEONFORK: case MADV_KEEPONFORK:
		return true;
	default:
		return false;
	}
}

// The new flags of a flag-changing advice, or -EINVAL.
long advised_flags(const vm_area_struct* a, int advice, unsigned long* out)
{
	unsigned long f = a->vm_flags;
	switch (advice) {
	case MADV_NORMAL: f &= ~(vmf::seqread | vmf::randread); break;
	case MADV_RANDOM: f = (f & ~vmf::seqread) | vmf::randread; break;
	case MADV_SEQUENTIAL: f = (f & ~vmf::randread) | vmf::seqread; break;
	case MADV_DONTFORK: f |= vmf::dontcopy; break;
	case MADV_DOFORK:
		if (f & vmf::io)
			return -EINVAL;
		f &= ~vmf::dontcopy;
		break;
	case MADV_DONTDUMP: f |= vmf::dontdump; break;
	case MADV_DODUMP:
		if (vm_is_special(f) || (f & vmf::droppable))
			return -EINVAL;
		f &= ~vmf::dontdump;
		break;
	case MADV_WIPEONFORK:
		if (a->backing || (f & vmf::shared))
			return -EINVAL;
		f |= vmf::wipeonfork;
		break;
	case MADV_KEEPONFORK:
		if (f & vmf::droppable)
			return -EINVAL;
		f &= ~vmf::wipeonfork;
		break;
	}
	*out = f;
	return 0;
}

int advice_set_area_flags(vm_area_struct** prev, vm_area_struct* a, unsigned long start, unsigned long end,
			  unsigned long nf)
{
	if (nf == a->vm_flags) {
		*prev = a;
		return 0;
	}
	vm_area_struct* r = area_change_flags(*prev, a, start, end, nf);
	if (IS_ERR(r)) {
		long err = PTR_ERR(r);
		return err == -ENOMEM ? -EAGAIN : static_cast<int>(err);
	}
	*prev = r;
	area_write_lock(r);
	r->vm_flags = nf;
	return 0;
}

bool lru_advisable(const vm_area_struct* a) { return !(a->vm_flags & (vmf::locked | vmf::pfnmap | vmf::hugetlb)); }

int advice_apply_area(vm_area_struct** prev, vm_area_struct* a, unsigned long start, unsigned long end, int advice)
{
	if (!mseal_allows_discard(a, advice))
		return -EPERM;
	if (needs_write_lock(advice)) {
		unsigned long nf;
		if (long err = advised_flags(a, advice, &nf))
			return static_cast<int>(err);
		return advice_set_area_flags(prev, a, start, end, nf);
	}
	*prev = a;
	switch (advice) {
	case MADV_REMOVE:
		if ((a->vm_flags & vmf::locked) || !a->backing)
			return -EINVAL;
		if ((a->vm_flags & (vmf::shared | vmf::maywrite)) != (vmf::shared | vmf::maywrite))
			return -EACCES;
		return -EINVAL; // no file can be mapped yet
	case MADV_WILLNEED:
		return 0; // no swap and no files: everything mapped is already in memory
	case MADV_COLD:
	case MADV_PAGEOUT:
		return lru_advisable(a) ? 0 : -EINVAL;
	case MADV_DONTNEED:
	case MADV_DONTNEED_LOCKED:
	case MADV_FREE:
		if ((a->vm_flags & vmf::pfnmap) || (advice != MADV_DONTNEED_LOCKED && (a->vm_flags & vmf::locked)))
			return -EINVAL;
		if (advice == MADV_FREE)
			return a->vm_ops ? -EINVAL : 0;
		zap_area_range(a, start, end);
		return 0;
	default:
		return 0;
	}
}

int advice_walk_areas(mm_struct* mm, unsigned long start, unsigned long end, int advice)
{
	int result = 0;
	vm_area_struct* a = find_vma(mm, start);
	vm_area_struct* prev = (a && a->start < start) ? a : (a ? find_vma_prev(mm, a->start) : nullptr);
	for (;;) {
		if (!a)
			return -ENOMEM;
		if (start < a->start) {
			result = -ENOMEM;
			start = a->start;
			if (start >= end)
				return result;
		}
		const unsigned long stop = min(end, a->end);
		if (int err = advice_apply_area(&prev, a, start, stop, advice))
			return err;
		start = max(stop, prev->end);
		if (start >= end)
			return result;
		a = find_vma(mm, start);
	}
}

int madvise_populate(mm_struct* mm, unsigned long start, unsigned long end, bool write)
{
	for (vm_area_struct* a = find_vma(mm, start); start < end; a = find_vma(mm, start)) {
		if (!a || a->start > start)
			return -ENOMEM;
		const unsigned long need = write ? vmf::write : vmf::read;
		if (!(a->vm_flags & need) || (a->vm_flags & (vmf::io | vmf::pfnmap)))
			return -EINVAL;
		const unsigned long stop = min(end, a->end);
		if (int err = populate_span(mm, start, stop, false))
			return err == -EFAULT ? -EFAULT : -ENOMEM;
		start = stop;
	}
	return 0;
}

} // namespace

int madvise_common(mm_struct* mm, unsigned long start, unsigned long length, int advice)
{
	unsigned long end;
	if (!advice_accepted(advice) || rounded_range_end(start, length, &end))
		return -EINVAL;
	if (end == start)
		return 0;
	const bool write = needs_write_lock(advice);
	if (write) {
		if (mmap_write_lock_killable(mm))
			return -EINTR;
	} else {
		mmap_read_lock(mm);
	}
	int err;
	if (advice == MADV_POPULATE_READ || advice == MADV_POPULATE_WRITE)
		err = madvise_populate(mm, start, end, advice == MADV_POPULATE_WRITE);
	else
		err = advice_walk_areas(mm, start, end, advice);
	if (write)
		mmap_write_unlock(mm);
	else
		mmap_read_unlock(mm);
	return err;
}

} // namespace tarvo
