// Creating and destroying areas for programs: mmap of anonymous memory,
// munmap, the program break, and the teardown of a whole address space.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mmu_notifier.h>
#include <tarvo/mman.h>
#include <tarvo/printk.h>
#include <tarvo/rmap.h>
#include <tarvo/sched.h>
#include <tarvo/capability.h>
#include <tarvo/rlimit.h>
#include <tarvo/seams/rlimit.h>
#include <tarvo/slab.h>

#include <asm/pgtable.h>

#include "filemap_mmap.h"
#include "vma_internal.h"

namespace tarvo {

namespace {

constexpr unsigned long err_value(int err) { return static_cast<unsigned long>(static_cast<long>(err)); }

// mmap flag bits of the system-call ABI.
namespace map {
constexpr unsigned long shared = 0x1;
constexpr unsigned long private_ = 0x2;
constexpr unsigned long shared_validate = 0x3;
constexpr unsigned long droppable = 0x8;
constexpr unsigned long type = 0xf;
constexpr unsigned long fixed = 0x10;
constexpr unsigned long anonymous = 0x20;
constexpr unsigned long growsdown = 0x100;
constexpr unsigned long locked = 0x2000;
constexpr unsigned long noreserve = 0x4000;
constexpr unsigned long populate = 0x8000;
constexpr unsigned long nonblock = 0x10000;
constexpr unsigned long hugetlb = 0x40000;
constexpr unsigned long sync = 0x80000;
constexpr unsigned long fixed_noreplace = 0x100000;
} // namespace map

constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_EXEC = 0x4;

unsigned long limit_pages(int resource)
{
	unsigned long cur = task_rlimit(resource).cur;
	return cur == RLIM_INFINITY ? cur : cur >> PAGE_BITS;
}

const char* current_name() { return task_comm(get_current()); }

} // namespace

// ---- Protections --------------------------------------------------------------------

u64 vm_get_page_prot(unsigned long vm_flags)
{
	static constexpr u64 table[16] = {
		0x120, 0x8000000000000025, 0x8000000000000025, 0x8000000000000025,
		0x25, 0x25, 0x25, 0x25,
		0x120, 0x8000000000000025, 0x8000000000000027, 0x8000000000000027,
		0x25, 0x25, 0x27, 0x27,
	};
	u64 prot = table[vm_flags & 0xf];
	return (prot & _PAGE_PRESENT) ? prot & __supported_pte_mask : prot;
}

u64 protection_rebuild(u64 old_prot, unsigned long vm_flags)
{
	constexpr u64 change_mask = PTE_PFN_MASK | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | (1ULL << 57) | (1ULL << 58);
	return (old_prot & change_mask) | (vm_get_page_prot(vm_flags) & ~change_mask);
}

// ---- Accounting ---------------------------------------------------------------------

void area_pages_account(mm_struct* mm, unsigned long flags, long pages)
{
	mm->total_vm += pages;
	if (unsigned long* c = class_counter(flags, &mm->exec_pages, &mm->stack_pages, &mm->data_pages))
		*c += pages;
}

bool ignore_rlimit_data;

bool space_limits_allow(mm_struct* mm, unsigned long flags, unsigned long pages)
{
	if (mm->total_vm + pages > limit_pages(RLIMIT_AS))
		return false;
	if (!vm_is_data_mapping(flags) || mm->data_pages + pages <= limit_pages(RLIMIT_DATA))
		return true;
	rlimit_pair data = task_rlimit(RLIMIT_DATA);
	if (data.cur == 0 && mm->data_pages + pages <= (data.max >> PAGE_BITS))
		return true;
	pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current_name(), task_pid_nr_current(),
		     (mm->data_pages + pages) << PAGE_BITS, data.cur,
		     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
	return ignore_rlimit_data;
}

bool lock_limit_allows(mm_struct* mm, unsigned long flags, unsigned long bytes)
{
	if (!(flags & vmf::locked) || capable(CAP_IPC_LOCK))
		return true;
	unsigned long limit = limit_pages(RLIMIT_MEMLOCK);
	return limit == RLIM_INFINITY || (bytes >> PAGE_BITS) + mm->locked_vm <= limit;
}

// ---- mmap ---------------------------------------------------------------------------------

namespace {

struct replaced_pages {
	unsigned long all;
	unsigned long accountable;
	bool sealed;
};

bool accountable(unsigned long flags)
{
	return (flags & vmf::write) && !(flags & (vmf::shared | vmf::noreserve));
}

replaced_pages count_replaced(mm_struct* mm, unsigned long start, unsigned long end)
{
	replaced_pages r{};
	for (vm_area_struct* a = find_vma_intersection(mm, start, end); a && a->start < end;
	     a = find_vma(mm, a->end)) {
		unsigned long n = (min(end, a->end) - max(start, a->start)) >> PAGE_BITS;
		r.all += n;
		if (a->vm_flags & vmf::account)
			r.accountable += n;
		r.sealed |= (a->vm_flags & vmf::sealed) != 0;
	}
	return r;
}

void area_refresh_protection(vm_area_struct* a)
{
	// Shared writable anonymous memory needs no write notification: no
	// file is written back.
	a->entry_protection = protection_rebuild(a->entry_protection, a->vm_flags);
}

unsigned long mmap_build_area(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long flags,
			      unsigned long pgoff, file* backing)
{
	const unsigned long end = addr + len;
	const unsigned long pages = len >> PAGE_BITS;
	replaced_pages old = count_replaced(mm, addr, end);
	if (old.sealed)
		return err_value(-EPERM);
	if (!space_limits_allow(mm, flags, pages - old.all))
		return err_value(-ENOMEM);
	// An accountable mapping takes over the charge of the accountable
	// pages it replaces (the unmap below gives theirs back): only the
	// growth is checked against the policy.
	unsigned long charged = 0;
	if (accountable(flags)) {
		charged = pages;
		if (pages > old.accountable) {
			if (vm_enough_memory(mm, static_cast<long>(pages - old.accountable)))
				return err_value(-ENOMEM);
			vm_acct_memory(static_cast<long>(old.accountable));
		} else {
			vm_acct_memory(static_cast<long>(pages));
		}
		flags |= vmf::account;
	}
	if (vm_area_struct* first = find_vma_intersection(mm, addr, end)) {
		if (int err = unmap_aligned_range(mm, first, addr, end, false)) {
			if (charged)
				vm_unacct_memory(static_cast<long>(charged));
			return err_value(err);
		}
	}
	vma_merge_request req{};
	req.mm = mm;
	req.prev = find_vma_prev(mm, addr);
	req.next = find_vma(mm, end);
	req.start = addr;
	req.end = end;
	req.flags = flags;
	req.page_offset = pgoff;
	req.backing = backing;
	vm_area_struct* area = vma_merge_adjacent(&req);
	if (!area) {
		area = vma_alloc_for_mm(mm);
		if (area) {
			area->start = addr;
			area->end = end;
			area->vm_flags = flags;
			area->page_offset = pgoff;
			area->entry_protection = vm_get_page_prot(flags);
		}
		if (area && backing) {
			if (int err = file_area_attach(area, backing)) {
				kfree(area);
				if (charged)
					vm_unacct_memory(static_cast<long>(charged));
				return err_value(err);
			}
		}
		if (!area || area_link_new(mm, area)) {
			if (area && area->vm_ops && area->vm_ops->on_close)
				area->vm_ops->on_close(area);
			if (area)
				kfree(area);
			if (charged)
				vm_unacct_memory(static_cast<long>(charged));
			return err_value(-ENOMEM);
		}
	}
	area_pages_account(mm, flags, static_cast<long>(pages));
	if (flags & vmf::locked) {
		if (vm_is_special(flags) || (flags & vmf::droppable))
			area->vm_flags &= ~vmf::lock_mask;
		else
			mm->locked_vm += pages;
	}
	area_refresh_protection(area);
	return addr;
}

} // namespace

unsigned long mmap_do_mapping(mm_struct* mm, unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long extra_flags, unsigned long pgoff,
			      unsigned long* populate)
{
	return mmap_do_file_mapping(mm, nullptr, addr, len, prot, flags, extra_flags, pgoff, populate);
}

unsigned long mmap_do_file_mapping(mm_struct* mm, file* f, unsigned long addr, unsigned long len, unsigned long prot,
				   unsigned long flags, unsigned long extra_flags, unsigned long pgoff,
				   unsigned long* populate)
{
	*populate = 0;
	if (!len)
		return err_value(-EINVAL);
	if ((prot & PROT_READ) && (task_personality() & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	if (flags & map::fixed_noreplace)
		flags |= map::fixed;
	if (!(flags & map::fixed)) {
		addr = page_round_down(addr);
		if (addr && addr < mmap_min_addr)
			addr = page_round_up(mmap_min_addr);
	}
	const unsigned long rounded = page_round_up(len);
	if (!rounded)
		return err_value(-ENOMEM);
	len = rounded;
	if (pgoff + (len >> PAGE_BITS) < pgoff)
		return err_value(-EOVERFLOW);
	if (mm->area_count > max_map_count)
		return err_value(-ENOMEM);
	unsigned long vm_flags = extra_flags | (prot & vmf::access) | mm->default_area_flags | vmf::mayread |
				 vmf::maywrite | vmf::mayexec;
	if (flags & map::growsdown)
		vm_flags |= vmf::growsdown;
	if (flags & map::locked)
		vm_flags |= vmf::locked;
	if (flags & map::sync)
		vm_flags |= vmf::sync;

	addr = find_free_range_checked(mm, addr, len, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if ((flags & map::fixed_noreplace) && find_vma_intersection(mm, addr, addr + len))
		return err_value(-EEXIST);
	if (flags & map::locked) {
		if (!can_do_mlock())
			return err_value(-EPERM);
		if (!lock_limit_allows(mm, vm_flags, len))
			return err_value(-EAGAIN);
	}
	// A file mapping comes with its file (the system call resolves the
	// descriptor); without one there is nothing to map.
	if (!(flags & map::anonymous) && !f)
		return err_value(-ENODEV);
	if (flags & map::hugetlb)
		return err_value(-EINVAL);
	const unsigned long type = flags & map::type;
	if (f) {
		if (type != map::shared && type != map::shared_validate && type != map::private_)
			return err_value(-EINVAL);
		const bool shared = type != map::private_;
		if (int err = file_mapping_flags(f, len, pgoff, shared, prot & 0x2, &vm_flags))
			return err_value(err);
	} else switch (type) {
	case map::shared:
		if (vm_flags & vmf::growsdown)
			return err_value(-EINVAL);
		// Shared anonymous memory needs a shared-memory file behind it.
		return err_value(-ENODEV);
	case map::droppable:
		if ((flags & (map::locked | map::hugetlb)) || (vm_flags & vmf::growsdown))
			return err_value(-EINVAL);
		vm_flags |= vmf::droppable | vmf::noreserve | vmf::wipeonfork | vmf::dontdump;
		pgoff = addr >> PAGE_BITS;
		break;
	case map::private_:
		pgoff = addr >> PAGE_BITS;
		break;
	default:
		return err_value(-EINVAL);
	}
	if ((flags & map::noreserve) && overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= vmf::noreserve;
	if ((mm->flags & (1UL << mmf::deny_write_exec)) && (vm_flags & vmf::write) && (vm_flags & vmf::exec))
		return err_value(-EACCES);
	addr = mmap_build_area(mm, addr, len, vm_flags, pgoff, f);
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & vmf::locked) || (flags & (map::populate | map::nonblock)) == map::populate))
		*populate = len;
	return addr;
}

// ---- munmap --------------------------------------------------------------------------------

int vm_munmap(mm_struct* mm, unsigned long start, unsigned long length)
{
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int err = unmap_user_range(mm, start, length, false);
	mmap_write_unlock(mm);
	return err;
}

int munmap_syscall(mm_struct* mm, unsigned long start, unsigned long length)
{
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int err = unmap_user_range(mm, start, length, true);
	if (err)
		mmap_write_unlock(mm);
	return err;
}

// ---- The program break -------------------------------------------------------------------

namespace {

unsigned long brk_area_flags(unsigned long extra, const mm_struct* mm)
{
	unsigned long f = extra | vmf::read | vmf::write | vmf::mayread | vmf::maywrite | vmf::mayexec | vmf::account |
			  mm->default_area_flags;
	if (task_personality() & READ_IMPLIES_EXEC)
		f |= vmf::exec;
	return f;
}

int heap_growth_checks(mm_struct* mm, unsigned long addr, unsigned long len)
{
	unsigned long r = find_free_range_checked(mm, addr, len, map::fixed);
	if (IS_ERR_VALUE(r))
		return static_cast<int>(r);
	if (!lock_limit_allows(mm, mm->default_area_flags, len))
		return -EAGAIN;
	return 0;
}

int brk_grow_area(mm_struct* mm, vm_area_struct* before, unsigned long addr, unsigned long len, unsigned long extra)
{
	const unsigned long flags = brk_area_flags(extra, mm);
	const unsigned long pages = len >> PAGE_BITS;
	if (!space_limits_allow(mm, flags, pages) || mm->area_count > max_map_count)
		return -ENOMEM;
	if (vm_enough_memory(mm, static_cast<long>(pages)))
		return -ENOMEM;
	bool grown = false;
	if (before && before->end == addr) {
		vma_merge_request req{};
		req.mm = mm;
		req.prev = before;
		req.target = before;
		req.start = addr;
		req.end = addr + len;
		req.flags = flags;
		req.page_offset = addr >> PAGE_BITS;
		req.anon = before->anon;
		req.just_expand = true;
		grown = vma_merge_adjacent(&req) != nullptr;
		if (!grown && req.state == merge_state::oom_error) {
			vm_unacct_memory(static_cast<long>(pages));
			return -ENOMEM;
		}
	}
	if (!grown) {
		vm_area_struct* a = vma_alloc_for_mm(mm);
		if (a) {
			a->start = addr;
			a->end = addr + len;
			a->page_offset = addr >> PAGE_BITS;
			a->vm_flags = flags;
			a->entry_protection = vm_get_page_prot(flags);
		}
		if (!a || area_link_new(mm, a)) {
			kfree(a);
			vm_unacct_memory(static_cast<long>(pages));
			return -ENOMEM;
		}
	}
	mm->total_vm += pages;
	mm->data_pages += pages;
	if (flags & vmf::locked)
		mm->locked_vm += pages;
	return 0;
}

// The area that ends the heap: the last one below `below`, not under heap_start.
vm_area_struct* heap_area_before(mm_struct* mm, unsigned long below)
{
	vm_area_struct* a = find_vma_prev(mm, below);
	return a && a->end > mm->heap_start ? a : nullptr;
}

bool brk_shrink(mm_struct* mm, unsigned long new_brk, unsigned long newa, unsigned long olda)
{
	vm_area_struct* a = find_vma_intersection(mm, newa, olda);
	if (!a || a->start >= olda)
		return false;
	mm->brk = new_brk;
	if (unmap_user_range(mm, newa, olda - newa, true))
		return false;
	return true;
}

bool brk_grow(mm_struct* mm, unsigned long newa, unsigned long olda)
{
	if (heap_growth_checks(mm, olda, newa - olda))
		return false;
	if (vm_area_struct* next = find_vma(mm, olda);
	    next && next->start < newa + PAGE_BYTES + stack_guard_gap && area_guard_start(next) < newa + PAGE_BYTES)
		return false;
	return brk_grow_area(mm, heap_area_before(mm, olda), olda, newa - olda, 0) == 0;
}

} // namespace

unsigned long brk_syscall(mm_struct* mm, unsigned long new_brk)
{
	if (mmap_write_lock_killable(mm))
		return READ_ONCE(mm->brk);
	const unsigned long orig = mm->brk;
	auto fail = [&]() {
		mm->brk = orig;
		mmap_write_unlock(mm);
		return orig;
	};
	if (new_brk < mm->heap_start)
		return fail();
	if (unsigned long lim = task_rlimit(RLIMIT_DATA).cur;
	    lim != RLIM_INFINITY && (new_brk - mm->heap_start) + (mm->data_end - mm->data_start) > lim)
		return fail();
	const unsigned long newa = page_round_up(new_brk);
	const unsigned long olda = page_round_up(mm->brk);
	if (newa == olda) {
		mm->brk = new_brk;
		mmap_write_unlock(mm);
		return new_brk;
	}
	if (new_brk <= mm->brk) {
		// The unmap drops the lock on success; on failure it is still held.
		if (!brk_shrink(mm, new_brk, newa, olda))
			return fail();
		return new_brk;
	}
	if (!brk_grow(mm, newa, olda))
		return fail();
	mm->brk = new_brk;
	mmap_write_unlock(mm);
	return new_brk;
}

int vm_brk_flags(mm_struct* mm, unsigned long addr, unsigned long request, unsigned long flags)
{
	const unsigned long len = page_round_up(request);
	if (request && !len)
		return -ENOMEM;
	if (!len)
		return 0;
	if (flags & ~vmf::exec)
		return -EINVAL;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int err = heap_growth_checks(mm, addr, len);
	if (!err)
		if (vm_area_struct* first = find_vma_intersection(mm, addr, addr + len))
			err = unmap_aligned_range(mm, first, addr, addr + len, false);
	if (!err)
		err = brk_grow_area(mm, find_vma_prev(mm, addr), addr, len, flags);
	mmap_write_unlock(mm);
	return err;
}

// ---- Stack growth ------------------------------------------------------------------------

int stack_grow_down(vm_area_struct* a, unsigned long addr)
{
	mm_struct* mm = a->mm;
	if (!(a->vm_flags & vmf::growsdown))
		return -EFAULT;
	addr = page_round_down(addr);
	if (addr < mmap_min_addr)
		return -EPERM;
	vm_area_struct* prev = find_vma_prev(mm, a->start);
	if (prev && !(prev->vm_flags & vmf::growsdown) && (prev->vm_flags & vmf::access) &&
	    (addr < prev->end || addr - prev->end < stack_guard_gap))
		return -ENOMEM;
	if (addr >= a->start)
		return 0;
	const unsigned long grow = (a->start - addr) >> PAGE_BITS;
	if (grow > a->page_offset)
		return -ENOMEM;
	const rlimit_pair stack = task_rlimit(RLIMIT_STACK);
	if (!space_limits_allow(mm, a->vm_flags, grow) || a->end - addr > stack.cur ||
	    !lock_limit_allows(mm, a->vm_flags, grow << PAGE_BITS))
		return -ENOMEM;
	MA_STATE(mas, &mm->area_tree, addr, a->end - 1);
	if (mas_preallocate(&mas, a, GFP_KERNEL))
		return -ENOMEM;
	if (anon_vma_prepare(a) || ((a->vm_flags & vmf::account) && vm_enough_memory(mm, static_cast<long>(grow)))) {
		mas_destroy(&mas);
		return -ENOMEM;
	}
	area_write_lock(a);
	area_offsets_change reorder(a);
	spin_lock(&mm->tables_lock);
	if (a->vm_flags & vmf::locked)
		mm->locked_vm += grow;
	area_pages_account(mm, a->vm_flags, static_cast<long>(grow));
	a->start = addr;
	a->page_offset -= grow;
	spin_unlock(&mm->tables_lock);
	mas_set_range(&mas, addr, a->end - 1);
	mas_store_prealloc(&mas, a);
	return 0;
}

// ---- Teardown --------------------------------------------------------------------------------

void mm_exit_areas(mm_struct* mm)
{
	mmu_notifier_release(mm);
	mmap_write_lock(mm);
	unsigned long accounted = 0;
	int removed = 0;
	vm_area_struct* batch[detach_batch];
	unsigned int n = 0;
	for (vm_area_struct* a = find_vma(mm, 0); a;) {
		vm_area_struct* next = find_vma(mm, a->end);
		batch[n++] = a;
		if (n == detach_batch && next) {
			// Tables reaching the next batch's areas wait for its call.
			unmap_gathered_tables(mm, batch, n, 0, ~0UL, 0, next->start);
			n = 0;
		}
		a = next;
	}
	// The last call also frees every table that is left.
	unmap_gathered_tables(mm, batch, n, 0, ~0UL, 0, 0);
	mm_pgd_free(mm);
	mmu_notifier_subscriptions_destroy(mm);
	MA_STATE(mas, &mm->area_tree, 0, 0);
	for (auto* a = static_cast<vm_area_struct*>(mas_find(&mas, ~0UL)); a;
	     a = static_cast<vm_area_struct*>(mas_find(&mas, ~0UL))) {
		if (a->vm_flags & vmf::account)
			accounted += vma_pages(a);
		a->out_of_tree = true;
		area_dispose(a);
		removed++;
	}
	BUG_ON(removed != mm->area_count);
	__mt_destroy(&mm->area_tree);
	mm->area_count = 0;
	mmap_write_unlock(mm);
	if (accounted)
		vm_unacct_memory(static_cast<long>(accounted));
}

} // namespace tarvo
