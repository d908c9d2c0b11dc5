// Exception-table fix-ups: find the entry of a faulting instruction and
// repair the register frame the way the entry's type says. (Sorting and
// searching tables is the core library's, <tarvo/extable.h>.)
#include <asm/extable.h>
#include <asm/traps.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>

namespace tarvo {

// --- Frame repairs ----------------------------------------------------------

static int ex_type(const exception_table_entry* e) { return e->data & 0xff; }
static unsigned int ex_reg(const exception_table_entry* e) { return (e->data >> EX_DATA_REG_SHIFT) & 0xf; }
static long ex_imm(const exception_table_entry* e) { return static_cast<s16>(e->data >> EX_DATA_IMM_SHIFT); }

// The saved register an entry names; a number naming none warns and
// writes to a dummy.
static unsigned long* pt_regs_slot(pt_regs* regs, unsigned int reg)
{
	static unsigned long dummy;
	unsigned long* slot = pt_regs_register(regs, reg);
	if (WARN_ON(!slot))
		return &dummy;
	return slot;
}

static int ex_default(const exception_table_entry* e, pt_regs* regs)
{
	if (e->data & EX_DATA_FLAG_CLEAR_AX)
		regs->ax = 0;
	if (e->data & EX_DATA_FLAG_CLEAR_DX)
		regs->dx = 0;
	regs->ip = ex_fixup_addr(e);
	return 1;
}

static int ex_fault(const exception_table_entry* e, pt_regs* regs, unsigned long trap_nr)
{
	regs->ax = trap_nr;
	return ex_default(e, regs);
}

static bool valid_user_pointer(unsigned long addr) { return addr < TASK_SIZE_MAX; }

static int ex_uaccess(const exception_table_entry* e, pt_regs* regs, unsigned long trap_nr,
		      unsigned long fault_addr)
{
	WARN_ONCE(trap_nr == X86_TRAP_GP && !valid_user_pointer(fault_addr) &&
			  !valid_user_pointer(fault_addr - 4096),
		  "General protection fault in user access. Non-canonical address?");
	return ex_default(e, regs);
}

static int ex_msr(const exception_table_entry* e, pt_regs* regs, bool wrmsr, bool safe)
{
	static bool warned_write, warned_read;
	if (safe) {
		*pt_regs_slot(regs, ex_reg(e)) = static_cast<unsigned long>(-EIO);
	} else if (wrmsr && !warned_write) {
		warned_write = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			static_cast<unsigned int>(regs->cx), static_cast<unsigned int>(regs->dx),
			static_cast<unsigned int>(regs->ax), regs->ip, reinterpret_cast<void*>(regs->ip));
		show_regs(regs);
	} else if (!wrmsr && !warned_read) {
		warned_read = true;
		pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			static_cast<unsigned int>(regs->cx), regs->ip, reinterpret_cast<void*>(regs->ip));
		show_regs(regs);
	}
	if (!wrmsr) {
		// A read that faulted returns 0.
		regs->ax = 0;
		regs->dx = 0;
	}
	return ex_default(e, regs);
}

static int ex_clear_fs(const exception_table_entry* e, pt_regs* regs)
{
	load_fs_null_selector();
	return ex_default(e, regs);
}

static int ex_imm_reg(const exception_table_entry* e, pt_regs* regs)
{
	*pt_regs_slot(regs, ex_reg(e)) = static_cast<unsigned long>(ex_imm(e));
	return ex_default(e, regs);
}

static int ex_ucopy_len(const exception_table_entry* e, pt_regs* regs, unsigned long trap_nr,
			unsigned long fault_addr)
{
	regs->cx = static_cast<unsigned long>(ex_imm(e)) * regs->cx + *pt_regs_slot(regs, ex_reg(e));
	return ex_uaccess(e, regs, trap_nr, fault_addr);
}

// A word load that ran off the end of a string into an unmapped page: give
// the bytes that exist, zero-extended.
static int ex_zeropad(const exception_table_entry* e, pt_regs* regs, unsigned long fault_addr)
{
	unsigned long ip = ex_insn_addr(e);
	unsigned long len = ex_fixup_addr(e) - ip;
	mov_load_operand op;
	if (len > 15 || !decode_mov_load(reinterpret_cast<const u8*>(ip), static_cast<unsigned int>(len), regs, &op))
		return 0;
	unsigned long aligned = op.address & ~7UL;
	if (aligned + 8 != fault_addr)
		return 0;
	unsigned long word = *reinterpret_cast<const unsigned long*>(aligned);
	*pt_regs_slot(regs, op.reg) = word >> (8 * (op.address & 7));
	return ex_default(e, regs);
}

static int ex_fpu_restore(const exception_table_entry* e, pt_regs* regs)
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("Bad FPU state detected at %pB, reinitializing FPU registers.\n", reinterpret_cast<void*>(regs->ip));
	}
	fpu_reset_after_bad_restore();
	return ex_default(e, regs);
}

[[noreturn]] static void ex_mce_violation()
{
	pr_emerg("MCA architectural violation!\n");
	halt_forever();
}

int extable_apply_entry(const exception_table_entry* e, pt_regs* regs, unsigned long trap_nr,
			unsigned long error_code, unsigned long fault_addr)
{
	switch (ex_type(e)) {
	case EX_TYPE_DEFAULT:
	case EX_TYPE_DEFAULT_MCE_SAFE:
		return ex_default(e, regs);
	case EX_TYPE_FAULT:
	case EX_TYPE_FAULT_MCE_SAFE:
		return ex_fault(e, regs, trap_nr);
	case EX_TYPE_UACCESS:
		return ex_uaccess(e, regs, trap_nr, fault_addr);
	case EX_TYPE_CLEAR_FS:
		return ex_clear_fs(e, regs);
	case EX_TYPE_WRMSR:
		return ex_msr(e, regs, true, false);
	case EX_TYPE_RDMSR:
		return ex_msr(e, regs, false, false);
	case EX_TYPE_WRMSR_SAFE:
		return ex_msr(e, regs, true, true);
	case EX_TYPE_RDMSR_SAFE:
		return ex_msr(e, regs, false, true);
	case EX_TYPE_WRMSR_IN_MCE:
	case EX_TYPE_RDMSR_IN_MCE:
		ex_mce_violation();
	case EX_TYPE_POP_ZERO:
		regs->sp += sizeof(long);
		return ex_imm_reg(e, regs);
	case EX_TYPE_IMM_REG:
		return ex_imm_reg(e, regs);
	case EX_TYPE_FAULT_SGX:
		regs->ax = trap_nr | 0x40000000UL;
		return ex_default(e, regs);
	case EX_TYPE_UCOPY_LEN:
		return ex_ucopy_len(e, regs, trap_nr, fault_addr);
	case EX_TYPE_ZEROPAD:
		return ex_zeropad(e, regs, fault_addr);
	case EX_TYPE_FPU_RESTORE:
		return ex_fpu_restore(e, regs);
	case EX_TYPE_BPF:
		// The repair belongs to the BPF compiler, which this kernel does
		// not have: the fault stays fatal.
		return 0;
	}
	BUG();
}

int extable_apply_fixup(pt_regs* regs, unsigned long trap_nr, unsigned long error_code, unsigned long fault_addr)
{
	const exception_table_entry* e = search_exception_tables(regs->ip);
	if (!e)
		return 0;
	return extable_apply_entry(e, regs, trap_nr, error_code, fault_addr);
}

int extable_kind_of(unsigned long ip)
{
	const exception_table_entry* e = search_exception_tables(ip);
	return e ? ex_type(e) : EX_TYPE_NONE;
}

} // namespace tarvo
