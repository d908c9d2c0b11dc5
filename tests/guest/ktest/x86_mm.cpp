// In-kernel tests of the x86 memory services: the page-attribute table,
// I/O remapping of a real device, page-attribute changes of the direct
// mapping and the fault a read-only kernel page gives.
#include <asm/cpufeature.h>
#include <asm/direct_map.h>
#include <asm/ioremap.h>
#include <asm/mem_encrypt.h>
#include <asm/memtype.h>
#include <asm/msr.h>
#include <asm/pat.h>
#include <asm/cpu_setup.h>
#include <asm/pci-direct.h>
#include <asm/percpu.h>
#include <asm/pti.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>
#include <tarvo/seq_buf.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>
#include <tarvo/vmalloc.h>

#include "ktest.h"

namespace tarvo {

namespace {

// QEMU's educational device: its register 0 reads 0x010000ed.
constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr u32 EDU_ID = 0x010000ed;

bool edu_bar0(u64* bar)
{
	for (u8 slot = 0; slot < 32; slot++) {
		u32 id = read_pci_config(0, slot, 0, 0);
		if ((id & 0xffff) != EDU_VENDOR || (id >> 16) != EDU_DEVICE)
			continue;
		*bar = read_pci_config(0, slot, 0, 0x10) & ~0xfULL;
		return true;
	}
	return false;
}

void print_lines(void (*show)(seq_buf*))
{
	static char text[2048];
	seq_buf s;
	seq_buf_init(&s, text, sizeof(text));
	show(&s);
	text[s.length < sizeof(text) ? s.length : sizeof(text) - 1] = '\0';
	pr_info("%s", text);
}

bool memtype_listed(u64 start, u64 end, page_cache_mode mode)
{
	memtype m;
	for (unsigned int n = 0; memtype_tree_copy_nth(&m, n); n++)
		if (memtype_start(&m) == start && m.end == end && m.type == mode)
			return true;
	return false;
}

// An order-0 page whose direct mapping is still a 2 MiB leaf.
unsigned long page_in_large_leaf()
{
	for (int tries = 0; tries < 64; tries++) {
		unsigned long a = get_zeroed_page(GFP_KERNEL);
		int level;
		if (a && lookup_address(a, &level) && level == PG_LEVEL_2M)
			return a;
	}
	return 0;
}

} // namespace

// The table this processor got, and the entry bits of each mode.
KTEST(x86_mm_pat)
{
	KEXPECT(pat_enabled());
	// Every CPU loaded the same table.
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask) {
		u64 pat = 0;
		auto read_pat = [](void* out) { *static_cast<u64*>(out) = native_read_msr(MSR_IA32_CR_PAT); };
		KEXPECT(smp_call_function_single(static_cast<int>(cpu), read_pat, &pat, 1) == 0);
		KEXPECT(pat == PAT_VALUE_DEFAULT);
	}
	const struct {
		page_cache_mode mode;
		pteval_t bits;
	} rows[] = {
		{ _PAGE_CACHE_MODE_WB, 0 },	    { _PAGE_CACHE_MODE_WC, 0x08 }, { _PAGE_CACHE_MODE_UC_MINUS, 0x10 },
		{ _PAGE_CACHE_MODE_UC, 0x18 },	    { _PAGE_CACHE_MODE_WP, 0x88 }, { _PAGE_CACHE_MODE_WT, 0x98 },
	};
	for (const auto& r : rows) {
		KEXPECT(cachemode2protval(r.mode) == r.bits);
		KEXPECT(cache_bits_to_mode(r.bits) == r.mode);
	}
	KEXPECT(pat_offers_wp());
}

// The device's register window mapped uncached-minus and tracked as such
// until it is unmapped.
KTEST(x86_mm_ioremap_edu)
{
	u64 bar = 0;
	KEXPECT(edu_bar0(&bar));
	if (!bar)
		return;
	auto* regs = static_cast<u32*>(ioremap(bar, PAGE_SIZE));
	KEXPECT(regs != nullptr);
	if (!regs)
		return;
	u32 id = readl(regs);
	pr_info("x86_mm: edu at %#llx id %#010x\n", static_cast<unsigned long long>(bar), id);
	KEXPECT(id == EDU_ID);
	KEXPECT(memtype_listed(bar, bar + PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS));
	KEXPECT(memtype_mode_of(bar) == _PAGE_CACHE_MODE_UC_MINUS);
	int level;
	u64* pte = lookup_address(reinterpret_cast<unsigned long>(regs), &level);
	KEXPECT(pte && level == PG_LEVEL_4K && (*pte & _PAGE_CACHE_MASK) == 0x10);
	print_lines(memtype_list_show);

	// A second mapping of the range must agree: WC asked, UC- given.
	void* again = ioremap_wc(bar, PAGE_SIZE);
	KEXPECT(again != nullptr);
	pte = lookup_address(reinterpret_cast<unsigned long>(again), &level);
	KEXPECT(pte && (*pte & _PAGE_CACHE_MASK) == 0x10);
	iounmap(again);
	iounmap(regs);
	KEXPECT(!memtype_listed(bar, bar + PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS));
	// RAM is never remapped.
	KEXPECT(ioremap(__pa(get_zeroed_page(GFP_KERNEL)), PAGE_SIZE) == nullptr);
}

// One page of a 2 MiB direct-mapping leaf made read-only: the leaf becomes
// 512 entries, the counters move, and the rest keeps its bits.
KTEST(x86_mm_directmap_split)
{
	unsigned long a = page_in_large_leaf();
	KEXPECT(a != 0);
	if (!a)
		return;
	int level;
	pteval_t leaf = *lookup_address(a, &level);
	unsigned long before4k = direct_pages_count[0], before2m = direct_pages_count[1];
	print_lines(direct_map_report);
	KEXPECT(set_memory_readonly(a, 1) == 0);
	print_lines(direct_map_report);
	KEXPECT(direct_pages_count[1] == before2m - 1);
	KEXPECT(direct_pages_count[0] == before4k + 512);
	u64* pte = lookup_address(a, &level);
	KEXPECT(level == PG_LEVEL_4K && !(*pte & _PAGE_RW));
	unsigned long other = (a & PAGE_SIZE) ? a - PAGE_SIZE : a + PAGE_SIZE;
	u64* neighbour = lookup_address(other, &level);
	KEXPECT(level == PG_LEVEL_4K && (*neighbour & ~PTE_PFN_MASK) == (leaf & ~(PMD_LEAF_PFN_MASK | _PAGE_PSE)));
	KEXPECT(set_memory_writable(a, 1) == 0);
	*reinterpret_cast<volatile u32*>(a) = 1;

	// A RAM page handed out uncached-minus and back.
	KEXPECT(set_memory_uc(a, 1) == 0);
	KEXPECT(memtype_mode_of(__pa(a)) == _PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT((*lookup_address(a, &level) & _PAGE_CACHE_MASK) == 0x10);
	KEXPECT(set_memory_wc(a, 1) == -EBUSY);
	KEXPECT(set_memory_wb(a, 1) == 0);
	KEXPECT(memtype_mode_of(__pa(a)) == _PAGE_CACHE_MODE_WB);
	KEXPECT(slow_virt_to_phys(reinterpret_cast<void*>(a + 123)) == __pa(a) + 123);

	// No memory encryption here: conversions change nothing, DMA may use
	// any memory.
	pteval_t before = *lookup_address(a, &level);
	KEXPECT(set_memory_decrypted(a, 1) == 0 && set_memory_encrypted(a, 1) == 0);
	KEXPECT(*lookup_address(a, &level) == before);
	KEXPECT(!dma_needs_shared_memory(nullptr));
}

// A write to a page made read-only: the oops report; never returns.
KTEST(x86_mm_readonly_write)
{
	unsigned long a = get_zeroed_page(GFP_KERNEL);
	KEXPECT(set_memory_readonly(a, 1) == 0);
	pr_info("x86_mm: writing read-only page %lx\n", a);
	*reinterpret_cast<volatile u32*>(a) = 1;
	KEXPECT(false);
}

} // namespace tarvo

namespace tarvo {

// New address spaces take the PCID slots round robin after the kernel's
// own in slot 0: 1..5, then 0, then 1 again. Without PCID (QEMU's TCG
// offers none) every switch uses slot 0 with identifier 0 and flushes.
KTEST(x86_mm_pcid_slots)
{
	bool pcid = __read_cr4() & (1UL << 17);
	KEXPECT(pcid == boot_cpu_has(X86_FEATURE_PCID));
	pr_info("x86_mm: pcid %s\n", pcid ? "on" : "off");
	u64* tables[7];
	mm_context spaces[7];
	for (int i = 0; i < 7; i++) {
		tables[i] = reinterpret_cast<u64*>(get_zeroed_page(GFP_KERNEL));
		memcpy(tables[i] + 256, init_top_pgt + 256, 256 * sizeof(u64));
		mm_context_init(&spaces[i], tables[i]);
	}
	const cpu_translation_state* s = tlb_state_this_cpu();
	KEXPECT(s->loaded_space == &init_mm_context && s->loaded_slot == 0);
	const u16 expect_slots[7] = { 1, 2, 3, 4, 5, 0, 1 };
	for (int i = 0; i < 7; i++) {
		space_switch(nullptr, &spaces[i], nullptr);
		pr_info("x86_mm: space %d slot %u cr3 pcid %lu\n", i, s->loaded_slot, __read_cr3() & 0xfff);
		u16 slot = pcid ? expect_slots[i] : 0;
		KEXPECT(s->loaded_slot == slot);
		KEXPECT((__read_cr3() & 0xfff) == (pcid ? slot + 1u : 0u));
		KEXPECT((__read_cr3() & PTE_PFN_MASK) == __pa(tables[i]));
		KEXPECT(s->loaded_space == &spaces[i]);
	}
	// A flush request for the loaded space brings its slot up to the new
	// generation; one for another space changes nothing here.
	u16 slot = s->loaded_slot;
	tlb_flush_space_range(&spaces[6], 0x400000, 0x400000 + 3 * PAGE_SIZE, PAGE_SHIFT, false);
	KEXPECT(spaces[6].tlb_gen == 2 && s->slots[slot].tlb_gen == 2);
	tlb_flush_space_range(&spaces[0], 0, TLB_FLUSH_ALL, PAGE_SHIFT, false);
	KEXPECT(spaces[0].tlb_gen == 2 && s->slots[slot].tlb_gen == 2);
	space_switch(nullptr, &init_mm_context, nullptr);
	KEXPECT(s->loaded_space == &init_mm_context && (__read_cr3() & PTE_PFN_MASK) == __pa(init_top_pgt));
	for (int i = 0; i < 7; i++)
		free_page(reinterpret_cast<unsigned long>(tables[i]));
}

} // namespace tarvo

extern "C" char __entry_text_start[], __entry_text_end[];

namespace tarvo {

// With isolation on, the user top-level table maps nothing of the user
// half yet and, of the kernel half, only the entry areas, each CPU's
// task-state page and the entry text.
KTEST(x86_mm_pti_tables)
{
	KEXPECT(pti_enabled());
	KEXPECT(!(__default_kernel_pte_mask & _PAGE_GLOBAL));
	const u64* user = pti_user_copy(init_top_pgt);
	asm("" : "+r"(user)); // the pair's second page, past the declared array
	unsigned long tss = reinterpret_cast<unsigned long>(this_cpu_addr(&cpu_tss_rw)) & ~(PAGE_SIZE - 1UL);
	unsigned long entry = reinterpret_cast<unsigned long>(__entry_text_start);
	for (unsigned int i = 0; i < PTRS_PER_TABLE; i++) {
		if (entry_none(user[i]))
			continue;
		pr_info("x86_mm: user top-level entry %u\n", i);
		KEXPECT(i == 508 || i == pgd_index(tss) || i == pgd_index(entry));
	}
	KEXPECT(user[508] == init_top_pgt[508]);
	// The task-state page: one entry, to the same frame as the kernel's.
	u64 pud = reinterpret_cast<const u64*>(__va(user[pgd_index(tss)] & PTE_PFN_MASK))[pud_index(tss)];
	u64 pmd = reinterpret_cast<const u64*>(__va(pud & PTE_PFN_MASK))[pmd_index(tss)];
	u64 pte = reinterpret_cast<const u64*>(__va(pmd & PTE_PFN_MASK))[pte_index(tss)];
	KEXPECT((pte & PTE_PFN_MASK) == slow_virt_to_phys(reinterpret_cast<void*>(tss)));
	KEXPECT(!(pte & (_PAGE_USER | _PAGE_GLOBAL)) && (pte & _PAGE_NX));
	// The entry text's 2 MiB units share the kernel's middle entries.
	unsigned long end = reinterpret_cast<unsigned long>(__entry_text_end);
	for (unsigned long a = entry & ~(PMD_SIZE - 1UL); a < end; a += PMD_SIZE) {
		u64 upud = reinterpret_cast<const u64*>(__va(user[pgd_index(a)] & PTE_PFN_MASK))[pud_index(a)];
		u64 upmd = reinterpret_cast<const u64*>(__va(upud & PTE_PFN_MASK))[pmd_index(a)];
		KEXPECT(upmd == *kernel_pmd_lookup(a));
	}
	// Nothing else of the image: its first data page is absent.
	u64 upud = reinterpret_cast<const u64*>(__va(user[511] & PTE_PFN_MASK))[pud_index(end + PMD_SIZE)];
	KEXPECT(entry_none(reinterpret_cast<const u64*>(__va(upud & PTE_PFN_MASK))[pmd_index(end + PMD_SIZE)]));
}

} // namespace tarvo

namespace tarvo {

// Memory freed from an area that asked for its permissions to be reset:
// the page's direct-mapping alias, made read-only through the vmalloc
// alias, is writable again once the page goes back.
KTEST(x86_mm_reset_perms)
{
	void* p = vmalloc_range_alloc(PAGE_SIZE, PAGE_SIZE, VMALLOC_START, VMALLOC_END + 1, GFP_KERNEL, __PAGE_KERNEL,
				      VM_RESET_PERMS, NUMA_NO_NODE, __builtin_return_address(0));
	KEXPECT(p != nullptr);
	if (!p)
		return;
	page* pg = vmalloc_to_page(p);
	unsigned long alias = reinterpret_cast<unsigned long>(page_address(pg));
	KEXPECT(set_memory_readonly(reinterpret_cast<unsigned long>(p), 1) == 0);
	int level;
	KEXPECT(!(*lookup_address(alias, &level) & _PAGE_RW));
	vfree(p);
	u64 e = *lookup_address(alias, &level);
	KEXPECT((e & (_PAGE_PRESENT | _PAGE_RW | _PAGE_NX)) == (_PAGE_PRESENT | _PAGE_RW | _PAGE_NX));
	*reinterpret_cast<volatile u32*>(alias) = 1;
}

} // namespace tarvo

namespace tarvo {

// Raw frame mappings of the edu device's registers: the first claims the
// range uncached-minus; a later write-combining request gets that mode,
// or is refused when it insists.
KTEST(x86_mm_frame_map)
{
	u64 bar = 0;
	KEXPECT(edu_bar0(&bar));
	if (!bar)
		return;
	pteval_t uc_minus = __PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT(frame_map_note_range(nullptr, &uc_minus, bar >> PAGE_SHIFT, 0, PAGE_SIZE) == 0);
	KEXPECT(memtype_listed(bar, bar + PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS));
	pteval_t wc = __PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_WC);
	KEXPECT(frame_map_claim(bar, PAGE_SIZE, &wc, true) == -EINVAL);
	KEXPECT(frame_map_claim(bar, PAGE_SIZE, &wc, false) == 0);
	KEXPECT((wc & _PAGE_CACHE_MASK) == 0x10);
	pteval_t one = __PAGE_KERNEL;
	frame_map_note_one(nullptr, &one, bar >> PAGE_SHIFT);
	KEXPECT((one & _PAGE_CACHE_MASK) == 0x10);
	frame_map_release(nullptr, bar >> PAGE_SHIFT, PAGE_SIZE, false);
	frame_map_release(nullptr, bar >> PAGE_SHIFT, PAGE_SIZE, false);
	KEXPECT(!memtype_listed(bar, bar + PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS));
	// RAM keeps the mode of its pages: write-back here.
	unsigned long ram = get_zeroed_page(GFP_KERNEL);
	pteval_t asked = __PAGE_KERNEL | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT(frame_map_claim(__pa(ram), PAGE_SIZE, &asked, false) == 0);
	KEXPECT((asked & _PAGE_CACHE_MASK) == 0);
	free_page(ram);
}

} // namespace tarvo
