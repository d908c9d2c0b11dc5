// Page-table isolation seen from a process: what its user table maps, and
// that ring 3 really runs on that table and not on the kernel's.
#include <asm/cpu_setup.h>
#include <asm/pgtable.h>
#include <asm/pti.h>
#include <asm/tlbflush.h>
#include <tarvo/cpumask.h>
#include <tarvo/gfp.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/signal_abi.h>
#include <tarvo/vm_area.h>
#include <tarvo/page.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "user_space.h"

extern "C" char __entry_text_start[], __entry_text_end[];

// The program: reads the probe page's first word into its data page and
// exits 42. Under isolation, with the probe mapped only in the kernel's
// table, the read faults instead.
#define PTI_PROBE "0x0000380000000000"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "pti_prog_start:\n"
    "	movabsq $" PTI_PROBE ", %rax\n"
    "	movq (%rax), %rax\n"
    "	movq %rax, pti_prog_start + 0x1000(%rip)\n"
    "	movl $60, %eax\n"
    "	movl $42, %edi\n"
    "	syscall\n"
    "pti_prog_end:\n"
    ".popsection");
extern "C" const char pti_prog_start[], pti_prog_end[];

namespace tarvo {

namespace {

constexpr unsigned long PTI_CODE = 0x0000300000000000UL;
constexpr unsigned long PTI_PROBE_VA = 0x0000380000000000UL;
constexpr unsigned long PROBE_MAGIC = 0x1517a7ed0c0ffee5UL;

inline const u64* table_of(u64 e) { return static_cast<const u64*>(__va(e & PTE_PFN_MASK)); }
inline unsigned long addr_of(const void* p) { return reinterpret_cast<unsigned long>(p); }
inline u64* user_copy_of(u64* table)
{
	asm("" : "+r"(table)); // the pair's second page, past a declared array
	return pti_user_copy(table);
}

// The probe: one user-readable page holding the magic word, under its own
// top-level entry; either mirrored into the user table or written only into
// the kernel's.
struct probe {
	u64* top_entry;
	unsigned long pages[4]; // upper, middle, page table, data

	bool build(bool mirrored)
	{
		top_entry = &static_cast<u64*>(__va(__read_cr3() & PTE_PFN_MASK))[pgd_index(PTI_PROBE_VA)];
		if (*top_entry)
			return false;
		for (unsigned long& p : pages)
			if (!(p = get_zeroed_page(GFP_KERNEL)))
				return false;
		auto* pud = reinterpret_cast<u64*>(pages[0]);
		auto* pmd = reinterpret_cast<u64*>(pages[1]);
		auto* pte = reinterpret_cast<u64*>(pages[2]);
		*reinterpret_cast<unsigned long*>(pages[3]) = PROBE_MAGIC;
		pud[pud_index(PTI_PROBE_VA)] = __pa(pmd) | _PAGE_TABLE;
		pmd[pmd_index(PTI_PROBE_VA)] = __pa(pte) | _PAGE_TABLE;
		pte[pte_index(PTI_PROBE_VA)] = __pa(pages[3]) | _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED |
					       (__supported_pte_mask & _PAGE_NX);
		u64 value = __pa(pud) | _PAGE_TABLE;
		if (mirrored)
			toplevel_entry_set(top_entry, value);
		else
			__atomic_store_n(top_entry, value, __ATOMIC_RELEASE);
		return true;
	}

	void release()
	{
		if (top_entry && (*top_entry & PTE_PFN_MASK) == __pa(pages[0])) {
			toplevel_entry_set(top_entry, 0);
			if (pti_enabled())
				*user_copy_of(top_entry) = 0;
			tlb_drop_local();
		}
		for (unsigned long p : pages)
			if (p)
				free_page(p);
	}
};

// Runs the program against a probe; its wait status and what it read.
int run_against_probe(bool mirrored, unsigned long* seen)
{
	ktest_user::user_space us;
	probe pr{};
	int status = -1;
	if (ktest_user::user_space_build(&us, PTI_CODE, pti_prog_start, pti_prog_end) && pr.build(mirrored)) {
		status = ktest_user::user_program_wait(ktest_user::user_program_start(&us, "ktest-pti"));
		*seen = *reinterpret_cast<const unsigned long*>(us.data);
	}
	pr.release();
	ktest_user::user_space_free(&us);
	return status;
}

// Kernel addresses the user table may map: the entry areas, each CPU's
// first task-state page, and the 2 MiB units of the entry text.
bool allowed_in_user_table(unsigned long va, unsigned long size)
{
	if (va >= CPU_ENTRY_AREA_BASE && va < CPU_ENTRY_AREA_BASE + PGDIR_SIZE)
		return true;
	unsigned long text = addr_of(__entry_text_start) & ~(PMD_SIZE - 1);
	unsigned long text_end = (addr_of(__entry_text_end) + PMD_SIZE - 1) & ~(PMD_SIZE - 1);
	if (va >= text && va + size <= text_end)
		return true;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (size == PAGE_SIZE && va == (addr_of(&per_cpu(cpu_tss_rw, cpu)) & ~(PAGE_SIZE - 1)))
			return true;
	return false;
}

// Counts the leaves of the kernel half of a user table, and those it must
// not have.
struct leaf_count {
	unsigned long leaves, stray;
};

void count_leaves(const u64* table, int level, unsigned long base, leaf_count* c)
{
	static const unsigned int shifts[] = { PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT };
	for (unsigned int i = level ? 0 : PTRS_PER_TABLE / 2; i < PTRS_PER_TABLE; i++) {
		u64 e = table[i];
		if (!entry_present(e))
			continue;
		unsigned long va = base + (static_cast<unsigned long>(i) << shifts[level]);
		if (level == 0)
			va |= 0xffff000000000000UL;
		if (level == 3 || (level > 0 && entry_leaf(e))) {
			c->leaves++;
			if (!allowed_in_user_table(va, 1UL << shifts[level])) {
				c->stray++;
				printk("pti: user table maps %lx (level %d)\n", va, level);
			}
			continue;
		}
		count_leaves(table_of(e), level + 1, va, c);
	}
}

} // namespace

// A new address space's user table: the user half follows every store
// into the kernel's (which keeps user entries non-executable), and its
// kernel half maps nothing but the entry areas, the task-state pages and
// the entry text.
KTEST(pti_process_user_table)
{
	KEXPECT(pti_enabled());
	mm_struct* mm = mm_alloc_fresh();
	KEXPECT(mm);
	if (!mm)
		return;
	KEXPECT(!(__pa(mm->pgd) & (2 * PAGE_SIZE - 1)));
	u64* user = user_copy_of(mm->pgd);
	for (unsigned int i = 0; i < PTRS_PER_TABLE / 2; i++)
		KEXPECT(entry_none(user[i]) && entry_none(mm->pgd[i]));
	KEXPECT(user[508] == init_top_pgt[508] && entry_present(user[508]));

	unsigned long table = get_zeroed_page(GFP_KERNEL);
	KEXPECT(table);
	toplevel_entry_set(&mm->pgd[5], __pa(table) | _PAGE_TABLE);
	KEXPECT(user[5] == (__pa(table) | _PAGE_TABLE));
	KEXPECT(mm->pgd[5] == (__pa(table) | _PAGE_TABLE | (__supported_pte_mask & _PAGE_NX)));
	toplevel_entry_set(&mm->pgd[5], 0);
	KEXPECT(entry_none(user[5]) && entry_none(mm->pgd[5]));
	free_page(table);

	leaf_count c{};
	count_leaves(user, 0, 0, &c);
	printk("pti: user table of a new space: %lu kernel leaves, %lu outside the entry areas\n", c.leaves, c.stray);
	KEXPECT(c.leaves && !c.stray);
	mmput(mm);
}

// Ring 3 runs on the user table: a page that only the kernel's table maps
// faults there, the same page mirrored into the user table reads back.
// Without isolation both read.
KTEST(pti_ring3_runs_on_user_table)
{
	unsigned long seen = 0;
	int status = run_against_probe(true, &seen);
	KEXPECT(status == (42 << 8) && seen == PROBE_MAGIC);
	seen = 0;
	status = run_against_probe(false, &seen);
	if (pti_enabled()) {
		KEXPECT((status & 0x7f) == SIGSEGV && seen == 0);
	} else {
		KEXPECT(status == (42 << 8) && seen == PROBE_MAGIC);
	}
	printk("pti: kernel-only page from ring 3: status %#x\n", status);
}

} // namespace tarvo
