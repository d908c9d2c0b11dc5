// Guard pages and read-only pages in the kernel image mapping. The head
// code maps the image with 2 MiB pages; a single page's protection needs
// that mapping split into 4 KiB pages first, from a small pool of
// page-table pages in the image.
#include <asm/guard_pages.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <tarvo/types.h>

extern "C" tarvo::u64 level2_kernel_pgt[PTRS_PER_TABLE];
extern "C" char init_stack_guard[];

namespace tarvo {

// Enough for the 2 MiB ranges of the initial stack's guard and the IDT.
constexpr unsigned int GUARD_TABLE_POOL = 4;
__attribute__((section(".bss..page_aligned"), aligned(PAGE_SIZE)))
static u64 guard_table_pool[GUARD_TABLE_POOL][PTRS_PER_TABLE];
static unsigned int guard_table_next;

static constexpr u64 PAGE_KERNEL_4K = 0x063; // present, writable, accessed, dirty

static u64 image_phys(const void* p)
{
	return reinterpret_cast<u64>(p) - static_cast<u64>(__START_KERNEL_map) + phys_base;
}

static u64* split_large_entry(u64* pmd)
{
	if (guard_table_next >= GUARD_TABLE_POOL)
		return nullptr;
	u64* table = guard_table_pool[guard_table_next++];
	u64 base = *pmd & PTE_PFN_MASK & ~static_cast<u64>(PMD_SIZE - 1);
	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++)
		table[i] = (base + static_cast<u64>(i) * PAGE_SIZE) | PAGE_KERNEL_4K;
	*pmd = image_phys(table) | _KERNPG_TABLE;
	return table;
}

// The 4 KiB entry of an image address, splitting its 2 MiB mapping first.
static u64* kernel_image_pte(unsigned long address)
{
	u64* pmd = &level2_kernel_pgt[(address >> PMD_SHIFT) % PTRS_PER_TABLE];
	u64* table;
	if (*pmd & _PAGE_PSE) {
		table = split_large_entry(pmd);
		if (!table)
			return nullptr;
		// The large entry may be cached anywhere in the 2 MiB.
		write_cr3(__read_cr3());
	} else {
		table = reinterpret_cast<u64*>((*pmd & PTE_PFN_MASK) - phys_base + __START_KERNEL_map);
	}
	return &table[(address >> PAGE_SHIFT) % PTRS_PER_TABLE];
}

static bool kernel_image_pte_update(unsigned long address, u64 clear)
{
	u64* pte = kernel_image_pte(address);
	if (!pte)
		return false;
	*pte &= ~clear;
	asm volatile("invlpg (%0)" : : "r"(address) : "memory");
	return true;
}

bool kernel_image_page_unmap(unsigned long address) { return kernel_image_pte_update(address, ~0ULL); }

bool kernel_image_page_make_ro(unsigned long address) { return kernel_image_pte_update(address, _PAGE_RW); }

void init_stack_guard_setup() { kernel_image_page_unmap(reinterpret_cast<unsigned long>(init_stack_guard)); }

} // namespace tarvo
