// Changing the attributes of existing kernel mappings: protection and
// caching bits of direct-mapping, kernel-image and vmalloc pages.
#pragma once

#include <asm/pat.h>
#include <tarvo/types.h>

namespace tarvo {

struct page;
struct seq_buf;

// Levels a lookup reports.
enum pg_level : int { PG_LEVEL_NONE = 0, PG_LEVEL_4K, PG_LEVEL_2M, PG_LEVEL_1G, PG_LEVEL_512G };

// Request flags.
constexpr unsigned int CPA_FLUSHTLB = 0x1;
constexpr unsigned int CPA_ARRAY = 0x2;
constexpr unsigned int CPA_PAGES_ARRAY = 0x4;
constexpr unsigned int CPA_NO_CHECK_ALIAS = 0x8;

// One change: addresses (one start, an array, or the pages' direct-mapping
// addresses), the table to change (NULL: the kernel reference table), the
// bits to set and clear, and the progress through the pages.
struct cpa_request {
	unsigned long* vaddr;
	u64* pgd;
	pteval_t mask_set;
	pteval_t mask_clr;
	unsigned long numpages;
	unsigned long curpage;
	unsigned long pfn;
	unsigned int flags;
	bool force_split;
	bool force_static_prot;
	bool force_flush_all;
	page** pages;
};

// The kernel layout the fixed protections and aliases follow.
struct cpa_layout {
	unsigned long text_start, text_end;	// the image's text
	unsigned long rodata_start, rodata_end; // its read-only data
	unsigned long text_ro_end;		// rodata end rounded up to 2 MiB
	unsigned long image_end;		// end of the whole image mapping
	bool image_sealed;			// the image became read-only
};
extern cpa_layout kernel_layout;
// Fills kernel_layout from the image; before the first change.
void cpa_layout_init();

int cpa_change(unsigned long* addr, unsigned long numpages, pteval_t set, pteval_t clr, bool force_split,
	       unsigned int flags, page** pages);

int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int ioremap_change_attr(unsigned long vaddr, unsigned long size, page_cache_mode mode);
int set_memory_exec(unsigned long addr, int numpages);
int set_memory_noexec(unsigned long addr, int numpages);
int set_memory_readonly(unsigned long addr, int numpages);
int set_memory_readonly_exec(unsigned long addr, int numpages);
int set_memory_writable(unsigned long addr, int numpages);
int set_memory_notpresent(unsigned long addr, int numpages);
int set_memory_notpresent_noalias(unsigned long addr, int numpages);
int set_memory_present(unsigned long addr, int numpages);
int set_memory_split4k(unsigned long addr, int numpages);
int set_memory_clear_global(unsigned long addr, int numpages);
int set_memory_set_global(unsigned long addr, int numpages);
// Private <-> shared memory in a confidential guest; 0 without encryption.
int set_memory_encrypted(unsigned long addr, int numpages);
int set_memory_decrypted(unsigned long addr, int numpages);
int set_pages_uc(page* p, int numpages);
int set_pages_wb(page* p, int numpages);
int set_pages_readonly(page* p, int numpages);
int set_pages_writable(page* p, int numpages);
int set_pages_array_uc(page** pages, int count);
int set_pages_array_wc(page** pages, int count);
int set_pages_array_wb(page** pages, int count);
// The direct mapping of the pages made invalid (flushing every stale
// translation, special permissions included), then given back its default
// permissions: for memory whose vmalloc alias had special ones.
int direct_map_reset_pages(page** pages, unsigned int count);

// Lookups in the kernel reference table (or a given top-level table).
u64* lookup_address(unsigned long address, int* level);
u64* kernel_walk_with_attrs(u64* pgd, unsigned long address, int* level, bool* nx, bool* rw);
phys_addr_t slow_virt_to_phys(const void* address);
u64* kernel_pmd_lookup(unsigned long address);

void clflush_cache_range(void* addr, unsigned int size);
// Write back and invalidate every CPU's caches; -ENXIO under a hypervisor.
bool cpu_cache_has_invalidate_memregion();
int cpu_cache_invalidate_memregion();
// "DirectMap4k:", "DirectMap2M:" and, with 1 GiB leaves, "DirectMap1G:".
void direct_map_report(seq_buf* s);

// Services the change engine needs from the running kernel.
u64* cpa_table_alloc();
void cpa_table_free(u64* table);
void cpa_flush(const cpa_request* cpa, bool cache);
void cpa_flush_all_after_split();
void cpa_purge_aliases();
// Whether [pfn, pfn + 1) is in the direct mapping.
bool cpa_pfn_direct_mapped(unsigned long pfn);
// Physical frame range of the kernel image.
bool cpa_pfn_in_image(unsigned long pfn);
bool cpa_nx_supported();

} // namespace tarvo
