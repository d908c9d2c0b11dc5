// Exception-table entries: for each kernel instruction that may fault on
// purpose (user access, MSR access...), where to continue and how to repair
// the register frame. Offsets are relative to the field's own address, so
// the table needs no relocation.
#pragma once

#define EX_TYPE_NONE 0
#define EX_TYPE_DEFAULT 1
#define EX_TYPE_FAULT 2
#define EX_TYPE_UACCESS 3
#define EX_TYPE_CLEAR_FS 5
#define EX_TYPE_FPU_RESTORE 6
#define EX_TYPE_BPF 7
#define EX_TYPE_WRMSR 8
#define EX_TYPE_RDMSR 9
#define EX_TYPE_WRMSR_SAFE 10
#define EX_TYPE_RDMSR_SAFE 11
#define EX_TYPE_WRMSR_IN_MCE 12
#define EX_TYPE_RDMSR_IN_MCE 13
#define EX_TYPE_DEFAULT_MCE_SAFE 14
#define EX_TYPE_FAULT_MCE_SAFE 15
#define EX_TYPE_POP_ZERO 16
#define EX_TYPE_IMM_REG 17
#define EX_TYPE_FAULT_SGX 18
#define EX_TYPE_UCOPY_LEN 19
#define EX_TYPE_ZEROPAD 20

#define EX_DATA_REG_SHIFT 8
#define EX_DATA_FLAG_CLEAR_AX (1 << 12)
#define EX_DATA_FLAG_CLEAR_DX (1 << 13)
#define EX_DATA_IMM_SHIFT 16

// Register numbers as the instruction encoding has them.
#define EX_REG_AX 0
#define EX_REG_CX 1
#define EX_REG_DX 2
#define EX_REG_SI 6

#define EX_DATA(type, reg, flags, imm) \
	((type) | ((reg) << EX_DATA_REG_SHIFT) | (flags) | (((imm) & 0xffff) << EX_DATA_IMM_SHIFT))

#ifdef __ASSEMBLY__
#define _ASM_EXTABLE_TYPE(from, to, data) \
	.pushsection __ex_table, "a";     \
	.balign 4;                        \
	.long (from) - .;                 \
	.long (to) - .;                   \
	.long (data);                     \
	.popsection
#else
#define __EX_STR(x) #x
#define EX_STR(x) __EX_STR(x)
// For inline assembly: `from` and `to` are labels such as 1b and 2b.
#define _ASM_EXTABLE_TYPE(from, to, data)              \
	" .pushsection __ex_table, \"a\"\n"            \
	" .balign 4\n"                                 \
	" .long (" #from ") - .\n"                     \
	" .long (" #to ") - .\n"                       \
	" .long " EX_STR(data) "\n"                    \
	" .popsection\n"

#include <asm/ptrace.h>
#include <asm/special_insns.h>
#include <tarvo/types.h>

namespace tarvo {

struct exception_table_entry {
	s32 insn;
	s32 fixup;
	s32 data;
};
static_assert(sizeof(exception_table_entry) == 12);

inline unsigned long ex_insn_addr(const exception_table_entry* e)
{
	return reinterpret_cast<unsigned long>(&e->insn) + static_cast<long>(e->insn);
}

inline unsigned long ex_fixup_addr(const exception_table_entry* e)
{
	return reinterpret_cast<unsigned long>(&e->fixup) + static_cast<long>(e->fixup);
}

// A table of entries: the kernel's own, or one built by a test.
struct extable_range {
	exception_table_entry* start;
	exception_table_entry* stop;
};

// The entry of an instruction in the kernel's table, or null.
const exception_table_entry* search_exception_tables(unsigned long addr);
void sort_main_extable();

// 1 when an entry repaired the frame (it continues at the fix-up), else 0.
int extable_apply_fixup(pt_regs* regs, unsigned long trap_nr, unsigned long error_code,
			unsigned long fault_addr);
int extable_apply_entry(const exception_table_entry* e, pt_regs* regs, unsigned long trap_nr,
			unsigned long error_code, unsigned long fault_addr);
// The entry's type, or 0 when the address has none.
int extable_kind_of(unsigned long ip);

// The memory operand of a 64-bit register load `mov m64, r64` (opcode 0x8b
// with REX.W): its effective address under `regs` and the destination.
struct mov_load_operand {
	unsigned long address;
	unsigned int reg;
};
bool decode_mov_load(const u8* insn, unsigned int len, const pt_regs* regs, mov_load_operand* op);

// Loads the null selector into FS (after the user data selector on
// processors whose null load keeps the old base).
void load_fs_null_selector();
// Puts this CPU's FPU registers in their initial state (after a restore
// of a bad saved state faulted).
void fpu_reset_after_bad_restore();
void show_regs(pt_regs* regs);

} // namespace tarvo
#endif
