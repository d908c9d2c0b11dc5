// Faulting user ranges in on behalf of the kernel (populate), and taking
// references or pins on the pages behind a user range.
//
// A pin of a page adds a bias of 1024 to its reference count: whoever sees
// a count that high must assume that the page is being read or written
// behind the page tables' back (fork then copies it at once).
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/page.h>
#include <tarvo/rmap.h>

#include "user_frames.h"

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

namespace {

constexpr u32 GRAB_INTERNAL = 0x7f0000;
constexpr u32 GRAB_MARK_ACCESSED = 0x10000;
constexpr u32 GRAB_FOREIGN = 0x40000;

bool copy_on_write_area(const vm_area_struct* a)
{
	return (a->vm_flags & (vmf::shared | vmf::maywrite)) == vmf::maywrite;
}

// Whether the area allows the access asked for: 0 or -EFAULT.
int check_area(const vm_area_struct* a, u32 flags)
{
	if (a->vm_flags & (vmf::io | vmf::pfnmap))
		return -EFAULT;
	if ((flags & GRAB_ANON_ONLY) && a->vm_ops)
		return -EFAULT;
	if (flags & GRAB_WRITE) {
		if (!(a->vm_flags & vmf::write) && !((flags & GRAB_FORCE) && copy_on_write_area(a)))
			return -EFAULT;
	} else if (!(a->vm_flags & vmf::read) && !((flags & GRAB_FORCE) && (a->vm_flags & vmf::mayread))) {
		return -EFAULT;
	}
	return 0;
}

// The page at addr when its entry already allows the access; else null.
page* usable_page(vm_area_struct* a, unsigned long addr, u32 flags, bool* zero)
{
	const u64 e = user_entry_at(a->mm, addr);
	*zero = false;
	if (!(e & 1))
		return nullptr;
	page* p = leaf_entry_page(a, addr, e);
	// A forced write into a private read-only area goes to the area's own
	// copy of the page, whose entry stays read-only.
	if ((flags & GRAB_WRITE) && !(e & 2) &&
	    !((flags & GRAB_FORCE) && copy_on_write_area(a) && p && page_is_anon(p) &&
	      page_test_flag(p, PG_anon_exclusive)))
		return nullptr;
	if (!p && ((e >> PAGE_BITS) & 0xffffffffffUL) == zero_frame()) {
		*zero = true;
		p = user_frame_page(zero_frame());
	}
	// A pinned anonymous page must be this mapping's own, or a later
	// copy-on-write would leave the pin on a page the process no longer sees.
	if (p && !*zero && (flags & GRAB_PIN) && copy_on_write_area(a) && page_is_anon(p) &&
	    !page_test_flag(p, PG_anon_exclusive))
		return nullptr;
	return p;
}

void take(page* p, bool zero, u32 flags, mm_struct* mm)
{
	if (flags & GRAB_PIN) {
		if (zero)
			return; // the zero page is never pinned
		page_ref_add(p, GUP_PIN_BIAS);
		set_bit(mmf::has_pinned, &mm->flags);
	} else {
		user_page_get(p);
	}
}

long grab_pages(mm_struct* mm, unsigned long start, unsigned long nr, u32 flags, page** pages)
{
	if (flags & GRAB_INTERNAL & ~(GRAB_PIN | GRAB_FOREIGN | GRAB_MARK_ACCESSED)) {
		WARN_ON_ONCE(true);
		return -EINVAL;
	}
	if ((flags & GRAB_LONG_TERM) && !(flags & GRAB_PIN))
		return -EINVAL;
	start = page_round_down(start);
	long done = 0;
	int tries = 0; // faults for the current page
	while (static_cast<unsigned long>(done) < nr) {
		const unsigned long addr = start + static_cast<unsigned long>(done) * PAGE_BYTES;
		vm_area_struct* a = vma_lookup(mm, addr);
		int err = a ? check_area(a, flags) : -EFAULT;
		if (err)
			return done ? done : err;
		bool zero;
		page* p = usable_page(a, addr, flags, &zero);
		if (!p) {
			if (flags & GRAB_NO_FAULT)
				return done ? done : -EFAULT;
			u32 ff = (flags & GRAB_WRITE) ? FAULTF_WRITE : 0;
			if ((flags & GRAB_PIN) && !(flags & GRAB_WRITE) && copy_on_write_area(a))
				ff |= FAULTF_BREAK_SHARING;
			const vm_fault_t r = handle_mm_fault(a, addr, ff, nullptr);
			if (r & VM_FAULT_OOM)
				return done ? done : -ENOMEM;
			if (r & VM_FAULT_ANY_ERROR)
				return done ? done : -EFAULT;
			p = usable_page(a, addr, flags, &zero);
			if (!p) {
				// Lost a race: look again, but a page that a fault
				// cannot make usable is an error, not a loop.
				if (++tries > 3)
					return done ? done : -EFAULT;
				continue;
			}
		}
		tries = 0;
		if (pages) {
			take(p, zero, flags, mm);
			pages[done] = p;
		}
		done++;
	}
	return done;
}

} // namespace

long get_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr, u32 flags, page** pages)
{
	if (flags & GRAB_PIN)
		return -EINVAL;
	return grab_pages(mm, start, nr, flags | GRAB_REF | GRAB_MARK_ACCESSED | GRAB_FOREIGN, pages);
}

long pin_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr, u32 flags, page** pages)
{
	if (flags & GRAB_REF)
		return 0;
	return grab_pages(mm, start, nr, flags | GRAB_PIN | GRAB_MARK_ACCESSED | GRAB_FOREIGN, pages);
}

void unpin_user_page(page* p)
{
	if (user_page_frame(p) == zero_frame())
		return;
	page_ref_sub_return(p, GUP_PIN_BIAS - 1);
	user_page_put(p);
}

void unpin_user_pages(page** pages, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		unpin_user_page(pages[i]);
}

} // namespace tarvo
