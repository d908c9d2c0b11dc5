// The caching-mode front ends: reserve the mode (memory types), then
// change the cache bits.
#include <asm/memtype.h>
#include <asm/set_memory.h>
#include <tarvo/errno.h>
#include <tarvo/page.h>

namespace tarvo {

namespace {

constexpr pteval_t CACHE_MASK = _PAGE_CACHE_MASK;

int change_bits(unsigned long addr, int numpages, pteval_t set, pteval_t clr, unsigned int flags = 0)
{
	return cpa_change(&addr, numpages, set, clr, false, flags, nullptr);
}

int uc_minus(unsigned long addr, int numpages)
{
	return change_bits(addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), CACHE_MASK);
}

int wc_bits(unsigned long addr, int numpages)
{
	int ret = uc_minus(addr, numpages);
	if (!ret)
		ret = change_bits(addr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WC), CACHE_MASK);
	return ret;
}

u64 phys_of(unsigned long addr) { return __pa(addr); }

int pages_array_change(page** pages, int count, pteval_t set, pteval_t clr)
{
	unsigned long unused = 0;
	return cpa_change(&unused, count, set, clr, false, CPA_PAGES_ARRAY, pages);
}

u64 page_phys(page* p) { return static_cast<u64>(page_to_frame(p)) << PAGE_SHIFT; }

void pages_array_release(page** pages, int count)
{
	for (int i = 0; i < count; i++)
		memtype_free(page_phys(pages[i]), page_phys(pages[i]) + PAGE_SIZE);
}

int pages_array_set(page** pages, int count, page_cache_mode mode)
{
	for (int i = 0; i < count; i++)
		if (memtype_reserve(page_phys(pages[i]), page_phys(pages[i]) + PAGE_SIZE, mode, nullptr)) {
			pages_array_release(pages, i);
			return -EINVAL;
		}
	int ret = pages_array_change(pages, count, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), CACHE_MASK);
	if (!ret && mode == _PAGE_CACHE_MODE_WC)
		ret = pages_array_change(pages, count, cachemode2protval(_PAGE_CACHE_MODE_WC), CACHE_MASK);
	if (ret) {
		pages_array_release(pages, count);
		return -EINVAL;
	}
	return 0;
}

unsigned long page_addr(page* p) { return reinterpret_cast<unsigned long>(page_address(p)); }

} // namespace

// Reserves the mode for the pages' frames, then changes the bits;
// releases the reservation when the change fails.
static int reserve_and_change(unsigned long addr, int numpages, page_cache_mode mode,
			      int (*change)(unsigned long, int))
{
	u64 start = phys_of(addr), end = start + static_cast<u64>(numpages) * PAGE_SIZE;
	int ret = memtype_reserve(start, end, mode, nullptr);
	if (ret)
		return ret;
	ret = change(addr, numpages);
	if (ret)
		memtype_free(start, end);
	return ret;
}

int set_memory_uc(unsigned long addr, int numpages)
{
	return reserve_and_change(addr, numpages, _PAGE_CACHE_MODE_UC_MINUS, uc_minus);
}

int set_memory_wc(unsigned long addr, int numpages)
{
	return reserve_and_change(addr, numpages, _PAGE_CACHE_MODE_WC, wc_bits);
}

int set_memory_wb(unsigned long addr, int numpages)
{
	int ret = change_bits(addr, numpages, 0, CACHE_MASK);
	if (ret)
		return ret;
	u64 start = phys_of(addr);
	memtype_free(start, start + static_cast<u64>(numpages) * PAGE_SIZE);
	return 0;
}

int ioremap_change_attr(unsigned long vaddr, unsigned long size, page_cache_mode mode)
{
	int numpages = static_cast<int>((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	switch (mode) {
	case _PAGE_CACHE_MODE_UC:
	case _PAGE_CACHE_MODE_UC_MINUS:
		return uc_minus(vaddr, numpages);
	case _PAGE_CACHE_MODE_WC:
		return wc_bits(vaddr, numpages);
	case _PAGE_CACHE_MODE_WT:
		return change_bits(vaddr, numpages, cachemode2protval(_PAGE_CACHE_MODE_WT), CACHE_MASK);
	default:
		return change_bits(vaddr, numpages, 0, CACHE_MASK);
	}
}

int set_pages_uc(page* p, int numpages) { return set_memory_uc(page_addr(p), numpages); }
int set_pages_wb(page* p, int numpages) { return set_memory_wb(page_addr(p), numpages); }

int set_pages_array_uc(page** pages, int count) { return pages_array_set(pages, count, _PAGE_CACHE_MODE_UC_MINUS); }
int set_pages_array_wc(page** pages, int count) { return pages_array_set(pages, count, _PAGE_CACHE_MODE_WC); }
int set_pages_array_wb(page** pages, int count)
{
	int ret = pages_array_change(pages, count, 0, CACHE_MASK);
	if (ret)
		return ret;
	pages_array_release(pages, count);
	return 0;
}

} // namespace tarvo
