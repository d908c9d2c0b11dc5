// The kernel image's own exception table, and the fix-up path of exceptions
// taken before the regular handlers exist.
#include <asm/cpufeature.h>
#include <asm/dumpstack.h>
#include <asm/extable.h>
#include <asm/segment.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <tarvo/extable.h>
#include <tarvo/printk.h>

extern "C" tarvo::exception_table_entry __start___ex_table[], __stop___ex_table[];

namespace tarvo {

static bool main_extable_sorted;

// The table is sorted in place once, before anything searches it with a
// binary search; until then the search is linear.
void sort_main_extable()
{
	pr_notice("Sorting __ex_table...\n");
	exception_table_sort(__start___ex_table, __stop___ex_table);
	main_extable_sorted = true;
}

const exception_table_entry* search_exception_tables(unsigned long addr)
{
	size_t count = static_cast<size_t>(__stop___ex_table - __start___ex_table);
	if (main_extable_sorted)
		return exception_table_search(__start___ex_table, count, addr);
	for (const exception_table_entry* e = __start___ex_table; e < __stop___ex_table; e++)
		if (ex_insn_addr(e) == addr)
			return e;
	return nullptr;
}

void load_fs_null_selector()
{
	if (boot_cpu_has_bug(X86_BUG_NULL_SEG))
		asm volatile("movl %0, %%fs" : : "r"(static_cast<unsigned int>(__USER_DS)));
	asm volatile("movl %0, %%fs" : : "r"(0u));
}

void fpu_reset_after_bad_restore()
{
	constexpr unsigned long X86_CR4_OSFXSR = 1UL << 9, X86_CR4_OSXSAVE = 1UL << 18;
	unsigned long cr4 = __read_cr4();
	if (cr4 & X86_CR4_OSXSAVE) {
		// A zero header asks for the initial state of every component.
		alignas(64) static const u8 init_area[576] = {};
		asm volatile("xrstor64 %0" : : "m"(init_area), "a"(~0U), "d"(~0U) : "memory");
		return;
	}
	asm volatile("fninit" : : : "memory");
	if (cr4 & X86_CR4_OSFXSR) {
		u32 mxcsr = 0x1f80;
		asm volatile("ldmxcsr %0" : : "m"(mxcsr));
	}
}

// Exceptions before the regular handlers: fix-ups and warnings work, the
// rest is fatal. Nested early exceptions beyond two halt at once.
void early_exception_fixup(pt_regs* regs, unsigned long trap_nr)
{
	if (trap_nr == X86_TRAP_NMI)
		return;
	if (early_exception_depth > 2)
		halt_forever();

	if (regs->cs == __KERNEL_CS) {
		if (extable_apply_fixup(regs, trap_nr, regs->orig_ax, 0))
			return;
		if (trap_nr == X86_TRAP_UD && bug_trap_handle(regs))
			return;
	}

	pr_emerg("PANIC: early exception 0x%02lx IP %lx:%lx error %lx cr2 0x%lx\n", trap_nr, regs->cs,
			   regs->ip, regs->orig_ax, read_cr2());
	show_regs(regs);
	halt_forever();
}

} // namespace tarvo
