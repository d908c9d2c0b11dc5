// Memory types of raw frame mappings: a driver mapping device memory into
// an address space reserves the whole range for one mode, which forks copy
// and unmapping releases. RAM keeps the mode its pages already have.
#include <asm/memtype.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/mm_area.h>

namespace tarvo {

namespace {

unsigned long long ull(u64 v) { return v; }

bool area_flagged(vm_area_struct* area) { return *area_flags_word(area) & VM_PAT; }

void area_flag_set(vm_area_struct* area, bool on)
{
	unsigned long* flags = area_flags_word(area);
	*flags = on ? *flags | VM_PAT : *flags & ~VM_PAT;
}

unsigned long area_length(const vm_area_struct* area)
{
	unsigned long start, end;
	area_span(area, &start, &end);
	return end - start;
}

} // namespace

int frame_map_claim(u64 paddr, unsigned long size, pteval_t* prot, bool strict)
{
	page_cache_mode want = cache_bits_to_mode(*prot), got;
	task_struct* t = get_current();
	if (ram_class(paddr, paddr + size) != 0) {
		if (!pat_enabled())
			return 0;
		got = memtype_mode_of(paddr);
		if (got != want) {
			pr_warn("x86/PAT: %s:%d map pfn RAM range req %s for [mem %#010llx-%#010llx], got %s\n",
				t->command_name, t->pid, cattr_name(want), ull(paddr), ull(paddr + size - 1),
				cattr_name(got));
			*prot = cache_mode_prot(*prot, got);
		}
		return 0;
	}
	int err = memtype_reserve(paddr, paddr + size, want, &got);
	if (err)
		return err;
	if (got != want) {
		if (strict || !memtype_mode_acceptable(paddr, paddr + size, want, got)) {
			memtype_free(paddr, paddr + size);
			pr_err("x86/PAT: %s:%d map pfn expected mapping type %s for [mem %#010llx-%#010llx], got %s\n",
			       t->command_name, t->pid, cattr_name(want), ull(paddr), ull(paddr + size - 1),
			       cattr_name(got));
			return -EINVAL;
		}
		*prot = cache_mode_prot(*prot, got);
	}
	if (memtype_align_direct_map(paddr, size, got) < 0) {
		memtype_free(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

int frame_map_note_range(vm_area_struct* area, pteval_t* prot, unsigned long pfn, unsigned long addr,
			 unsigned long size)
{
	u64 paddr = static_cast<u64>(pfn) << PAGE_SHIFT;
	unsigned long start = 0, end = 0;
	if (area)
		area_span(area, &start, &end);
	if (!area || (addr == start && size == end - start)) {
		int err = frame_map_claim(paddr, size, prot, false);
		if (!err && area)
			area_flag_set(area, true);
		return err;
	}
	if (!pat_enabled())
		return 0;
	// Part of an area: every page must already carry one mode.
	page_cache_mode mode = memtype_mode_of(paddr);
	for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE)
		if (memtype_mode_of(paddr + off) != mode)
			return -EINVAL;
	*prot = cache_mode_prot(*prot, mode);
	return 0;
}

void frame_map_note_one(vm_area_struct*, pteval_t* prot, unsigned long pfn)
{
	if (pat_enabled())
		*prot = cache_mode_prot(*prot, memtype_mode_of(static_cast<u64>(pfn) << PAGE_SHIFT));
}

int frame_map_note_fork(vm_area_struct* dst, vm_area_struct* src, unsigned long* pfn)
{
	if (!area_flagged(src))
		return 0;
	u64 paddr;
	pteval_t prot;
	if (!area_first_frame(src, &paddr, &prot))
		return -EINVAL;
	int err = frame_map_claim(paddr, area_length(src), &prot, true);
	if (err)
		return err;
	area_flag_set(dst, true);
	*pfn = paddr >> PAGE_SHIFT;
	return 0;
}

void frame_map_release(vm_area_struct* area, unsigned long pfn, unsigned long size, bool)
{
	if (area && !area_flagged(area))
		return;
	u64 paddr = static_cast<u64>(pfn) << PAGE_SHIFT;
	if (!pfn && !size && area) {
		pteval_t prot;
		if (!area_first_frame(area, &paddr, &prot))
			return;
		size = area_length(area);
	}
	if (ram_class(paddr, paddr + size) == 0)
		memtype_free(paddr, paddr + size);
	if (area)
		area_flag_set(area, false);
}

void frame_map_release_fork(vm_area_struct* area, unsigned long pfn)
{
	if (area_flagged(area))
		frame_map_release(area, pfn, area_length(area), true);
}

void frame_map_clear_flag(vm_area_struct* area) { area_flag_set(area, false); }

} // namespace tarvo
