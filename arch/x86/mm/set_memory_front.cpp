// The protection front ends over the change engine.
#include <asm/set_memory.h>
#include <tarvo/page.h>

namespace tarvo {

namespace {

int change_bits(unsigned long addr, int numpages, pteval_t set, pteval_t clr, unsigned int flags = 0)
{
	return cpa_change(&addr, numpages, set, clr, false, flags, nullptr);
}

pteval_t nx_bit() { return cpa_nx_supported() ? _PAGE_NX : 0; }

unsigned long page_addr(page* p) { return reinterpret_cast<unsigned long>(page_address(p)); }

} // namespace

int set_memory_exec(unsigned long addr, int numpages) { return change_bits(addr, numpages, 0, nx_bit()); }
int set_memory_noexec(unsigned long addr, int numpages) { return change_bits(addr, numpages, nx_bit(), 0); }
int set_memory_readonly(unsigned long addr, int numpages)
{
	return change_bits(addr, numpages, 0, _PAGE_RW | _PAGE_DIRTY);
}
int set_memory_readonly_exec(unsigned long addr, int numpages)
{
	return change_bits(addr, numpages, 0, _PAGE_RW | _PAGE_DIRTY | nx_bit());
}
int set_memory_writable(unsigned long addr, int numpages) { return change_bits(addr, numpages, _PAGE_RW, 0); }
int set_memory_notpresent(unsigned long addr, int numpages) { return change_bits(addr, numpages, 0, _PAGE_PRESENT); }
int set_memory_notpresent_noalias(unsigned long addr, int numpages)
{
	return change_bits(addr, numpages, 0, _PAGE_PRESENT, CPA_NO_CHECK_ALIAS);
}
int set_memory_present(unsigned long addr, int numpages) { return change_bits(addr, numpages, _PAGE_PRESENT, 0); }
int set_memory_split4k(unsigned long addr, int numpages)
{
	return cpa_change(&addr, numpages, 0, 0, true, 0, nullptr);
}
int set_memory_clear_global(unsigned long addr, int numpages) { return change_bits(addr, numpages, 0, _PAGE_GLOBAL); }
int set_memory_set_global(unsigned long addr, int numpages) { return change_bits(addr, numpages, _PAGE_GLOBAL, 0); }

int set_pages_readonly(page* p, int numpages) { return set_memory_readonly(page_addr(p), numpages); }
int set_pages_writable(page* p, int numpages) { return set_memory_writable(page_addr(p), numpages); }

int direct_map_reset_pages(page** pages, unsigned int count)
{
	unsigned long unused = 0;
	constexpr unsigned int flags = CPA_PAGES_ARRAY | CPA_NO_CHECK_ALIAS;
	int ret = cpa_change(&unused, count, 0, _PAGE_PRESENT, false, flags, pages);
	if (ret)
		return ret;
	return cpa_change(&unused, count, _PAGE_PRESENT | _PAGE_RW | nx_bit(), 0, false, flags, pages);
}

} // namespace tarvo
