// Mapping and unmapping in the vmalloc window through the reference kernel
// table: 4 KiB entries, or 2 MiB and 1 GiB leaves where the span, the
// physical alignment and the processor allow. The window's top-level
// entries exist from boot, so nothing here ever changes a top-level entry.
#include <asm/direct_map.h>
#include <asm/memtype.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/init.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/spinlock.h>

#include "vmalloc_internal.h"

namespace tarvo {

bool huge_vmalloc_allowed = true;
unsigned int ioremap_page_shift_max = 30;

namespace {

// Serialises installing lower tables and replacing empty tables by leaves.
DEFINE_SPINLOCK(vmap_table_lock);

inline u64* table_of(pteval_t e) { return static_cast<u64*>(__va(e & PTE_PFN_MASK)); }

// The 4 KiB PAT bit moves to bit 12 in a large leaf.
pteval_t leaf_prot(pteval_t prot)
{
	if (prot & _PAGE_PAT)
		prot = (prot & ~_PAGE_PAT) | _PAGE_PAT_LARGE;
	return prot | _PAGE_PSE;
}

// The lower table behind `*entry`, installed (zeroed) when missing.
u64* table_get(u64* entry)
{
	if (!entry_none(__atomic_load_n(entry, __ATOMIC_ACQUIRE)))
		return table_of(*entry);
	unsigned long t = get_zeroed_page(GFP_KERNEL);
	if (!t)
		return nullptr;
	SpinGuard g(vmap_table_lock);
	if (entry_none(*entry)) {
		__atomic_store_n(entry, __pa(reinterpret_cast<void*>(t)) | _PAGE_TABLE, __ATOMIC_RELEASE);
		return table_of(*entry);
	}
	free_page(t);
	return table_of(*entry);
}

// Whether a leaf of `size` may replace the slot: empty, or a table with
// nothing in it (freed here, after the walk caches forgot it).
bool slot_takes_leaf(u64* entry, unsigned long addr)
{
	pteval_t e = *entry;
	if (entry_none(e))
		return true;
	if (entry_leaf(e) || !entry_present(e))
		return false;
	u64* lower = table_of(e);
	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++)
		if (!entry_none(lower[i]))
			return false;
	*entry = 0;
	flush_tlb_kernel_page(addr);
	free_page(reinterpret_cast<unsigned long>(lower));
	return true;
}

bool try_leaf(u64* entry, unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot,
	      unsigned int shift, unsigned int max_shift, bool cpu_has)
{
	unsigned long size = 1UL << shift;
	if (max_shift < shift || !cpu_has || (addr & (size - 1)) || end - addr < size || (phys & (size - 1)))
		return false;
	// The range registers decide the memory type too; one leaf cannot
	// carry two.
	if (!mtrr_range_uniform(phys, phys + size)) {
		if (shift == PMD_SHIFT)
			pr_warn_once("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
				     "pmd_set_huge", static_cast<unsigned long long>(phys),
				     static_cast<unsigned long long>(phys + size - 1));
		return false;
	}
	SpinGuard g(vmap_table_lock);
	if (!slot_takes_leaf(entry, addr))
		return false;
	__atomic_store_n(entry, (phys & (shift == 30 ? PUD_LEAF_PFN_MASK : PMD_LEAF_PFN_MASK)) | leaf_prot(prot),
			 __ATOMIC_RELEASE);
	return true;
}

unsigned long next_boundary(unsigned long addr, unsigned long end, unsigned int shift)
{
	unsigned long b = (addr + (1UL << shift)) & ~((1UL << shift) - 1);
	return b - 1 < end - 1 ? b : end;
}

int map_ptes(u64* pt, unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot)
{
	for (; addr < end; addr += PAGE_SIZE, phys += PAGE_SIZE) {
		u64* e = &pt[pte_index(addr)];
		if (!entry_none(*e)) {
			WARN_ONCE(true, "vmalloc: 0x%lx is already mapped\n", addr);
			return -EBUSY;
		}
		__atomic_store_n(e, (phys & PTE_PFN_MASK) | prot, __ATOMIC_RELEASE);
	}
	return 0;
}

int map_pmds(u64* pmd, unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot,
	     unsigned int max_shift)
{
	bool has2m = direct_map_size_mask & PG_LEVEL_2M_MASK;
	while (addr < end) {
		unsigned long next = next_boundary(addr, end, PMD_SHIFT);
		u64* e = &pmd[pmd_index(addr)];
		if (!try_leaf(e, addr, next, phys, prot, PMD_SHIFT, max_shift, has2m)) {
			if (entry_leaf(*e))
				return -EBUSY;
			u64* pt = table_get(e);
			if (!pt)
				return -ENOMEM;
			int err = map_ptes(pt, addr, next, phys, prot);
			if (err)
				return err;
		}
		phys += next - addr;
		addr = next;
	}
	return 0;
}

int map_puds(u64* pud, unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot,
	     unsigned int max_shift)
{
	bool has1g = direct_map_size_mask & PG_LEVEL_1G_MASK;
	while (addr < end) {
		unsigned long next = next_boundary(addr, end, PUD_SHIFT);
		u64* e = &pud[pud_index(addr)];
		if (!try_leaf(e, addr, next, phys, prot, PUD_SHIFT, max_shift, has1g)) {
			if (entry_leaf(*e))
				return -EBUSY;
			u64* pmd = table_get(e);
			if (!pmd)
				return -ENOMEM;
			int err = map_pmds(pmd, addr, next, phys, prot, max_shift);
			if (err)
				return err;
		}
		phys += next - addr;
		addr = next;
	}
	return 0;
}

} // namespace

bool vmap_pmd_leaves_ok() { return direct_map_size_mask & PG_LEVEL_2M_MASK; }

int vmap_range_map(unsigned long addr, unsigned long end, phys_addr_t phys, pteval_t prot, unsigned int max_shift)
{
	prot &= __default_kernel_pte_mask;
	while (addr < end) {
		unsigned long next = next_boundary(addr, end, PGDIR_SHIFT);
		u64* top = &init_top_pgt[pgd_index(addr)];
		// Pre-allocated at boot for the whole window.
		if (entry_none(*top))
			return -ENOMEM;
		int err = map_puds(table_of(*top), addr, next, phys, prot, max_shift);
		if (err)
			return err;
		phys += next - addr;
		addr = next;
	}
	return 0;
}

void vmap_range_unmap(unsigned long start, unsigned long end)
{
	unsigned long addr = start;
	while (addr < end) {
		unsigned int shift;
		pteval_t e = vmap_lookup(addr, &shift);
		unsigned long step = 1UL << (shift ? shift : PAGE_SHIFT);
		unsigned long next = (addr & ~(step - 1)) + step;
		if (shift) {
			// Find the entry again to clear it (leaves cover whole spans).
			u64* t = &init_top_pgt[pgd_index(addr)];
			u64* pud = &table_of(*t)[pud_index(addr)];
			if (shift == PUD_SHIFT) {
				*pud = 0;
			} else {
				u64* pmd = &table_of(*pud)[pmd_index(addr)];
				if (shift == PMD_SHIFT)
					*pmd = 0;
				else
					table_of(*pmd)[pte_index(addr)] = 0;
			}
		} else if (!e) {
			// Nothing here: skip the whole missing level.
			next = (addr & ~(PAGE_SIZE - 1)) + PAGE_SIZE;
		}
		addr = next < end ? next : end;
	}
}

pteval_t vmap_lookup(unsigned long addr, unsigned int* shift)
{
	*shift = 0;
	u64 e = init_top_pgt[pgd_index(addr)];
	if (entry_none(e))
		return 0;
	e = table_of(e)[pud_index(addr)];
	if (entry_none(e))
		return 0;
	if (entry_leaf(e)) {
		*shift = PUD_SHIFT;
		return e;
	}
	e = table_of(e)[pmd_index(addr)];
	if (entry_none(e))
		return 0;
	if (entry_leaf(e)) {
		*shift = PMD_SHIFT;
		return e;
	}
	e = table_of(e)[pte_index(addr)];
	if (entry_none(e))
		return 0;
	*shift = PAGE_SHIFT;
	return e;
}

namespace {

int nohugevmalloc_param(char*)
{
	huge_vmalloc_allowed = false;
	return 0;
}
early_param("nohugevmalloc", nohugevmalloc_param);

int nohugeiomap_param(char*)
{
	ioremap_page_shift_max = PAGE_SHIFT;
	return 0;
}
early_param("nohugeiomap", nohugeiomap_param);

} // namespace

} // namespace tarvo
