// The page table behind the early temporary mappings: reserved in the image
// so that it exists before any allocator, hooked into the reference table
// for the 2 MiB the slots cover.
#include <asm/direct_map.h>
#include <asm/early_ioremap.h>
#include <tarvo/bug.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

namespace tarvo {

alignas(PAGE_SIZE) static u64 bm_pte[PTRS_PER_TABLE];

void early_ioremap_table_init()
{
	early_ioremap_slots_init();
	u64* pmd = kernel_populate_middle(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	*pmd = __pa(bm_pte) | _PAGE_TABLE;

	u64* end_pmd = kernel_populate_middle(fix_to_virt(FIX_BTMAP_END));
	if (end_pmd != pmd) {
		WARN_ON(1);
		pr_warn("pmd %p != %p\n", pmd, end_pmd);
		pr_warn("fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		pr_warn("fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		pr_warn("FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		pr_warn("FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

void early_fixmap_set(unsigned int index, u64 phys, pteval_t prot)
{
	// Indices below the early range would alias entries of this table.
	BUG_ON(index > FIX_BTMAP_BEGIN || index < FIX_BTMAP_END);
	unsigned long va = fix_to_virt(index);
	u64* pte = &bm_pte[pte_index(va)];
	*pte = prot ? (phys & PTE_PFN_MASK) | (prot & __supported_pte_mask) : 0;
	flush_tlb_kernel_page(va);
}

} // namespace tarvo
