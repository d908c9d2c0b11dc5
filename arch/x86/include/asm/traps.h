// Exception numbers, the C handlers the entry stubs call, and the helpers
// that the handlers share.
#pragma once

#include <asm/ptrace.h>
#include <tarvo/types.h>

namespace tarvo {

enum x86_trap : unsigned int {
	X86_TRAP_DE = 0,   // divide error
	X86_TRAP_DB = 1,   // debug
	X86_TRAP_NMI = 2,
	X86_TRAP_BP = 3,   // breakpoint
	X86_TRAP_OF = 4,   // overflow
	X86_TRAP_BR = 5,   // bound range
	X86_TRAP_UD = 6,   // invalid opcode
	X86_TRAP_NM = 7,   // device not available
	X86_TRAP_DF = 8,   // double fault
	X86_TRAP_OLD_MF = 9,
	X86_TRAP_TS = 10,  // invalid TSS
	X86_TRAP_NP = 11,  // segment not present
	X86_TRAP_SS = 12,  // stack segment
	X86_TRAP_GP = 13,  // general protection
	X86_TRAP_PF = 14,  // page fault
	X86_TRAP_SPURIOUS = 15,
	X86_TRAP_MF = 16,  // x87 error
	X86_TRAP_AC = 17,  // alignment check
	X86_TRAP_MC = 18,  // machine check
	X86_TRAP_XF = 19,  // SIMD error
	X86_TRAP_VE = 20,  // virtualization exception
};

// Die-notifier events the trap handlers raise; a notifier answering
// NOTIFY_STOP ends the handling.
enum die_event : unsigned long {
	DIE_OOPS = 1,
	DIE_INT3 = 2,
	DIE_DEBUG = 3,
	DIE_TRAP = 8,
	DIE_GPF = 9,
};

// The user address limit: everything at or above it is kernel space.
constexpr unsigned long TASK_SIZE_MAX = 0x7ffffffff000UL;

// What bug_decode found at an instruction address.
enum bug_insn : unsigned int {
	BUG_INSN_NONE = 0xffff,
	BUG_INSN_UD2 = 0xfffe,
	BUG_INSN_UD1 = 0xfffd,
	BUG_INSN_UD1_SANITIZER = 0xfffc,
};

// Decodes up to 15 readable bytes at `insn`; *len gets the instruction length.
bug_insn bug_decode_bytes(const u8* insn, unsigned int* len);
bug_insn bug_decode(unsigned long ip, unsigned int* len);
// True when addr is a kernel address that holds UD2 (the bug-table test).
bool is_valid_bugaddr(unsigned long addr);
bool bug_trap_handle(pt_regs* regs);

// Switched on by CPU identification when supervisor-mode access prevention
// is in force; the entry stubs and the user-access helpers test it.
extern "C" u8 smap_in_force;

// The per-thread fault record (there is one thread until tasks exist).
struct thread_fault_record {
	unsigned long trap_nr;
	unsigned long error_code;
	unsigned long cr2;
};
extern thread_fault_record boot_thread_fault;

extern "C" {
void exc_divide_error(pt_regs* regs);
void exc_debug(pt_regs* regs);
void exc_debug_user(pt_regs* regs);
void exc_nmi(pt_regs* regs);
void exc_int3(pt_regs* regs);
void exc_overflow(pt_regs* regs);
void exc_bounds(pt_regs* regs);
void exc_invalid_op(pt_regs* regs);
void exc_device_not_available(pt_regs* regs);
void exc_double_fault(pt_regs* regs, unsigned long error_code);
void exc_coproc_segment_overrun(pt_regs* regs);
void exc_invalid_tss(pt_regs* regs, unsigned long error_code);
void exc_segment_not_present(pt_regs* regs, unsigned long error_code);
void exc_stack_segment(pt_regs* regs, unsigned long error_code);
void exc_general_protection(pt_regs* regs, unsigned long error_code);
void page_fault_entry(pt_regs* regs, unsigned long error_code);
void exc_spurious_interrupt_bug(pt_regs* regs);
void exc_coprocessor_error(pt_regs* regs);
void exc_alignment_check(pt_regs* regs, unsigned long error_code);
void exc_machine_check(pt_regs* regs);
void exc_simd_coprocessor_error(pt_regs* regs);
void exc_virtualization_exception(pt_regs* regs);
void exc_unexpected(pt_regs* regs, unsigned long vector);
void nmi_exception(pt_regs* regs);
// The entry code's rebuild of a frame whose IRET to user mode faulted.
pt_regs* bad_iret_fixup(const pt_regs* bad);

// The entry stubs.
void asm_exc_divide_error();
void asm_exc_debug();
void asm_exc_nmi();
void asm_exc_int3();
void asm_exc_overflow();
void asm_exc_bounds();
void asm_exc_invalid_op();
void asm_exc_device_not_available();
void asm_exc_double_fault();
void asm_exc_coproc_segment_overrun();
void asm_exc_invalid_tss();
void asm_exc_segment_not_present();
void asm_exc_stack_segment();
void asm_exc_general_protection();
void asm_exc_page_fault();
void asm_exc_spurious_interrupt_bug();
void asm_exc_coprocessor_error();
void asm_exc_alignment_check();
void asm_exc_machine_check();
void asm_exc_simd_coprocessor_error();
void asm_exc_virtualization_exception();
extern const char unexpected_exception_stubs[];
}
constexpr unsigned int UNEXPECTED_STUB_SIZE = 128;
constexpr unsigned int FIRST_UNEXPECTED_VECTOR = 21;

// The traps step of start-up: exception stacks, the boot CPU's descriptor
// tables and task-state segment, and the default exception gates.
void exception_gates_init();

// Interrupt descriptor table filling, in start-up order.
void idt_init_early_traps();
void idt_init_early_page_fault();
void idt_init_traps();
void idt_load_current();
void idt_load_empty();

} // namespace tarvo
