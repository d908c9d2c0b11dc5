// Resizing and moving mappings (mremap) and syncing them (msync).
//
// A move copies the area record to the new place and moves the page-table
// entries there; pages stay where they are. The old range is then unmapped
// with its charge concealed, so that the moved pages stay charged once.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mman.h>
#include <tarvo/printk.h>
#include <tarvo/rmap.h>
#include <tarvo/sched.h>
#include <tarvo/seams/rlimit.h>
#include <tarvo/slab.h>

#include "vma_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long MREMAP_MAYMOVE = 1;
constexpr unsigned long MREMAP_FIXED = 2;
constexpr unsigned long MREMAP_DONTUNMAP = 4;
constexpr unsigned long MAP_FIXED = 0x10;

unsigned long err_value(long err) { return static_cast<unsigned long>(err); }
unsigned long pages_of(unsigned long bytes) { return bytes >> PAGE_BITS; }

vm_area_struct* area_to_resize(mm_struct* mm, unsigned long addr, unsigned long old_len, unsigned long new_len,
			       unsigned long flags)
{
	vm_area_struct* a = vma_lookup(mm, addr);
	if (!a)
		return ERR_PTR<vm_area_struct>(-EFAULT);
	if (!old_len && !(a->vm_flags & (vmf::shared | vmf::mayshare))) {
		pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
			     task_comm(get_current()), task_pid_nr_current());
		return ERR_PTR<vm_area_struct>(-EINVAL);
	}
	if ((flags & MREMAP_DONTUNMAP) && (a->vm_flags & (vmf::dontexpand | vmf::pfnmap)))
		return ERR_PTR<vm_area_struct>(-EINVAL);
	if (old_len > a->end - addr)
		return ERR_PTR<vm_area_struct>(-EFAULT);
	if (old_len == new_len)
		return a;
	const unsigned long pgoff = a->page_offset + pages_of(addr - a->start);
	if (pgoff + pages_of(new_len) < pgoff)
		return ERR_PTR<vm_area_struct>(-EINVAL);
	if (a->vm_flags & (vmf::dontexpand | vmf::pfnmap))
		return ERR_PTR<vm_area_struct>(-EFAULT);
	if (!lock_limit_allows(mm, a->vm_flags, new_len - old_len))
		return ERR_PTR<vm_area_struct>(-EAGAIN);
	if (!space_limits_allow(mm, a->vm_flags, pages_of(new_len - old_len)))
		return ERR_PTR<vm_area_struct>(-ENOMEM);
	return a;
}

// A copy of `a` at [addr, addr + len) with page offset pgoff, linked; or null.
vm_area_struct* area_copy_for_move(vm_area_struct* a, unsigned long addr, unsigned long len, unsigned long pgoff)
{
	vm_area_struct* c = area_record_dup(a);
	if (!c)
		return nullptr;
	c->start = addr;
	c->end = addr + len;
	c->page_offset = pgoff;
	if (anon_vma_clone(c, a)) {
		kfree(c);
		return nullptr;
	}
	if (c->vm_ops && c->vm_ops->on_open)
		c->vm_ops->on_open(c);
	if (area_link_new(a->mm, c)) {
		if (c->vm_ops && c->vm_ops->on_close)
			c->vm_ops->on_close(c);
		unlink_anon_vmas(c);
		kfree(c);
		return nullptr;
	}
	return c;
}

// Sets `account` back on what is left of the moved area beside [start, end).
void restore_account(mm_struct* mm, unsigned long start, unsigned long end, bool before, bool after)
{
	if (before)
		if (vm_area_struct* p = find_vma_prev(mm, start); p && p->end == start)
			p->vm_flags |= vmf::account;
	if (after)
		if (vm_area_struct* n = vma_lookup(mm, end))
			n->vm_flags |= vmf::account;
}

unsigned long mremap_move_area(vm_area_struct* a, unsigned long old_addr, unsigned long old_len,
			       unsigned long new_len, unsigned long new_addr, unsigned long flags, bool* locked)
{
	mm_struct* mm = a->mm;
	if (mm->area_count >= max_map_count - 3)
		return err_value(-ENOMEM);
	const unsigned long charge = pages_of((flags & MREMAP_DONTUNMAP) ? new_len : new_len - old_len);
	if (a->vm_ops && a->vm_ops->on_split) {
		if (old_addr != a->start)
			if (int err = a->vm_ops->on_split(a, old_addr))
				return err_value(err);
		if (old_addr + old_len != a->end)
			if (int err = a->vm_ops->on_split(a, old_addr + old_len))
				return err_value(err);
	}
	const bool accounted = a->vm_flags & vmf::account;
	if (accounted && charge && vm_enough_memory(mm, static_cast<long>(charge)))
		return err_value(-ENOMEM);
	area_write_lock(a);
	const unsigned long pgoff = a->page_offset + pages_of(old_addr - a->start);
	vm_area_struct* moved = area_copy_for_move(a, new_addr, new_len, pgoff);
	if (!moved) {
		if (accounted && charge)
			vm_unacct_memory(static_cast<long>(charge));
		return err_value(-ENOMEM);
	}
	long err = 0;
	unsigned long done = tables_move_range(mm, old_addr, new_addr, old_len);
	if (done < old_len)
		err = -ENOMEM;
	else if (moved->vm_ops && moved->vm_ops->on_move)
		err = moved->vm_ops->on_move(moved);
	vm_area_struct* doomed = a; // the area whose range goes
	unsigned long doomed_addr = old_addr;
	if (err) {
		// Back to where they were; the new copy is what gets unmapped.
		(void)tables_move_range(mm, new_addr, old_addr, done);
		doomed = moved;
		doomed_addr = new_addr;
		old_len = new_len;
	}
	const unsigned long vm_flags = a->vm_flags;
	bool before = false, after = false;
	if (accounted && !(flags & MREMAP_DONTUNMAP)) {
		doomed->vm_flags &= ~vmf::account;
		before = doomed_addr > doomed->start;
		after = doomed_addr + old_len < doomed->end;
	}
	const unsigned long peak = mm->peak_vm;
	area_pages_account(mm, vm_flags, static_cast<long>(pages_of(new_len)));
	if (!err && (flags & MREMAP_DONTUNMAP)) {
		if (a->vm_flags & vmf::locked)
			mm->locked_vm -= vma_pages(a);
		a->vm_flags &= ~vmf::lock_mask;
		if (a->start == old_addr && a->end == old_addr + old_len && a != moved) {
			unlink_anon_vmas(a);
			if (!a->vm_ops && !a->backing)
				a->page_offset = old_addr >> PAGE_BITS;
		}
		if (vm_flags & vmf::locked) {
			mm->locked_vm += pages_of(new_len);
			*locked = true;
		}
		return new_addr;
	}
	if (vm_area_struct* first = find_vma_intersection(mm, doomed_addr, doomed_addr + old_len)) {
		if (unmap_aligned_range(mm, first, doomed_addr, doomed_addr + old_len, false)) {
			if (accounted && !(flags & MREMAP_DONTUNMAP))
				vm_acct_memory(static_cast<long>(pages_of(old_len)));
			before = after = false;
		}
	}
	if (!err && (vm_flags & vmf::locked)) {
		mm->locked_vm += pages_of(new_len);
		*locked = true;
	}
	mm->peak_vm = peak;
	restore_account(mm, doomed_addr, doomed_addr + old_len, before, after);
	return err ? err_value(err) : new_addr;
}

bool can_grow_in_place(mm_struct* mm, const vm_area_struct* a, unsigned long delta)
{
	const unsigned long end = a->end + delta;
	if (end < a->end || find_vma_intersection(mm, a->end, end))
		return false;
	return !IS_ERR_VALUE(find_free_range_checked(mm, a->start, end - a->start, MAP_FIXED));
}

unsigned long grow_in_place(vm_area_struct* a, unsigned long delta, bool* locked)
{
	mm_struct* mm = a->mm;
	const unsigned long pages = pages_of(delta);
	if ((a->vm_flags & vmf::account) && vm_enough_memory(mm, static_cast<long>(pages)))
		return err_value(-ENOMEM);
	vma_merge_request req{};
	req.mm = mm;
	req.prev = a;
	req.target = a;
	req.start = a->end;
	req.end = a->end + delta;
	req.flags = a->vm_flags;
	req.backing = a->backing;
	req.anon = a->anon;
	req.page_offset = a->page_offset + vma_pages(a);
	req.just_expand = true;
	if (!vma_merge_adjacent(&req)) {
		if (a->vm_flags & vmf::account)
			vm_unacct_memory(static_cast<long>(pages));
		return err_value(-ENOMEM);
	}
	area_pages_account(mm, a->vm_flags, static_cast<long>(pages));
	if (a->vm_flags & vmf::locked) {
		mm->locked_vm += pages;
		*locked = true;
	}
	return 0;
}

unsigned long mremap_locked(mm_struct* mm, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
			    unsigned long flags, unsigned long new_addr, bool* locked, bool* unlocked)
{
	vm_area_struct* a = vma_lookup(mm, old_addr);
	if (!a)
		return err_value(-EFAULT);
	if (a->vm_flags & vmf::sealed)
		return err_value(-EPERM);
	if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
		if (!page_aligned(new_addr) || new_len > mm->task_size || new_addr > mm->task_size - new_len)
			return err_value(-EINVAL);
		if (new_addr < old_addr + old_len && old_addr < new_addr + new_len)
			return err_value(-EINVAL);
		if (mm->area_count + 2 >= max_map_count - 3)
			return err_value(-ENOMEM);
		if (flags & MREMAP_FIXED)
			if (int err = unmap_user_range(mm, new_addr, new_len, false))
				return err_value(err);
		if (old_len > new_len) {
			if (int err = unmap_user_range(mm, old_addr + new_len, old_len - new_len, false))
				return err_value(err);
			old_len = new_len;
		}
		a = area_to_resize(mm, old_addr, old_len, new_len, flags);
		if (IS_ERR(a))
			return err_value(PTR_ERR(a));
		if ((flags & MREMAP_DONTUNMAP) && !space_limits_allow(mm, a->vm_flags, pages_of(old_len)))
			return err_value(-ENOMEM);
		unsigned long at = find_free_range_checked(mm, new_addr, new_len, (flags & MREMAP_FIXED) ? MAP_FIXED : 0);
		if (IS_ERR_VALUE(at))
			return at;
		return mremap_move_area(a, old_addr, old_len, new_len, at, flags, locked);
	}
	if (old_len >= new_len) {
		if (old_len == new_len)
			return old_addr;
		int err = unmap_user_range(mm, old_addr + new_len, old_len - new_len, true);
		*unlocked = err == 0;
		return err ? err_value(err) : old_addr;
	}
	a = area_to_resize(mm, old_addr, old_len, new_len, flags);
	if (IS_ERR(a))
		return err_value(PTR_ERR(a));
	if (old_addr + old_len == a->end && can_grow_in_place(mm, a, new_len - old_len)) {
		unsigned long r = grow_in_place(a, new_len - old_len, locked);
		return r ? r : old_addr;
	}
	if (!(flags & MREMAP_MAYMOVE))
		return err_value(-ENOMEM);
	unsigned long at = find_free_range_checked(mm, 0, new_len, 0);
	if (IS_ERR_VALUE(at))
		return at;
	return mremap_move_area(a, old_addr, old_len, new_len, at, flags, locked);
}

} // namespace

unsigned long do_mremap(mm_struct* mm, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr)
{
	if (flags & ~(MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP))
		return err_value(-EINVAL);
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return err_value(-EINVAL);
	if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
		return err_value(-EINVAL);
	if (!page_aligned(old_addr))
		return err_value(-EINVAL);
	old_len = page_round_up(old_len);
	new_len = page_round_up(new_len);
	if (!new_len)
		return err_value(-EINVAL);
	if (mmap_write_lock_killable(mm))
		return err_value(-EINTR);
	bool locked = false, unlocked = false;
	const unsigned long r = mremap_locked(mm, old_addr, old_len, new_len, flags, new_addr, &locked, &unlocked);
	if (!unlocked)
		mmap_write_unlock(mm);
	if (locked && !IS_ERR_VALUE(r) && new_len > old_len) {
		mmap_read_lock(mm);
		(void)populate_span(mm, r + old_len, r + new_len, true);
		mmap_read_unlock(mm);
	}
	return r;
}

int do_msync(mm_struct* mm, unsigned long start, unsigned long length, unsigned long flags)
{
	constexpr unsigned long MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
	if ((flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC)) || !page_aligned(start) ||
	    ((flags & MS_ASYNC) && (flags & MS_SYNC)))
		return -EINVAL;
	const unsigned long end = start + page_round_up(length);
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;
	mmap_read_lock(mm);
	int result = 0;
	int err = 0;
	for (vm_area_struct* a = find_vma(mm, start);; a = find_vma(mm, start)) {
		if (!a) {
			err = -ENOMEM;
			break;
		}
		if (start < a->start) {
			if (flags == MS_ASYNC || a->start >= end) {
				err = -ENOMEM;
				break;
			}
			start = a->start;
			result = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (a->vm_flags & vmf::locked)) {
			err = -EBUSY;
			break;
		}
		// Only shared file mappings have anything to write back, and no
		// file can be mapped yet.
		start = a->end;
		if (start >= end)
			break;
	}
	mmap_read_unlock(mm);
	return err ? err : result;
}

} // namespace tarvo
