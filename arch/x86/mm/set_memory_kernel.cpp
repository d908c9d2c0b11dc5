// What the change engine needs from the running kernel: table pages, TLB
// and cache flushes, the image layout, and the direct-mapping summary.
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <tarvo/bug.h>
#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/irqflags.h>
#include <tarvo/page.h>
#include <tarvo/seq_buf.h>
#include <tarvo/smp.h>
#include <tarvo/vmalloc.h>

extern "C" char _text[], _etext[], __start_rodata[], __end_rodata[], _end[];

namespace tarvo {

namespace {

void flush_page_lines(unsigned long addr)
{
	unsigned int line = boot_cpu_data.clflush_size ? boot_cpu_data.clflush_size : 64;
	for (unsigned long p = addr; p < addr + PAGE_SIZE; p += line)
		asm volatile("clflush (%0)" : : "r"(p) : "memory");
}

void wbinvd() { asm volatile("wbinvd" : : : "memory"); }

unsigned long request_addr(const cpa_request* cpa, unsigned long i)
{
	if (cpa->flags & CPA_PAGES_ARRAY)
		return reinterpret_cast<unsigned long>(page_address(cpa->pages[i]));
	if (cpa->flags & CPA_ARRAY)
		return cpa->vaddr[i];
	return *cpa->vaddr + i * PAGE_SIZE;
}

} // namespace

u64* cpa_table_alloc() { return reinterpret_cast<u64*>(get_zeroed_page_noprof(GFP_KERNEL)); }
void cpa_table_free(u64* table) { free_pages(reinterpret_cast<unsigned long>(table), 0); }
void cpa_purge_aliases() { vm_unmap_aliases(); }
void cpa_flush_all_after_split() { tlb_flush_everywhere(); }
bool cpa_nx_supported() { return (__supported_pte_mask & _PAGE_NX) != 0; }
bool cpa_pfn_direct_mapped(unsigned long pfn) { return direct_map_range_is_mapped(pfn, pfn + 1); }

bool cpa_pfn_in_image(unsigned long pfn)
{
	unsigned long first = __pa(_text) >> PAGE_SHIFT, last = (__pa(_end) - 1) >> PAGE_SHIFT;
	return pfn >= first && pfn <= last;
}

void cpa_flush(const cpa_request* cpa, bool cache)
{
	BUG_ON(irqs_disabled() && boot_allocator_retired);
	if (cache && !boot_cpu_has(X86_FEATURE_CLFLUSH)) {
		if (boot_cpu_data.family >= 4)
			wbinvd();
		tlb_flush_everywhere();
		return;
	}
	if (cpa->force_flush_all || cpa->numpages > tlb_single_page_flush_ceiling)
		tlb_flush_everywhere();
	else if (!(cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY)))
		tlb_flush_kernel_span(*cpa->vaddr, *cpa->vaddr + cpa->numpages * PAGE_SIZE);
	else
		for (unsigned long i = 0; i < cpa->numpages; i++)
			tlb_flush_kernel_span(request_addr(cpa, i), request_addr(cpa, i) + PAGE_SIZE);
	if (!cache)
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	for (unsigned long i = 0; i < cpa->numpages; i++) {
		int level;
		unsigned long a = request_addr(cpa, i);
		u64* pte = lookup_address(a, &level);
		if (pte && entry_present(*pte))
			flush_page_lines(a);
	}
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void clflush_cache_range(void* addr, unsigned int size)
{
	unsigned int line = boot_cpu_data.clflush_size ? boot_cpu_data.clflush_size : 64;
	unsigned long p = reinterpret_cast<unsigned long>(addr) & ~(static_cast<unsigned long>(line) - 1);
	unsigned long end = reinterpret_cast<unsigned long>(addr) + size;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	for (; p < end; p += line)
		asm volatile("clflush (%0)" : : "r"(p) : "memory");
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Under a hypervisor the guest's write-back does not reach the memory.
bool cpu_cache_has_invalidate_memregion() { return !boot_cpu_has(X86_FEATURE_HYPERVISOR); }

int cpu_cache_invalidate_memregion()
{
	if (!cpu_cache_has_invalidate_memregion()) {
		WARN_ONCE(1, "Failed to invalidate memory region, no support\n");
		return -ENXIO;
	}
	on_each_cpu([](void*) { wbinvd(); }, nullptr, 1);
	return 0;
}

void direct_map_report(seq_buf* s)
{
	seq_buf_printf(s, "DirectMap4k:    %8lu kB\n", direct_pages_count[0] << 2);
	seq_buf_printf(s, "DirectMap2M:    %8lu kB\n", direct_pages_count[1] << 11);
	if (direct_map_size_mask & PG_LEVEL_1G_MASK)
		seq_buf_printf(s, "DirectMap1G:    %8lu kB\n", direct_pages_count[2] << 20);
}

void cpa_layout_init()
{
	kernel_layout.text_start = reinterpret_cast<unsigned long>(_text);
	kernel_layout.text_end = reinterpret_cast<unsigned long>(_etext);
	kernel_layout.rodata_start = reinterpret_cast<unsigned long>(__start_rodata);
	kernel_layout.rodata_end = reinterpret_cast<unsigned long>(__end_rodata);
	kernel_layout.text_ro_end = (kernel_layout.rodata_end + PMD_SIZE - 1) & ~(PMD_SIZE - 1UL);
	kernel_layout.image_end = reinterpret_cast<unsigned long>(_end);
}

} // namespace tarvo
