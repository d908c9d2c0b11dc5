// Faulting user ranges in on behalf of the kernel (populate).
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>

#include "vma_internal.h"

namespace tarvo {

namespace {

// Fault flags that make a page usable for the area's access.
u32 populate_flags(const vm_area_struct* a)
{
	if ((a->vm_flags & (vmf::write | vmf::shared)) == vmf::write)
		return FAULTF_WRITE;
	return 0;
}

int populate_area(vm_area_struct* a, unsigned long start, unsigned long end)
{
	if (!(a->vm_flags & vmf::access) || (a->vm_flags & (vmf::io | vmf::pfnmap)))
		return -EFAULT;
	const u32 flags = populate_flags(a);
	for (unsigned long addr = start; addr < end; addr += PAGE_BYTES) {
		const u64 e = user_entry_at(a->mm, addr);
		if ((e & 0x1) && (!(flags & FAULTF_WRITE) || (e & 0x2)))
			continue;
		vm_fault_t r = handle_mm_fault(a, addr, flags, nullptr);
		if (r & VM_FAULT_OOM)
			return -ENOMEM;
		if (r & VM_FAULT_ANY_ERROR)
			return -EFAULT;
	}
	return 0;
}

} // namespace

int populate_span(mm_struct* mm, unsigned long start, unsigned long end, bool ignore_errors)
{
	for (unsigned long addr = start; addr < end;) {
		vm_area_struct* a = find_vma(mm, addr);
		if (!a || a->start >= end)
			return ignore_errors ? 0 : -EFAULT;
		if (a->start > addr) {
			if (!ignore_errors)
				return -EFAULT;
			addr = a->start;
		}
		const unsigned long stop = min(a->end, end);
		// Locked-on-fault areas are faulted in only by their users.
		if (!(a->vm_flags & vmf::lockonfault))
			if (int err = populate_area(a, addr, stop); err && !ignore_errors)
				return err;
		addr = stop;
	}
	return 0;
}

} // namespace tarvo
