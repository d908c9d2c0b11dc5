// The trampoline area: reserved below 1 MiB during architecture set-up,
// then, as an early initcall, filled with the blob, relocated for its
// address, given the kernel's entry and control-register values and a page
// table, and protected.
#include <asm/msr.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>
#include <asm/realmode.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <tarvo/init.h>
#include <tarvo/memblock.h>
#include <tarvo/page.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>

extern "C" char realmode_blob[], realmode_blob_end[], realmode_relocs[];
extern "C" void cpu_startup_64();

namespace tarvo {

u32* trampoline_lock;

namespace {

constexpr phys_addr_t NO_AREA = ~0ULL;
constexpr phys_addr_t LOW_MEMORY_END = 1 << 20;
// Below this the firmware's data and the reserved first 64 KiB lie.
constexpr phys_addr_t LOW_MEMORY_START = 0x10000;
constexpr u64 EFER_LMA = 1ULL << 10;
constexpr unsigned long X86_CR4_PSE = 1UL << 4, X86_CR4_PAE = 1UL << 5, X86_CR4_MCE = 1UL << 6;
constexpr unsigned long X86_CR4_LA57 = 1UL << 12;
// The top-level slots of the kernel half, from the direct map on.
constexpr unsigned int KERNEL_PGD_FIRST = 273;

phys_addr_t area_phys = NO_AREA;
u32 start_ip;

size_t blob_size() { return static_cast<size_t>(realmode_blob_end - realmode_blob); }
size_t area_size() { return (blob_size() + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1); }

// Relocation words: the table runs to the end of the section.
size_t relocs_words()
{
	const u32* table = reinterpret_cast<const u32*>(realmode_relocs);
	return 2 + table[0] + table[1 + table[0]];
}

unsigned long page_round_up(unsigned long v) { return (v + PAGE_SIZE - 1) & ~static_cast<unsigned long>(PAGE_SIZE - 1); }

void area_protect(unsigned long base, const realmode_header* hdr)
{
	int pages = static_cast<int>(area_size() / PAGE_SIZE);
	unsigned long text = base + hdr->text_start;
	int text_pages = static_cast<int>((page_round_up(base + hdr->ro_end) - text) / PAGE_SIZE);
	(void)set_memory_noexec(base, pages);
	(void)set_memory_readonly(text, text_pages);
	(void)set_memory_exec(text, text_pages);
}

} // namespace

size_t realmode_size_needed() { return area_phys == NO_AREA ? area_size() : 0; }

void realmode_place(phys_addr_t phys) { area_phys = phys; }

void realmode_reserve()
{
	if (area_phys != NO_AREA)
		return;
	phys_addr_t phys = memblock_phys_alloc_range(area_size(), PAGE_SIZE, LOW_MEMORY_START, LOW_MEMORY_END);
	if (phys)
		realmode_place(phys);
	else
		pr_info("Cannot allocate real mode trampoline below 1MB\n");
}

u32 realmode_start_ip() { return start_ip; }

static int realmode_setup()
{
	if (area_phys == NO_AREA)
		panic("Real mode trampoline was not allocated");
	u8* area = static_cast<u8*>(phys_to_virt(area_phys));
	__builtin_memcpy(area, realmode_blob, blob_size());
	const u32* relocs = reinterpret_cast<const u32*>(realmode_relocs);
	if (realmode_relocate(area, blob_size(), relocs, relocs_words(), static_cast<u32>(area_phys)))
		panic("Real mode trampoline cannot be relocated");

	const auto* hdr = reinterpret_cast<const realmode_header*>(area);
	auto* tr = reinterpret_cast<trampoline_header*>(area + hdr->tr_header);
	tr->entry = reinterpret_cast<u64>(&cpu_startup_64);
	tr->efer = native_read_msr(MSR_EFER) & ~EFER_LMA;
	tr->cr4 = static_cast<u32>(__read_cr4() & (X86_CR4_PSE | X86_CR4_PAE | X86_CR4_MCE | X86_CR4_LA57));
	tr->lock = 0;
	trampoline_lock = &tr->lock;

	auto* pgd = reinterpret_cast<u64*>(area + hdr->tr_pgd);
	for (unsigned int i = KERNEL_PGD_FIRST; i < PTRS_PER_TABLE; i++)
		pgd[i] = init_top_pgt[i];

	start_ip = static_cast<u32>(area_phys) + hdr->text_start;
	area_protect(reinterpret_cast<unsigned long>(area), hdr);
	return 0;
}
early_initcall(realmode_setup);

} // namespace tarvo
