// Protection changes (mprotect): the areas of a range get new access bits,
// split or merged as needed, and their present entries are rewritten.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mman.h>
#include <tarvo/seams/rlimit.h>

#include "vma_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned long PROT_SEM = 0x8;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;

bool deny_write_exec(const mm_struct* mm) { return mm->flags & (1UL << mmf::deny_write_exec); }

// The new flags of one area in *out; 0 or an error.
int flags_for_area(const mm_struct* mm, const vm_area_struct* a, unsigned long prot, unsigned long* out)
{
	if ((task_personality() & READ_IMPLIES_EXEC) && (prot & PROT_READ) && (a->vm_flags & vmf::mayexec))
		prot |= PROT_EXEC;
	const unsigned long nf = (a->vm_flags & ~vmf::access) | (prot & vmf::access);
	// Each access bit needs its may-counterpart four bits higher.
	if ((nf & ~(nf >> 4)) & vmf::access)
		return -EACCES;
	if (deny_write_exec(mm)) {
		if ((nf & vmf::write) && (nf & vmf::exec))
			return -EACCES;
		if ((nf & vmf::exec) && !(a->vm_flags & vmf::exec))
			return -EACCES;
	}
	*out = nf;
	return 0;
}

} // namespace

int protect_area_part(vm_area_struct** prev, vm_area_struct* area, unsigned long start, unsigned long end,
		      unsigned long new_flags)
{
	mm_struct* mm = area->mm;
	const unsigned long old_flags = area->vm_flags;
	const unsigned long pages = (end - start) >> PAGE_BITS;
	if (old_flags & vmf::sealed)
		return -EPERM;
	if (new_flags == old_flags) {
		*prev = area;
		return 0;
	}
	unsigned long charged = 0;
	if (new_flags & vmf::write) {
		if (!space_limits_allow(mm, new_flags, pages) && space_limits_allow(mm, old_flags, pages))
			return -ENOMEM;
		if (!(old_flags & (vmf::account | vmf::write | vmf::hugetlb | vmf::shared | vmf::noreserve))) {
			if (vm_enough_memory(mm, static_cast<long>(pages)))
				return -ENOMEM;
			charged = pages;
			new_flags |= vmf::account;
		}
	} else if ((old_flags & vmf::account) && !area->vm_ops && !area->anon) {
		new_flags &= ~vmf::account;
	}
	vm_area_struct* r = area_change_flags(*prev, area, start, end, new_flags);
	if (IS_ERR(r)) {
		if (charged)
			vm_unacct_memory(static_cast<long>(charged));
		return static_cast<int>(PTR_ERR(r));
	}
	*prev = r;
	area_write_lock(r);
	r->vm_flags = new_flags;
	r->entry_protection = protection_rebuild(r->entry_protection, new_flags);
	const bool try_writable = (new_flags & vmf::write) && !(new_flags & vmf::shared);
	entries_reprotect(r, start, end, try_writable);
	if ((old_flags & vmf::account) && !(new_flags & vmf::account))
		vm_unacct_memory(static_cast<long>(pages));
	area_pages_account(mm, old_flags, -static_cast<long>(pages));
	area_pages_account(mm, new_flags, static_cast<long>(pages));
	return 0;
}

int mprotect_range(mm_struct* mm, unsigned long start, unsigned long length, unsigned long prot)
{
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	prot &= ~grows;
	if (!page_aligned(start))
		return -EINVAL;
	if (!length)
		return 0;
	const unsigned long end = start + page_round_up(length);
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(vmf::access | PROT_SEM))
		return -EINVAL;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int err = 0;
	vm_area_struct* a = find_vma_intersection(mm, start, end);
	if (!a) {
		err = -ENOMEM;
	} else if (grows & PROT_GROWSDOWN) {
		start = a->start;
		if (!(a->vm_flags & vmf::growsdown))
			err = -EINVAL;
	} else if (a->start > start) {
		err = -ENOMEM;
	} else if (grows & PROT_GROWSUP) {
		err = -EINVAL;
	}
	unsigned long reached = start;
	if (!err) {
		vm_area_struct* prev = a->start < start ? a : find_vma_prev(mm, a->start);
		unsigned long expected = a->start;
		for (; a && a->start < end; a = find_vma(mm, reached)) {
			if (a->start != expected) {
				err = -ENOMEM;
				break;
			}
			unsigned long nf;
			err = flags_for_area(mm, a, prot, &nf);
			if (err)
				break;
			const unsigned long part_end = min(a->end, end);
			if (a->vm_ops && a->vm_ops->on_protect)
				err = a->vm_ops->on_protect(a, max(start, reached), part_end, nf);
			if (!err)
				err = protect_area_part(&prev, a, max(start, reached), part_end, nf);
			if (err)
				break;
			// A merge with the next area covers that area's part too.
			reached = expected = max(part_end, prev->end);
		}
		if (!err && reached < end)
			err = -ENOMEM;
	}
	mmap_write_unlock(mm);
	return err;
}

} // namespace tarvo
