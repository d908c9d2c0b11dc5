// The change-page-attribute engine: walks the kernel tables, splits large
// leaves that a change covers only in part, keeps the aliases of a frame
// (direct mapping, kernel image) in step and enforces the fixed
// protections of kernel text and read-only data.
//
// Lock order: attr_change_lock, then toplevel_table_lock.
#include <asm/direct_map.h>
#include <asm/memtype.h>
#include <asm/set_memory.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/page.h>
#include <tarvo/printk.h>
#include <tarvo/spinlock.h>

namespace tarvo {

cpa_layout kernel_layout;
// Guards the kernel top-level entries, large-leaf decisions and splits,
// and direct_pages_count.
DEFINE_SPINLOCK(toplevel_table_lock);

namespace {

// Serialises every change this engine makes to the kernel tables.
DEFINE_SPINLOCK(attr_change_lock);

constexpr pteval_t PFN_OF_LEAF[] = { 0, PTE_PFN_MASK, PMD_LEAF_PFN_MASK, PUD_LEAF_PFN_MASK };
constexpr pteval_t PROT_BITS = ~PTE_PFN_MASK;

enum cpa_warn { CPA_CONFLICT = 0, CPA_PROTECT = 1, CPA_DETECT = 2 };
const char* const warn_level_name[] = { "conflict", "protect", "detect" };

inline u64* table_of(pteval_t e) { return static_cast<u64*>(__va(e & PTE_PFN_MASK)); }
inline unsigned long leaf_pages(int level)
{
	return (level == PG_LEVEL_1G ? PUD_SIZE : PMD_SIZE) >> PAGE_SHIFT;
}
inline bool overlaps(unsigned long s, unsigned long e, unsigned long rs, unsigned long re) { return s < re && e >= rs; }

bool is_direct_map_addr(unsigned long va)
{
	return va >= page_offset_base && cpa_pfn_direct_mapped((va - page_offset_base) >> PAGE_SHIFT);
}

bool is_image_addr(unsigned long va) { return va >= __START_KERNEL_map; }

// A large leaf's protection in 4 KiB form and back.
pteval_t prot_small(pteval_t leaf)
{
	pteval_t prot = leaf & PROT_BITS & ~static_cast<pteval_t>(_PAGE_PSE | _PAGE_PAT_LARGE);
	return (leaf & _PAGE_PAT_LARGE) ? prot | _PAGE_PAT : prot;
}

pteval_t prot_large(pteval_t prot)
{
	pteval_t large = prot & ~static_cast<pteval_t>(_PAGE_PAT);
	if (prot & _PAGE_PAT)
		large |= _PAGE_PAT_LARGE;
	return (prot & _PAGE_PRESENT) ? large | _PAGE_PSE : large;
}

pteval_t check_fixed(int warnlvl, pteval_t prot, pteval_t forbid, unsigned long start, unsigned long end,
		     unsigned long pfn, const char* name)
{
	pteval_t hit = prot & forbid;
	if (hit && warnlvl <= CPA_PROTECT)
		pr_warn("CPA %8s %10s: 0x%016lx - 0x%016lx PFN %lx req %016llx prevent %016llx\n",
			warn_level_name[warnlvl], name, start, end, pfn, static_cast<unsigned long long>(prot),
			static_cast<unsigned long long>(hit));
	return hit;
}

// The fixed protections: kernel text stays executable, text and read-only
// data stay read-only once the image is sealed.
pteval_t static_protections(pteval_t prot, unsigned long start, unsigned long pfn, unsigned long npg,
			    unsigned long lpsize, int warnlvl)
{
	if (!(prot & _PAGE_PRESENT))
		return prot;
	const cpa_layout& k = kernel_layout;
	unsigned long end = start + npg * PAGE_SIZE - 1;
	pteval_t forbidden = 0;
	if (overlaps(start, end, k.text_start, k.text_end))
		forbidden |= check_fixed(warnlvl, prot, _PAGE_NX, start, end, pfn, "Text NX");
	if (lpsize != npg * PAGE_SIZE || (start & (lpsize - 1))) {
		int level;
		if (k.image_sealed && overlaps(start, end, k.text_start, k.text_ro_end) && lookup_address(start, &level) &&
		    level != PG_LEVEL_4K)
			forbidden |= check_fixed(warnlvl, prot, _PAGE_RW, start, end, pfn, "Text RO");
	}
	unsigned long ro_first = __pa(k.rodata_start) >> PAGE_SHIFT, ro_last = (__pa(k.rodata_end) - 1) >> PAGE_SHIFT;
	if (k.image_sealed && k.rodata_end > k.rodata_start && overlaps(pfn, pfn + npg - 1, ro_first, ro_last + 1))
		forbidden |= check_fixed(warnlvl, prot, _PAGE_RW, start, end, pfn, "Rodata RO");
	return prot & ~forbidden;
}

// Writable and executable at once is reported, once; the change is made.
pteval_t verify_rwx(pteval_t old, pteval_t nw, unsigned long start, unsigned long pfn, unsigned long npg, bool nx,
		    bool rw)
{
	if (!cpa_nx_supported())
		return nw;
	if (!((old ^ nw) & (_PAGE_RW | _PAGE_NX)))
		return nw;
	if ((nw & (_PAGE_RW | _PAGE_NX)) != _PAGE_RW || nx || !rw)
		return nw;
	WARN_ONCE(1, "CPA detected W^X violation: %016llx -> %016llx range: 0x%016lx - 0x%016lx PFN %lx\n",
		  static_cast<unsigned long long>(old), static_cast<unsigned long long>(nw), start,
		  start + npg * PAGE_SIZE - 1, pfn);
	return nw;
}

unsigned long cpa_addr(const cpa_request* cpa, unsigned long idx)
{
	if (cpa->flags & CPA_PAGES_ARRAY)
		return reinterpret_cast<unsigned long>(page_address(cpa->pages[idx]));
	if (cpa->flags & CPA_ARRAY)
		return cpa->vaddr[idx] & ~(PAGE_SIZE - 1UL);
	return *cpa->vaddr + idx * PAGE_SIZE;
}

void leaf_write(u64* entry, pteval_t value) { __atomic_store_n(entry, value, __ATOMIC_RELEASE); }

int process_fault(cpa_request* cpa, unsigned long vaddr, bool primary)
{
	if (cpa->pgd) // firmware tables are built before any change is asked
		return -EFAULT;
	cpa->numpages = 1;
	if (!primary)
		return 0;
	if (is_direct_map_addr(vaddr)) { // holes in the direct mapping are expected
		cpa->pfn = (vaddr - page_offset_base) >> PAGE_SHIFT;
		return 0;
	}
	if (is_image_addr(vaddr))
		return -EFAULT;
	WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr, *cpa->vaddr);
	return -EFAULT;
}

// 1: split the leaf; 0: done (changed in place or nothing to do); < 0 error.
int large_leaf_decide(cpa_request* cpa, u64* kpte, int level, unsigned long address, bool nx, bool rw)
{
	SpinGuard guard(toplevel_table_lock);
	int now_level;
	bool n2, r2;
	if (kernel_walk_with_attrs(cpa->pgd, address, &now_level, &n2, &r2) != kpte || now_level != level)
		return 1;
	if (level != PG_LEVEL_2M && level != PG_LEVEL_1G)
		return -EINVAL;
	unsigned long npg = leaf_pages(level), psize = npg * PAGE_SIZE;
	unsigned long lpaddr = address & ~(psize - 1);
	unsigned long left = (lpaddr + psize - address) >> PAGE_SHIFT;
	if (left < cpa->numpages)
		cpa->numpages = left;

	pteval_t old = *kpte;
	unsigned long leaf_pfn = (old & PFN_OF_LEAF[level]) >> PAGE_SHIFT;
	pteval_t old_prot = prot_small(old);
	pteval_t req = prot_large((old_prot & ~cpa->mask_clr) | cpa->mask_set);
	if (!(req & _PAGE_PRESENT))
		req &= ~static_cast<pteval_t>(_PAGE_GLOBAL);
	cpa->pfn = leaf_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);

	pteval_t cur = old & PROT_BITS;
	if (static_protections(cur, lpaddr, leaf_pfn, npg, psize, CPA_CONFLICT) != cur) {
		pr_warn_once("CPA: conflicting fixed protections in a large page\n");
		cpa->force_static_prot = true;
		return 1;
	}
	if (req == cur)
		return 0;
	if (address != lpaddr || cpa->numpages != npg)
		return 1;
	pteval_t checked = static_protections(req, lpaddr, leaf_pfn, npg, psize, CPA_DETECT);
	checked = verify_rwx(cur, checked, lpaddr, leaf_pfn, npg, nx, rw);
	if (checked != req)
		return 1;
	leaf_write(kpte, (old & PFN_OF_LEAF[level]) | req);
	cpa->flags |= CPA_FLUSHTLB;
	return 0;
}

// Replaces a large leaf by a table of 512 smaller leaves with its bits.
int split_large_leaf(cpa_request* cpa, u64* kpte, int level, unsigned long address)
{
	spin_unlock(&attr_change_lock);
	u64* table = cpa_table_alloc();
	spin_lock(&attr_change_lock);
	if (!table)
		return -ENOMEM;

	SpinGuard guard(toplevel_table_lock);
	int now_level;
	bool nx, rw;
	if (kernel_walk_with_attrs(cpa->pgd, address, &now_level, &nx, &rw) != kpte || now_level != level) {
		cpa_table_free(table);
		return 0; // changed meanwhile: look again
	}
	pteval_t old = *kpte;
	unsigned long pfn = (old & PFN_OF_LEAF[level]) >> PAGE_SHIFT;
	pteval_t prot;
	unsigned long step;
	if (level == PG_LEVEL_2M) {
		prot = prot_small(old);
		step = 1;
	} else {
		prot = old & PROT_BITS;
		if (!(prot & _PAGE_PRESENT))
			prot &= ~static_cast<pteval_t>(_PAGE_PSE);
		step = PMD_SIZE >> PAGE_SHIFT;
	}
	if (!(prot & _PAGE_PRESENT))
		prot &= ~static_cast<pteval_t>(_PAGE_GLOBAL);
	unsigned long base = address & ~(leaf_pages(level) * PAGE_SIZE - 1);
	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++) {
		pteval_t p = prot;
		unsigned long f = pfn + i * step;
		if (cpa->force_static_prot) {
			unsigned long sub = base + i * step * PAGE_SIZE;
			p = static_protections(prot, sub, f, step, step * PAGE_SIZE, CPA_PROTECT);
			if (level == PG_LEVEL_1G && p != prot) {
				pr_warn_once("CPA: Cannot fixup static protections for PUD split\n");
				p = prot;
			}
		}
		table[i] = (f << PAGE_SHIFT) | p;
	}
	if (is_direct_map_addr(address) || is_image_addr(address)) {
		direct_pages_count[level - 1]--;
		direct_pages_count[level - 2] += PTRS_PER_TABLE;
	}
	leaf_write(kpte, __pa(table) | _KERNPG_TABLE);
	cpa_flush_all_after_split();
	return 0;
}

int change_one(cpa_request* cpa, bool primary)
{
	unsigned long address = cpa_addr(cpa, cpa->curpage);
	for (;;) {
		int level;
		bool nx, rw;
		u64* kpte = kernel_walk_with_attrs(cpa->pgd, address, &level, &nx, &rw);
		if (!kpte || entry_none(*kpte))
			return process_fault(cpa, address, primary);
		if (level == PG_LEVEL_4K) {
			pteval_t old = *kpte;
			unsigned long pfn = (old & PTE_PFN_MASK) >> PAGE_SHIFT;
			pteval_t prot = ((old & PROT_BITS) & ~cpa->mask_clr) | cpa->mask_set;
			prot = static_protections(prot, address, pfn, 1, PAGE_SIZE, CPA_PROTECT);
			prot = verify_rwx(old & PROT_BITS, prot, address, pfn, 1, nx, rw);
			if (!(prot & _PAGE_PRESENT))
				prot &= ~static_cast<pteval_t>(_PAGE_GLOBAL);
			pteval_t nw = (old & PTE_PFN_MASK) | prot;
			if (nw != old) {
				leaf_write(kpte, nw);
				cpa->flags |= CPA_FLUSHTLB;
			}
			cpa->pfn = pfn;
			cpa->numpages = 1;
			return 0;
		}
		int split = cpa->force_split ? 1 : large_leaf_decide(cpa, kpte, level, address, nx, rw);
		if (split <= 0)
			return split;
		int err = split_large_leaf(cpa, kpte, level, address);
		if (err)
			return err;
	}
}

int change_loop(cpa_request* cpa, bool primary);

// Repeats a change on the frame's other mappings; the direct mapping keeps
// its own no-execute setting.
int process_alias(cpa_request* cpa)
{
	unsigned long vaddr = cpa_addr(cpa, cpa->curpage);
	unsigned long pfn = cpa->pfn;
	pteval_t nx = cpa_nx_supported() ? _PAGE_NX : 0;
	cpa_request alias = *cpa;
	alias.mask_set &= ~nx;
	alias.mask_clr &= ~nx;
	alias.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
	alias.curpage = 0;
	alias.numpages = 1;

	if (cpa_pfn_direct_mapped(pfn) && !is_direct_map_addr(vaddr)) {
		unsigned long laddr = page_offset_base + (pfn << PAGE_SHIFT);
		alias.vaddr = &laddr;
		cpa->force_flush_all = true;
		int ret = change_loop(&alias, false);
		if (ret)
			return ret;
	}
	const cpa_layout& k = kernel_layout;
	if (!(vaddr >= k.text_start && vaddr < k.image_end) && cpa_pfn_in_image(pfn)) {
		unsigned long taddr = __START_KERNEL_map + (pfn << PAGE_SHIFT) - phys_base;
		alias.vaddr = &taddr;
		alias.numpages = 1;
		cpa->force_flush_all = true;
		(void)change_loop(&alias, false);
	}
	return 0;
}

int change_loop(cpa_request* cpa, bool primary)
{
	unsigned long numpages = cpa->numpages;
	unsigned long rempages = numpages;
	while (rempages) {
		cpa->numpages = (cpa->flags & (CPA_PAGES_ARRAY | CPA_ARRAY)) ? 1 : rempages;
		int ret;
		{
			SpinGuard guard(attr_change_lock);
			ret = change_one(cpa, primary);
		}
		if (ret) {
			cpa->numpages = numpages;
			return ret;
		}
		if (primary && !(cpa->flags & CPA_NO_CHECK_ALIAS)) {
			ret = process_alias(cpa);
			if (ret)
				return ret;
		}
		BUG_ON(cpa->numpages > rempages || !cpa->numpages);
		rempages -= cpa->numpages;
		cpa->curpage += cpa->numpages;
	}
	cpa->numpages = numpages;
	return 0;
}

} // namespace

u64* kernel_walk_with_attrs(u64* pgd, unsigned long address, int* level, bool* nx, bool* rw)
{
	*level = PG_LEVEL_512G;
	*nx = false;
	*rw = true;
	u64* entry = &(pgd ? pgd : init_top_pgt)[pgd_index(address)];
	const unsigned int index[3] = { pud_index(address), pmd_index(address), pte_index(address) };
	for (int l = PG_LEVEL_1G, i = 0; l >= PG_LEVEL_4K; l--, i++) {
		if (entry_none(*entry) || !entry_present(*entry))
			return (l == PG_LEVEL_1G) ? nullptr : entry;
		*nx |= (*entry & _PAGE_NX) != 0;
		*rw &= (*entry & _PAGE_RW) != 0;
		entry = &table_of(*entry)[index[i]];
		*level = l;
		if (l != PG_LEVEL_4K && (entry_leaf(*entry) || !entry_present(*entry)))
			return entry;
	}
	return entry;
}

u64* lookup_address(unsigned long address, int* level)
{
	bool nx, rw;
	return kernel_walk_with_attrs(nullptr, address, level, &nx, &rw);
}

u64* kernel_pmd_lookup(unsigned long address)
{
	u64* pgd = &init_top_pgt[pgd_index(address)];
	if (!entry_present(*pgd))
		return nullptr;
	u64* pud = &table_of(*pgd)[pud_index(address)];
	if (!entry_present(*pud) || entry_leaf(*pud))
		return nullptr;
	return &table_of(*pud)[pmd_index(address)];
}

phys_addr_t slow_virt_to_phys(const void* address)
{
	unsigned long va = reinterpret_cast<unsigned long>(address);
	int level;
	u64* pte = lookup_address(va, &level);
	BUG_ON(!pte);
	switch (level) {
	case PG_LEVEL_1G:
		return (*pte & PUD_LEAF_PFN_MASK) | (va & (PUD_SIZE - 1));
	case PG_LEVEL_2M:
		return (*pte & PMD_LEAF_PFN_MASK) | (va & (PMD_SIZE - 1));
	default:
		return (*pte & PTE_PFN_MASK) | (va & (PAGE_SIZE - 1));
	}
}

int cpa_change(unsigned long* addr, unsigned long numpages, pteval_t set, pteval_t clr, bool force_split,
	       unsigned int flags, page** pages)
{
	if (set & _PAGE_PRESENT)
		set &= __supported_pte_mask;
	if (!set && !clr && !force_split)
		return 0;
	if (flags & CPA_ARRAY) {
		for (unsigned long i = 0; i < numpages; i++)
			if (addr[i] & (PAGE_SIZE - 1)) {
				addr[i] &= ~(PAGE_SIZE - 1UL);
				WARN_ON_ONCE(1);
			}
	} else if (!(flags & CPA_PAGES_ARRAY) && (*addr & (PAGE_SIZE - 1))) {
		*addr &= ~(PAGE_SIZE - 1UL);
		WARN_ON_ONCE(1);
	}
	cpa_purge_aliases();

	cpa_request cpa = {};
	cpa.vaddr = addr;
	cpa.pages = pages;
	cpa.numpages = numpages;
	cpa.mask_set = set;
	cpa.mask_clr = clr;
	cpa.force_split = force_split;
	cpa.flags = flags & (CPA_ARRAY | CPA_PAGES_ARRAY | CPA_NO_CHECK_ALIAS);

	int ret = change_loop(&cpa, true);
	if (!(cpa.flags & CPA_FLUSHTLB))
		return ret;
	bool cache = (set & _PAGE_CACHE_MASK) != 0;
	if (ret) {
		cpa.force_flush_all = true;
		cpa.numpages = numpages;
	}
	cpa_flush(&cpa, cache);
	return ret;
}

} // namespace tarvo
