// Page-table isolation seen from a process: what its user table maps, and
// that ring 3 really runs on that table and not on the kernel's.
#include <asm/apic.h>
#include <asm/cpu_setup.h>
#include <asm/hw_breakpoint.h>
#include <asm/nmi.h>
#include <asm/pgtable.h>
#include <asm/pti.h>
#include <asm/traps.h>
#include <asm/tlbflush.h>
#include <tarvo/cpumask.h>
#include <tarvo/gfp.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/notifier.h>
#include <tarvo/signal_abi.h>
#include <tarvo/vm_area.h>
#include <tarvo/page.h>
#include <tarvo/string.h>
#include <tarvo/timer.h>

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

// A long spin in ring 3 with a marker in %r15 that every NMI landing in it
// must leave in place; then the marker, and a done word, to the data page.
// Its CPU before and after the spin go to words 2 and 3 (getcpu).
#define PTI_SPIN_MAGIC "0x6e6d69a5a5c3c3b4"
#define PTI_GETCPU(word) \
	"	leaq pti_spin_start + 0x1000 + " #word " * 8(%rip), %rdi\n" \
	"	xorl %esi, %esi\n" \
	"	xorl %edx, %edx\n" \
	"	movl $309, %eax\n" \
	"	syscall\n"
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "pti_spin_start:\n"
    "	movabsq $" PTI_SPIN_MAGIC ", %r15\n"
    PTI_GETCPU(2)
    "	movl $400000000, %ecx\n"
    "1:	decl %ecx\n"
    "	jnz 1b\n"
    PTI_GETCPU(3)
    "	movq %r15, pti_spin_start + 0x1000(%rip)\n"
    "	movq $1, pti_spin_start + 0x1008(%rip)\n"
    "	movl $60, %eax\n"
    "	movl $42, %edi\n"
    "	syscall\n"
    "pti_spin_end:\n"
    ".popsection");
extern "C" const char pti_spin_start[], pti_spin_end[];

// 100 stores to one data word, watched by a write breakpoint, with a
// marker in %r15 the debug exceptions must leave in place.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "pti_watch_start:\n"
    "	movabsq $" PTI_SPIN_MAGIC ", %r15\n"
    "	movl $100, %ecx\n"
    "1:	movq %rcx, pti_watch_start + 0x1010(%rip)\n"
    "	decl %ecx\n"
    "	jnz 1b\n"
    "	movq %r15, pti_watch_start + 0x1000(%rip)\n"
    "	movl $60, %eax\n"
    "	movl $42, %edi\n"
    "	syscall\n"
    "pti_watch_end:\n"
    ".popsection");
extern "C" const char pti_watch_start[], pti_watch_end[];

namespace tarvo {

namespace {

constexpr unsigned long PTI_CODE = 0x0000300000000000UL;
constexpr unsigned long PTI_PROBE_VA = 0x0000380000000000UL;
constexpr unsigned long PROBE_MAGIC = 0x1517a7ed0c0ffee5UL;
constexpr unsigned long PTI_SPIN = 0x0000310000000000UL;
constexpr unsigned long SPIN_MAGIC = 0x6e6d69a5a5c3c3b4UL;
constexpr unsigned int NMI_VECTOR = 2;
constexpr unsigned long PTI_WATCH = 0x0000320000000000UL;
unsigned long debug_traps_in_user_mode;
void count_user_hit(user_breakpoint*, pt_regs* regs)
{
	if (user_mode(regs))
		__atomic_add_fetch(&debug_traps_in_user_mode, 1, __ATOMIC_RELAXED);
}

// The program's thread, with a write breakpoint on its data word. The
// breakpoint is the thread's own, so it stays in the slots while the
// thread runs, whichever CPU that is.
int watched_program_thread(void* arg)
{
	const auto* us = static_cast<const ktest_user::user_space*>(arg);
	task_struct* self = get_current();
	hw_bp_attr attr{ us->data_va + 16, 8, HW_BP_W, false };
	user_breakpoint* bp = register_user_hw_breakpoint(&attr, count_user_hit, self);
	if (!IS_ERR(bp)) {
		self->thread.hw_breakpoints[0] = bp;
		local_irq_disable();
		(void)hw_breakpoint_install(bp);
		local_irq_enable();
	}
	return ktest_user::user_program_thread(arg);
}

unsigned long nmis_in_user_mode;
int count_user_nmi(unsigned int, pt_regs* regs)
{
	if (user_mode(regs))
		__atomic_add_fetch(&nmis_in_user_mode, 1, __ATOMIC_RELAXED);
	return NMI_HANDLED;
}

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
		// The kernel-only entry leaves nothing in the user copy to clear.
		ktest_user::user_top_entry_clear(top_entry, pages[0]);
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

// NMIs from the other CPUs land while the program spins in ring 3: the
// entry loads the kernel's table, the way out the user table again, and
// the program's registers come through.
KTEST(pti_nmi_in_user_mode)
{
	ktest_user::user_space us;
	bool built = ktest_user::user_space_build(&us, PTI_SPIN, pti_spin_start, pti_spin_end);
	KEXPECT(built);
	static nmi_action action = { {}, count_user_nmi, 0, 0, "ktest-pti" };
	KEXPECT(__register_nmi_handler(NMI_LOCAL, &action) == 0);
	int pid = built ? ktest_user::user_program_start(&us, "ktest-pti-nmi") : -1;
	const volatile unsigned long* out = reinterpret_cast<const unsigned long*>(us.data);
	cpumask sent_from;
	cpumask_clear(&sent_from);
	for (unsigned int i = 0; pid > 0 && i < 20000 && !out[1]; i++) {
		cpumask_set_cpu(smp_processor_id(), &sent_from);
		apic_send_IPI_others(NMI_VECTOR);
		msleep(1);
	}
	int status = ktest_user::user_program_wait(pid);
	unregister_nmi_handler(NMI_LOCAL, "ktest-pti");
	KEXPECT(status == (42 << 8) && out[0] == SPIN_MAGIC);
	// Only a program that spun on a CPU the sender never ran on was sure
	// to be hit (with one CPU nothing can send while ring 3 runs).
	unsigned int cpu = static_cast<unsigned int>(out[2]);
	if (num_online_cpus() == 1) {
		printk("pti: NMIs in ring 3: one CPU\n");
	} else if (cpu != out[3] || cpumask_test_cpu(cpu, &sent_from)) {
		printk("pti: NMIs in ring 3: not beside the sender\n");
	} else {
		KEXPECT(__atomic_load_n(&nmis_in_user_mode, __ATOMIC_RELAXED) > 0);
		printk("pti: NMIs in ring 3: %s\n", nmis_in_user_mode ? "some" : "none");
	}
	ktest_user::user_space_free(&us);
}

// Debug exceptions (their own stack, either table possible) from ring 3:
// each of the program's 100 watched stores traps, and the program goes on
// on its own table with its registers.
KTEST(pti_debug_trap_in_user_mode)
{
	ktest_user::user_space us;
	bool built = ktest_user::user_space_build(&us, PTI_WATCH, pti_watch_start, pti_watch_end);
	KEXPECT(built);
	int pid = built ? kernel_thread_create(watched_program_thread, &us, "ktest-pti-db", SIGCHLD) : -1;
	int status = ktest_user::user_program_wait(pid);
	const unsigned long* out = reinterpret_cast<const unsigned long*>(us.data);
	KEXPECT(status == (42 << 8) && out[0] == SPIN_MAGIC && out[2] == 1);
	unsigned long traps = __atomic_load_n(&debug_traps_in_user_mode, __ATOMIC_RELAXED);
	KEXPECT(traps == 100);
	printk("pti: debug traps in ring 3: %lu\n", traps);
	ktest_user::user_space_free(&us);
}

} // namespace tarvo
