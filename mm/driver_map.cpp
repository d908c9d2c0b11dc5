// Helpers for drivers that hand memory to user space from their own mmap
// hook: raw frames (remap_pfn_range, vmf_insert_pfn), kernel pages
// (vm_insert_page, vm_map_pages).
//
// Raw frames get special entries: no page descriptor is used for them. The
// memory type of raw frames is not tracked yet (the x86 memory-type code
// does not exist): the protection is used as given.
#include <tarvo/errno.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/page.h>
#include <tarvo/rmap.h>

#include <asm/pgtable.h>

#include "user_frames.h"
#include "vma_internal.h"

namespace tarvo {

namespace {

constexpr u64 E_SPECIAL = 0x200;

bool copy_on_write_area(const vm_area_struct* a)
{
	return (a->vm_flags & (vmf::shared | vmf::maywrite)) == vmf::maywrite;
}

bool mixed_area_zero_ok(const vm_area_struct* a)
{
	if (copy_on_write_area(a) || !(a->vm_flags & (vmf::write | vmf::maywrite)))
		return true;
	return (a->vm_flags & vmf::io) && a->vm_ops && a->vm_ops->on_frame_writable;
}

// Stores `e` into an empty entry: 0, -ENOMEM or -EBUSY.
int store_new_entry(mm_struct* mm, unsigned long addr, u64 e)
{
	u64* slot = user_leaf_slot(mm, addr, true);
	if (!slot)
		return -ENOMEM;
	spin_lock(&mm->tables_lock);
	int err = 0;
	if (*slot & ~0x60ULL)
		err = -EBUSY;
	else
		WRITE_ONCE(*slot, e);
	spin_unlock(&mm->tables_lock);
	return err;
}

int page_insert_check(const vm_area_struct* a, page* p)
{
	if (page_ref_count(p) == 0)
		return -EINVAL;
	if (user_page_frame(p) == zero_frame())
		return mixed_area_zero_ok(a) ? 0 : -EINVAL;
	// Typed pages (slab, tables...) keep their type where the count would be.
	if (page_is_anon(p) || p->mapcount <= -(1 << 24))
		return -EINVAL;
	return 0;
}

} // namespace

int remap_pfn_range(vm_area_struct* a, unsigned long addr, unsigned long frame, unsigned long size, u64 prot)
{
	size = page_round_up(size);
	if (WARN_ON_ONCE(!page_aligned(addr)) || !size || addr < a->start || addr + size > a->end)
		return -EINVAL;
	if (copy_on_write_area(a)) {
		if (addr != a->start || addr + size != a->end)
			return -EINVAL;
		a->page_offset = frame;
	}
	area_write_lock(a);
	a->vm_flags |= vmf::io | vmf::pfnmap | vmf::dontexpand | vmf::dontdump;
	for (unsigned long off = 0; off < size; off += PAGE_BYTES) {
		const u64 e = ((static_cast<u64>(frame) + (off >> PAGE_BITS)) << PAGE_BITS) | prot | E_SPECIAL;
		if (int err = store_new_entry(a->mm, addr + off, e)) {
			zap_area_range(a, addr, addr + off);
			return err == -EBUSY ? -EINVAL : err;
		}
	}
	return 0;
}

int vm_insert_page(vm_area_struct* a, unsigned long addr, page* p)
{
	if (addr < a->start || addr >= a->end)
		return -EFAULT;
	if (!(a->vm_flags & vmf::mixedmap)) {
		if (a->vm_flags & vmf::pfnmap)
			return -EINVAL;
		area_write_lock(a);
		a->vm_flags |= vmf::mixedmap;
	}
	if (int err = page_insert_check(a, p))
		return err;
	const bool zero = user_page_frame(p) == zero_frame();
	const u64 e = (static_cast<u64>(user_page_frame(p)) << PAGE_BITS) | a->entry_protection | (zero ? E_SPECIAL : 0);
	if (!zero)
		user_page_get(p);
	if (int err = store_new_entry(a->mm, page_round_down(addr), e)) {
		if (!zero)
			user_page_put(p);
		return err;
	}
	if (!zero) {
		spin_lock(&a->mm->tables_lock);
		p->mapcount++;
		a->mm->rss[page_test_flag(p, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES]++;
		spin_unlock(&a->mm->tables_lock);
	}
	return 0;
}

namespace {

int map_pages_from(vm_area_struct* a, page** pages, unsigned long n, unsigned long offset)
{
	const unsigned long count = vma_pages(a);
	if (offset >= n || count > n - offset)
		return -ENXIO;
	for (unsigned long i = 0; i < count; i++)
		if (int err = vm_insert_page(a, a->start + i * PAGE_BYTES, pages[offset + i]))
			return err;
	return 0;
}

} // namespace

int vm_map_pages(vm_area_struct* a, page** pages, unsigned long n) { return map_pages_from(a, pages, n, a->page_offset); }
int vm_map_pages_zero(vm_area_struct* a, page** pages, unsigned long n) { return map_pages_from(a, pages, n, 0); }

vm_fault_t vmf_insert_pfn_prot(vm_area_struct* a, unsigned long addr, unsigned long frame, u64 prot)
{
	const unsigned long kinds = a->vm_flags & (vmf::pfnmap | vmf::mixedmap);
	BUG_ON(kinds == 0 || kinds == (vmf::pfnmap | vmf::mixedmap));
	BUG_ON((a->vm_flags & vmf::pfnmap) && copy_on_write_area(a));
	if (addr < a->start || addr >= a->end)
		return VM_FAULT_BUS_ERROR;
	const u64 e = (static_cast<u64>(frame) << PAGE_BITS) | prot | E_SPECIAL;
	const int err = store_new_entry(a->mm, page_round_down(addr), e);
	return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_HANDLED;
}

vm_fault_t vmf_insert_pfn(vm_area_struct* a, unsigned long addr, unsigned long frame)
{
	return vmf_insert_pfn_prot(a, addr, frame, a->entry_protection);
}

} // namespace tarvo
