// The free-range search: a gap in the area tree long enough for a new
// mapping, keeping clear of the guard gap below stacks.
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/mm.h>
#include <tarvo/capability.h>

namespace tarvo {

unsigned long mmap_min_addr = 4096;
unsigned long stack_guard_gap = 256UL << PAGE_BITS;

namespace {

constexpr unsigned long err_value(int err) { return static_cast<unsigned long>(static_cast<long>(err)); }

// Gap-search bounds; the tree search takes an inclusive maximum.
bool bounds_fit(unsigned long lower, unsigned long upper, unsigned long len)
{
	return upper > lower && upper - lower >= len;
}

unsigned long search_lowest(mm_struct* mm, const free_range_request* req, unsigned long lower, unsigned long len)
{
	unsigned long upper = req->upper_bound;
	for (;;) {
		MA_STATE(mas, &mm->area_tree, 0, 0);
		if (!bounds_fit(lower, upper, len) || mas_empty_area(&mas, lower, upper - 1, len))
			return err_value(-ENOMEM);
		const unsigned long gap_start = mas.index;
		unsigned long cand = gap_start + req->gap_before;
		cand += (req->alignment_offset - cand) & req->alignment_mask;
		vm_area_struct* next = find_vma(mm, gap_start);
		if (next && (next->vm_flags & vmf::growsdown) && area_guard_start(next) < cand + len - 1) {
			lower = next->end;
			continue;
		}
		vm_area_struct* prev = find_vma_prev(mm, gap_start);
		if (prev && prev->end > cand) {
			lower = prev->end;
			continue;
		}
		return cand;
	}
}

unsigned long search_highest(mm_struct* mm, const free_range_request* req, unsigned long lower, unsigned long len)
{
	unsigned long upper = req->upper_bound;
	for (;;) {
		MA_STATE(mas, &mm->area_tree, 0, 0);
		if (!bounds_fit(lower, upper, len) || mas_empty_area_rev(&mas, lower, upper - 1, len))
			return err_value(-ENOMEM);
		const unsigned long gap_end = mas.last + 1;
		unsigned long cand = gap_end - req->length;
		cand -= (cand - req->alignment_offset) & req->alignment_mask;
		vm_area_struct* next = find_vma(mm, gap_end);
		if (next && (next->vm_flags & vmf::growsdown) && area_guard_start(next) < gap_end) {
			upper = area_guard_start(next);
			continue;
		}
		vm_area_struct* prev = find_vma_prev(mm, gap_end);
		if (prev && prev->end > cand) {
			upper = prev->start;
			continue;
		}
		return cand;
	}
}

// A hint is taken when the whole range is free and clear of guard gaps.
bool hint_is_free(mm_struct* mm, unsigned long addr, unsigned long len)
{
	if (addr < mmap_min_addr || addr > mm->task_size - len)
		return false;
	vm_area_struct* next = find_vma(mm, addr);
	vm_area_struct* prev = find_vma_prev(mm, addr);
	return (!next || addr + len <= area_guard_start(next)) && (!prev || addr >= prev->end);
}

unsigned long search_by_layout(mm_struct* mm, unsigned long len)
{
	free_range_request req{};
	req.length = len;
	if (mm->flags & (1UL << mmf::top_down)) {
		req.flags = FREE_RANGE_TOPDOWN;
		req.lower_bound = max(PAGE_BYTES, mmap_min_addr);
		req.upper_bound = mm->search_base;
		unsigned long addr = free_range_search(mm, &req);
		if (!IS_ERR_VALUE(addr))
			return addr;
		// Top-down space exhausted: the bottom-up area may still have room.
	}
	req.flags = 0;
	req.lower_bound = mm->bottom_up_base;
	req.upper_bound = mm->task_size;
	return free_range_search(mm, &req);
}

} // namespace

unsigned long area_guard_start(const vm_area_struct* area)
{
	if (!(area->vm_flags & vmf::growsdown))
		return area->start;
	return area->start > stack_guard_gap ? area->start - stack_guard_gap : 0;
}

unsigned long free_range_search(mm_struct* mm, free_range_request* req)
{
	const unsigned long len = req->length + req->alignment_mask + req->gap_before;
	if (len < req->length)
		return err_value(-ENOMEM);
	const unsigned long lower = max(req->lower_bound, mmap_min_addr);
	if (req->flags & FREE_RANGE_TOPDOWN)
		return search_highest(mm, req, lower, len);
	return search_lowest(mm, req, lower, len);
}

unsigned long find_free_range_checked(mm_struct* mm, unsigned long hint, unsigned long length, unsigned long flags)
{
	constexpr unsigned long map_fixed = 0x10;
	if (length > mm->task_size)
		return err_value(-ENOMEM);
	unsigned long addr;
	if (flags & map_fixed)
		addr = hint;
	else if (hint && hint_is_free(mm, page_round_down(hint), length))
		addr = page_round_down(hint);
	else
		addr = search_by_layout(mm, length);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > mm->task_size - length)
		return err_value(-ENOMEM);
	if (!page_aligned(addr))
		return err_value(-EINVAL);
	if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return err_value(-EPERM);
	return addr;
}

} // namespace tarvo
