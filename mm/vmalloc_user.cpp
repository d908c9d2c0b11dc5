// Mapping a vmalloc area made for user space into a user mapping.
#include <tarvo/errno.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

int remap_vmalloc_range(vm_area_struct* a, void* addr, unsigned long pgoff)
{
	if (pgoff > (~0UL >> PAGE_BITS))
		return -EINVAL;
	const unsigned long kaddr = reinterpret_cast<unsigned long>(addr) + (pgoff << PAGE_BITS);
	if (!page_aligned(kaddr))
		return -EINVAL;
	vm_struct* area = vm_area_lookup(addr);
	if (!area || !(area->flags & (VM_USER | VM_COHERENT)))
		return -EINVAL;
	const unsigned long usable = area->size - ((area->flags & VM_UNGUARDED) ? 0 : PAGE_BYTES);
	const unsigned long len = a->end - a->start;
	const unsigned long area_end = reinterpret_cast<unsigned long>(area->addr) + usable;
	if (kaddr < reinterpret_cast<unsigned long>(area->addr) || kaddr + len > area_end || kaddr + len < kaddr)
		return -EINVAL;
	for (unsigned long off = 0; off < len; off += PAGE_BYTES)
		if (int err = vm_insert_page(a, a->start + off, vmalloc_to_page(reinterpret_cast<void*>(kaddr + off))))
			return err;
	a->vm_flags |= vmf::dontexpand | vmf::dontdump;
	return 0;
}

} // namespace tarvo
