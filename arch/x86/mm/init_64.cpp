// The kernel's reference page tables: the direct mapping of all RAM with
// the largest leaves alignment and the memory map allow, the vmalloc
// window's top-level entries, single kernel entries and fixed slots.
//
// While the tables are built the start-up tables still run, and their
// on-demand mapping reaches every table page taken from memblock; the new
// reference table is loaded once the whole direct mapping is in it.
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <asm/e820.h>
#include <asm/mem_encrypt.h>
#include <asm/mm_init.h>
#include <asm/pti.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <tarvo/gfp.h>
#include <tarvo/init.h>
#include <tarvo/memblock.h>
#include <tarvo/mm_init.h>
#include <tarvo/mmzone.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

extern "C" char _text[], _etext[], __start_rodata[], __end_rodata[], _sdata[], _edata[];
extern "C" char __init_begin[], __init_end[], __bss_start[], __bss_stop[];

namespace tarvo {

pteval_t __supported_pte_mask = ~0ULL;
pteval_t __default_kernel_pte_mask = ~0ULL;
unsigned int direct_map_size_mask;
bool gbpages_allowed = true;
bool boot_allocator_retired;
unsigned long direct_pages_count[3];

namespace {

// Features the CPU code does not name yet: CPUID 1 EDX bit 3 and
// CPUID 0x80000001 EDX bit 26.
constexpr unsigned int FEATURE_PSE = feature(0, 3);
constexpr unsigned int FEATURE_GBPAGES = feature(1, 26);
constexpr unsigned long X86_CR4_PSE = 1UL << 4;
constexpr unsigned long X86_CR4_PGE = 1UL << 7;
constexpr u64 ISA_END = 0x100000;

// Frame ranges already mapped, merged and sorted.
constexpr unsigned int NR_MAPPED_RANGES = 131;
struct frame_range {
	unsigned long start, end;
};
frame_range mapped_ranges[NR_MAPPED_RANGES];
unsigned int nr_mapped_ranges;
unsigned long highest_mapped_frame;

inline u64* table_of(pteval_t e) { return static_cast<u64*>(__va(e & PTE_PFN_MASK)); }
inline pteval_t kprot(pteval_t prot) { return prot & __supported_pte_mask & __default_kernel_pte_mask; }

u64* alloc_table_page()
{
	if (boot_allocator_retired) {
		unsigned long a = get_zeroed_page(GFP_ATOMIC);
		return reinterpret_cast<u64*>(a);
	}
	phys_addr_t pa = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!pa)
		panic("alloc_low_pages: can not alloc memory");
	u64* t = static_cast<u64*>(__va(pa));
	memset(t, 0, PAGE_SIZE);
	return t;
}

// Slots beyond a piece's end are cleared during start-up unless the
// firmware map says something lives there.
bool slot_in_use(u64 start, u64 end)
{
	return e820__mapped_any(start, end, E820_TYPE_RAM) || e820__mapped_any(start, end, E820_TYPE_RESERVED_KERN) ||
	       e820__mapped_any(start, end, E820_TYPE_ACPI);
}

// A leaf's protection for the level below: large bit off, PAT bit moved.
pteval_t leaf_prot_split(pteval_t leaf, pteval_t leaf_mask)
{
	pteval_t prot = leaf & ~leaf_mask & ~static_cast<pteval_t>(_PAGE_PSE);
	if (prot & _PAGE_PAT_LARGE)
		prot = (prot & ~_PAGE_PAT_LARGE) | _PAGE_PAT;
	return prot;
}

pteval_t leaf_prot_large(pteval_t prot)
{
	if (prot & _PAGE_PAT)
		prot = (prot & ~_PAGE_PAT) | _PAGE_PAT_LARGE;
	return prot | _PAGE_PSE;
}

u64 map_ptes(u64* pte, u64 paddr, u64 paddr_end, pteval_t prot)
{
	unsigned long pages = 0;
	u64 last = paddr_end;
	for (unsigned int i = pte_index(reinterpret_cast<unsigned long>(__va(paddr))); i < PTRS_PER_TABLE; i++) {
		u64 next = (paddr & ~(PAGE_SIZE - 1UL)) + PAGE_SIZE;
		if (paddr >= paddr_end) {
			if (!boot_allocator_retired && !slot_in_use(paddr & ~(PAGE_SIZE - 1UL), next))
				pte[i] = 0;
		} else if (!entry_none(pte[i])) {
			if (!boot_allocator_retired)
				pages++;
		} else {
			pte[i] = (paddr & PTE_PFN_MASK) | kprot(prot);
			last = next;
			pages++;
		}
		paddr = next;
	}
	direct_pages_count[0] += pages;
	return last;
}

u64 map_pmds(u64* pmd, u64 paddr, u64 paddr_end, unsigned int mask, pteval_t prot)
{
	unsigned long pages = 0;
	u64 last = paddr_end;
	for (unsigned int i = pmd_index(reinterpret_cast<unsigned long>(__va(paddr))); i < PTRS_PER_TABLE; i++) {
		u64 next = (paddr & ~(PMD_SIZE - 1UL)) + PMD_SIZE;
		pteval_t new_prot = prot;
		if (paddr >= paddr_end) {
			if (!boot_allocator_retired && !slot_in_use(paddr & ~(PMD_SIZE - 1UL), next))
				pmd[i] = 0;
			paddr = next;
			continue;
		}
		if (!entry_none(pmd[i])) {
			if (!entry_leaf(pmd[i])) {
				last = map_ptes(table_of(pmd[i]), paddr, paddr_end, prot);
				paddr = next;
				continue;
			}
			if (mask & PG_LEVEL_2M_MASK) {
				if (!boot_allocator_retired)
					pages++;
				last = next;
				paddr = next;
				continue;
			}
			new_prot = leaf_prot_split(pmd[i], PMD_LEAF_PFN_MASK);
		}
		if (mask & PG_LEVEL_2M_MASK) {
			pmd[i] = (paddr & PMD_LEAF_PFN_MASK) | kprot(leaf_prot_large(prot));
			pages++;
			last = next;
		} else {
			u64* pte = alloc_table_page();
			last = map_ptes(pte, paddr, paddr_end, new_prot);
			SpinGuard guard(toplevel_table_lock);
			pmd[i] = __pa(pte) | _PAGE_TABLE;
		}
		paddr = next;
	}
	direct_pages_count[1] += pages;
	return last;
}

u64 map_puds(u64* pud, u64 paddr, u64 paddr_end, unsigned int mask, pteval_t prot)
{
	unsigned long pages = 0;
	u64 last = paddr_end;
	for (unsigned int i = pud_index(reinterpret_cast<unsigned long>(__va(paddr))); i < PTRS_PER_TABLE; i++) {
		u64 next = (paddr & ~(PUD_SIZE - 1UL)) + PUD_SIZE;
		pteval_t new_prot = prot;
		if (paddr >= paddr_end) {
			if (!boot_allocator_retired && !slot_in_use(paddr & ~(PUD_SIZE - 1UL), next))
				pud[i] = 0;
			paddr = next;
			continue;
		}
		if (!entry_none(pud[i])) {
			if (!entry_leaf(pud[i])) {
				last = map_pmds(table_of(pud[i]), paddr, paddr_end, mask, prot);
				paddr = next;
				continue;
			}
			if (mask & PG_LEVEL_1G_MASK) {
				if (!boot_allocator_retired)
					pages++;
				last = next;
				paddr = next;
				continue;
			}
			new_prot = leaf_prot_split(pud[i], PUD_LEAF_PFN_MASK);
		}
		if (mask & PG_LEVEL_1G_MASK) {
			pud[i] = (paddr & PUD_LEAF_PFN_MASK) | kprot(leaf_prot_large(prot));
			pages++;
			last = next;
		} else {
			u64* pmd = alloc_table_page();
			last = map_pmds(pmd, paddr, paddr_end, mask, new_prot);
			SpinGuard guard(toplevel_table_lock);
			pud[i] = __pa(pmd) | _PAGE_TABLE;
		}
		paddr = next;
	}
	direct_pages_count[2] += pages;
	return last;
}

u64 map_piece(u64 start, u64 end, unsigned int mask, pteval_t prot)
{
	u64 last = end;
	for (u64 paddr = start; paddr < end;) {
		unsigned long va = reinterpret_cast<unsigned long>(__va(paddr));
		u64 next = ((va & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE) - PAGE_OFFSET;
		u64 sub_end = next < end ? next : end;
		u64* pgd = &init_top_pgt[pgd_index(va)];
		if (*pgd) {
			last = map_puds(table_of(*pgd), paddr, sub_end, mask, prot);
		} else {
			u64* pud = alloc_table_page();
			last = map_puds(pud, paddr, sub_end, mask, prot);
			SpinGuard guard(toplevel_table_lock);
			*pgd = __pa(pud) | _PAGE_TABLE;
		}
		paddr = next;
	}
	return last;
}

void record_mapped(unsigned long start, unsigned long end)
{
	for (unsigned int i = 0; i < nr_mapped_ranges; i++) {
		frame_range* r = &mapped_ranges[i];
		if (end < r->start || start > r->end)
			continue;
		r->start = start < r->start ? start : r->start;
		r->end = end > r->end ? end : r->end;
		return;
	}
	if (nr_mapped_ranges == NR_MAPPED_RANGES)
		return;
	unsigned int i = nr_mapped_ranges++;
	while (i && mapped_ranges[i - 1].start > start) {
		mapped_ranges[i] = mapped_ranges[i - 1];
		i--;
	}
	mapped_ranges[i] = { start, end };
}

bool memblock_region_is_memory(u64 start, u64 end) { return memblock_is_region_memory(start, end - start); }

u64 map_memory_between(u64 r_start, u64 r_end)
{
	u64 mapped = 0;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const memblock_region* m = &memblock.memory.regions[i];
		u64 s = m->base > r_start ? m->base : r_start;
		u64 e = m->base + m->size < r_end ? m->base + m->size : r_end;
		if (s >= e)
			continue;
		direct_map_range(s, e, __PAGE_KERNEL);
		mapped += e - s;
	}
	return mapped;
}

// Downwards from the top in growing steps: each step's tables live in
// memory an earlier step mapped.
void map_top_down(u64 map_start, u64 map_end)
{
	u64 step = PMD_SIZE;
	u64 last_start = map_end, mapped = 0;
	while (last_start > map_start) {
		u64 start = map_start;
		if (last_start > step) {
			start = (last_start - 1) & ~(step - 1);
			if (start < map_start)
				start = map_start;
		}
		mapped += map_memory_between(start, last_start);
		last_start = start;
		if (mapped >= step)
			step <<= 8;
	}
}

void probe_page_sizes()
{
	if (boot_cpu_has(FEATURE_PSE)) {
		direct_map_size_mask |= PG_LEVEL_2M_MASK;
		cr4_bits_set(X86_CR4_PSE);
	} else {
		gbpages_allowed = false;
	}
	__supported_pte_mask &= ~static_cast<pteval_t>(_PAGE_GLOBAL);
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4_bits_set(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}
	// Without NX the bit is reserved: setting it would fault.
	if (!boot_cpu_has(X86_FEATURE_NX))
		__supported_pte_mask &= ~_PAGE_NX;
	__default_kernel_pte_mask = __supported_pte_mask;
	// Global kernel entries would outlive the switch to the user tables.
	if (pti_enabled())
		__default_kernel_pte_mask &= ~static_cast<pteval_t>(_PAGE_GLOBAL);
	// Identifiers only pay with global kernel pages; the entry code is
	// patched for them, so the decision is taken here, before patching.
	if (boot_cpu_has(X86_FEATURE_PCID) && !boot_cpu_has(X86_FEATURE_PGE))
		setup_cpu_feature_clear(X86_FEATURE_PCID);
	if (gbpages_allowed && boot_cpu_has(FEATURE_GBPAGES)) {
		pr_info("Using GB pages for direct mapping\n");
		direct_map_size_mask |= PG_LEVEL_1G_MASK;
	} else {
		gbpages_allowed = false;
	}
}

// The vmalloc window's top-level entries exist from the start, so that no
// process table ever misses one.
void vmalloc_toplevel_preallocate()
{
	for (unsigned long va = VMALLOC_START; va - 1 < VMALLOC_END; va += PGDIR_SIZE) {
		u64* pgd = &init_top_pgt[pgd_index(va)];
		if (*pgd)
			continue;
		u64* pud = alloc_table_page();
		if (!pud)
			panic("Failed to pre-allocate %s pages for vmalloc area\n", "pud");
		*pgd = __pa(pud) | _PAGE_TABLE;
	}
}

int gbpages_param(char*)
{
	gbpages_allowed = true;
	return 0;
}

int nogbpages_param(char*)
{
	gbpages_allowed = false;
	return 0;
}

} // namespace

early_param("gbpages", gbpages_param);
early_param("nogbpages", nogbpages_param);

u64 direct_map_range(u64 start, u64 end, pteval_t prot)
{
	map_range mr[NR_MAP_RANGES];
	int nr = direct_map_split(mr, start, end, direct_map_size_mask,
				  boot_allocator_retired ? nullptr : memblock_region_is_memory);
	u64 last = start;
	for (int i = 0; i < nr; i++)
		last = map_piece(mr[i].start, mr[i].end, mr[i].mask, prot);
	record_mapped(start >> PAGE_SHIFT, last >> PAGE_SHIFT);
	if ((last >> PAGE_SHIFT) > highest_mapped_frame)
		highest_mapped_frame = last >> PAGE_SHIFT;
	return last;
}

bool direct_map_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned int i = 0; i < nr_mapped_ranges; i++)
		if (start_pfn >= mapped_ranges[i].start && end_pfn <= mapped_ranges[i].end)
			return true;
	return false;
}


// The entry `depth` levels below the top-level entry of va in the
// reference table (1 upper, 2 middle, 3 page table); missing tables on the
// way are allocated and installed.
static u64* kernel_populate(unsigned long va, unsigned int depth)
{
	u64* entry = &init_top_pgt[pgd_index(va)];
	const unsigned int index[3] = { pud_index(va), pmd_index(va), pte_index(va) };
	for (unsigned int level = 0; level < depth; level++) {
		if (entry_none(*entry)) {
			u64* t = alloc_table_page();
			if (!t)
				panic("set_pte_phys: cannot allocate page data %s\n", boot_allocator_retired ? "after bootmem" : "");
			*entry = __pa(t) | _PAGE_TABLE;
			if (table_of(*entry) != t) {
				if (level == 0)
					pr_err("PAGETABLE BUG #01! %p <-> %p\n", t, table_of(*entry));
				else if (level == 1)
					pr_err("PAGETABLE BUG #02! %p <-> %p\n", t, table_of(*entry));
				else
					pr_err("PAGETABLE BUG #03!\n");
			}
		}
		entry = &table_of(*entry)[index[level]];
	}
	return entry;
}

u64* kernel_populate_middle(unsigned long va) { return kernel_populate(va, 2); }
u64* kernel_populate_table(unsigned long va) { return kernel_populate(va, 3); }

void kernel_set_pte_at(unsigned long va, pteval_t entry)
{
	*kernel_populate_table(va) = entry;
	flush_tlb_kernel_page(va);
}

void kernel_map_fixed_slot(unsigned int slot, u64 phys, pteval_t prot)
{
	if (slot >= FIX_SLOTS)
		panic("fixed slot %u out of range\n", slot);
	kernel_set_pte_at(fix_to_virt(slot), (phys & PTE_PFN_MASK) | (prot & __default_kernel_pte_mask));
}

void kernel_pagetables_build()
{
	pti_boot_decision();
	probe_page_sizes();
	direct_map_range(0, ISA_END, __PAGE_KERNEL);
	u64 end = static_cast<u64>(max_pfn) << PAGE_SHIFT;
	max_low_pfn = max_pfn;
	if (memblock.bottom_up) {
		u64 kernel_end = __pa(__bss_stop);
		map_memory_between(kernel_end, end);
		map_memory_between(ISA_END, kernel_end);
	} else {
		u64 real_end;
		phys_addr_t block = memblock_phys_alloc_range(PMD_SIZE, PMD_SIZE, ISA_END, end);
		if (block) {
			(void)memblock_phys_free(block, PMD_SIZE);
			real_end = block + PMD_SIZE;
		} else {
			pr_warn("Failed to release memory for alloc_low_pages()");
			real_end = end & ~(PMD_SIZE - 1UL);
			if (real_end < ISA_END)
				real_end = ISA_END;
		}
		map_top_down(ISA_END, real_end);
		if (real_end < end)
			map_memory_between(real_end, end);
	}
	vmalloc_toplevel_preallocate();
	write_cr3(__pa(init_top_pgt));
	__flush_tlb_all();
}

void x86_paging_setup()
{
	sections_init();
	unsigned long max_zone_pfn[3] = {
		MAX_DMA_PFN < max_pfn ? MAX_DMA_PFN : max_pfn,
		MAX_DMA32_PFN < max_pfn ? MAX_DMA32_PFN : max_pfn,
		max_pfn,
	};
	zones_init(max_zone_pfn);
}

void x86_mem_init()
{
	// Without the paging set-up there is no memory map to free into.
	if (!mem_section_roots)
		return;
	memblock_release_all();
	boot_allocator_retired = true;
	cpa_layout_init();
	kernel_image_sizes = {
		static_cast<unsigned long>(_etext - _text),
		static_cast<unsigned long>(_edata - _sdata),
		static_cast<unsigned long>(__end_rodata - __start_rodata),
		static_cast<unsigned long>(__init_end - __init_begin),
		static_cast<unsigned long>(__bss_stop - __bss_start),
	};
	memory_banner_print();
	encryption_boot_report();
}

} // namespace tarvo
