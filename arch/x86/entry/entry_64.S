/*
 * Exception entry stubs. Each stub completes a struct pt_regs on the stack
 * (the error code, or -1, in orig_ax), marks the frame for the unwinder by
 * putting its address with bit 0 set in %rbp, calls the C handler with the
 * frame (and the error code as second argument where the processor pushes
 * one) and returns through IRET.
 *
 * Ordinary stubs from kernel mode run on the interrupted stack; from user
 * mode the processor lands on the CPU's small entry stack, and the stub
 * loads the kernel's top-level table and moves the frame to the top of the
 * thread's own stack before calling C (the handler may sleep, and the exit
 * work may switch tasks). Until the table is switched nothing but the entry
 * stack is touched: under page-table isolation the user table maps no
 * kernel data. Paranoid stubs (double fault, debug, machine check, NMI) may
 * arrive with any GS base and either table, so they look at the GS base
 * and the table register themselves instead of trusting the saved code
 * selector, and put both back on the way out. The NMI stub
 * keeps its own copies of the hardware frame so that an NMI arriving while
 * an earlier one still runs on the NMI stack becomes one repeat of it.
 */
#include <asm/entry_cr3.h>
#include <asm/msr.h>
#include <asm/page_types.h>
#include <asm/entry_regs.h>
#include <asm/segment.h>

#define PT_R15		0
#define PT_RBP		32
#define PT_ORIG_RAX	120
#define PT_RIP		128
#define PT_CS		136
#define PT_EFLAGS	144
#define PT_RSP		152
#define PT_REGS_SIZE	168
#define TOP_OF_STACK	_ZN5tarvo20current_top_of_stackE

#define X86_EFLAGS_DF	0x400
#define EXCEPTION_STACK_SIZE 8192
#define FIRST_EXTERNAL_VECTOR 0x20
#define FIRST_SYSTEM_VECTOR 0xeb

/* The whole register save, %rdi first. */
.macro PUSH_REGS
	pushq	%rdi
	PUSH_REGS_AFTER_DI
.endm

/* Nothing the interrupted context left in a register reaches C code. */
.macro CLEAR_REGS
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%eax, %eax
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
.endm

/* From user mode: load the kernel's table and GS base, close user access,
 * move the frame to the top of the thread stack and continue there. */
.macro ENTER_FROM_USER
	call	enter_from_user
.endm

/* User-page access is closed on every entry. CLAC exists only where the
 * processor has supervisor-mode access prevention, which the boot code
 * records in smap_in_force. */
.macro ENTRY_CLAC
	testb	$1, smap_in_force(%rip)
	jz	.Lno_clac_\@
	clac
.Lno_clac_\@:
	cld
.endm

/*
 * An ordinary exception: runs on the interrupted stack (the processor
 * switches to the task's stack for user mode). Argument 2 is the error
 * code for vectors that have one.
 */
/* The part of an ordinary stub after the error-code slot is filled: save,
 * switch GS for user mode, clear, mark the frame, call. %rsi (argument 2)
 * is set up by `args`. */
.macro IDTENTRY_BODY cfunc, args
	PUSH_REGS
	testb	$3, PT_CS(%rsp)
	jz	.Lkernel_\@
	ENTER_FROM_USER
	jmp	.Lsaved_\@
.Lkernel_\@:
	call	enter_from_kernel
.Lsaved_\@:
	CLEAR_REGS
	movq	%rsp, %rdi
	\args
	leaq	1(%rsp), %rbp
	call	\cfunc
	jmp	exception_return
.endm

.macro ERROR_CODE_ARG
	movq	PT_ORIG_RAX(%rsp), %rsi
	movq	$-1, PT_ORIG_RAX(%rsp)
.endm

.macro NO_ARG
.endm

/*
 * An ordinary exception: runs on the interrupted stack (the processor
 * switches to the task's stack for user mode). Argument 2 is the error
 * code for vectors that have one.
 */
.macro idtentry sym, cfunc, has_error_code
	.globl \sym
	.balign 16
\sym:
	.if \has_error_code == 0
	pushq	$-1
	IDTENTRY_BODY \cfunc, NO_ARG
	.else
	IDTENTRY_BODY \cfunc, ERROR_CODE_ARG
	.endif
.endm

/* An exception without a handler of its own: the C side gets the vector.
 * The stubs are UNEXPECTED_STUB_SIZE bytes apart. */
#define UNEXPECTED_STUB_SIZE 128
.macro VECTOR_ARG vector
	movl	$\vector, %esi
.endm

.macro idtentry_unexpected vector
.Lstub_start_\@:
	.if ((EXCEPTION_ERRCODE_MASK >> \vector) & 1) == 0
	pushq	$-1
	.endif
	IDTENTRY_BODY exc_unexpected, "VECTOR_ARG \vector"
	.org	.Lstub_start_\@ + UNEXPECTED_STUB_SIZE, 0xcc
.endm

/*
 * Save for exceptions that may arrive in any state: the kernel table is
 * loaded when it was not (%r14 keeps the table register); GS is swapped
 * only when the GS base is not a kernel address; %ebx remembers whether it
 * was.
 */
.macro PARANOID_SAVE
	PUSH_REGS
	CLEAR_REGS
	PARANOID_SWITCH_TO_KERNEL_CR3
	ENTRY_CLAC
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	movl	$1, %ebx
	testl	%edx, %edx
	js	.Lgs_kernel_\@
	swapgs
	xorl	%ebx, %ebx
.Lgs_kernel_\@:
.endm

.macro PARANOID_RESTORE
	PARANOID_RESTORE_CR3
	testl	%ebx, %ebx
	jnz	.Lgs_kept_\@
	swapgs
.Lgs_kept_\@:
	POP_REGS
.endm

.macro idtentry_paranoid sym, cfunc, has_error_code
	.globl \sym
	.balign 16
\sym:
	.if \has_error_code == 0
	pushq	$-1
	.endif
	PARANOID_SAVE
	movq	%rsp, %rdi
	.if \has_error_code
	ERROR_CODE_ARG
	.endif
	leaq	1(%rsp), %rbp
	call	\cfunc
	PARANOID_RESTORE
	addq	$8, %rsp
	iretq
.endm

	.section .entry.text, "ax"

idtentry asm_exc_divide_error		exc_divide_error		0
/* The breakpoint from kernel mode: the frame moves six words down, so that
 * the handler can emulate a CALL by storing a return address below the
 * interrupted stack pointer without overwriting the frame. */
	.globl asm_exc_int3
	.balign 16
asm_exc_int3:
	pushq	$-1
	testb	$3, 16(%rsp)
	jnz	.Lint3_frame_ready
	subq	$48, %rsp
	.irp w, 0, 1, 2, 3, 4, 5
	pushq	48 + \w * 8(%rsp)
	popq	\w * 8(%rsp)
	.endr
.Lint3_frame_ready:
	IDTENTRY_BODY exc_int3, NO_ARG
idtentry asm_exc_overflow		exc_overflow			0
idtentry asm_exc_bounds			exc_bounds			0
idtentry asm_exc_invalid_op		exc_invalid_op			0
idtentry asm_exc_device_not_available	exc_device_not_available	0
idtentry asm_exc_coproc_segment_overrun	exc_coproc_segment_overrun	0
idtentry asm_exc_invalid_tss		exc_invalid_tss			1
idtentry asm_exc_segment_not_present	exc_segment_not_present		1
idtentry asm_exc_stack_segment		exc_stack_segment		1
idtentry asm_exc_general_protection	exc_general_protection		1
idtentry asm_exc_page_fault		page_fault_entry			1
idtentry asm_exc_spurious_interrupt_bug	exc_spurious_interrupt_bug	0
idtentry asm_exc_coprocessor_error	exc_coprocessor_error		0
idtentry asm_exc_alignment_check	exc_alignment_check		1
idtentry asm_exc_simd_coprocessor_error	exc_simd_coprocessor_error	0
idtentry asm_exc_virtualization_exception exc_virtualization_exception	0

/*
 * Debug: from kernel mode on its own stack (it may hit anywhere); from user
 * mode like an ordinary exception, on the thread's stack, so that the trap
 * it sends is delivered on the way back.
 */
	.globl asm_exc_debug
	.balign 16
asm_exc_debug:
	testb	$3, 8(%rsp)		/* the hardware frame's CS */
	jnz	asm_exc_debug_user
	jmp	asm_exc_debug_kernel
idtentry_paranoid asm_exc_debug_kernel	exc_debug			0
idtentry asm_exc_debug_user		exc_debug_user			0
idtentry_paranoid asm_exc_double_fault	exc_double_fault		1
idtentry_paranoid asm_exc_machine_check	exc_machine_check		0

/* Vectors 21-31: reported as unexpected if the processor ever raises one. */
	.balign 16
	.globl unexpected_exception_stubs
unexpected_exception_stubs:
	vector = 21
	.rept NUM_EXCEPTION_VECTORS - 21
	idtentry_unexpected vector
	vector = vector + 1
	.endr

/*
 * Entered from user mode with the frame above the return address on the
 * entry stack: switches to the kernel's table (nothing else may be touched
 * before), takes the kernel GS base, closes user access, copies the frame
 * to the top of the current thread's stack and returns with %rsp pointing
 * at the copy. Clobbers %rax, %rcx, %rsi and %rdi, which the frame holds.
 */
	.balign 16
enter_from_user:
	SWITCH_TO_KERNEL_CR3 %rax
	swapgs
	ENTRY_CLAC
frame_to_thread_stack:
	popq	%rax
	movq	%rsp, %rsi
	movq	%gs:TOP_OF_STACK, %rdi
	subq	$PT_REGS_SIZE, %rdi
	movl	$PT_REGS_SIZE / 8, %ecx
	rep movsq
	leaq	-PT_REGS_SIZE(%rdi), %rsp
	pushq	%rax
	ret

/*
 * Entered from kernel mode with the frame above the return address: closes
 * user access. A fault of the IRET that returns to user mode (a selector
 * or an address the processor refuses there) arrives with the user's GS
 * base and table, on the entry stack: it becomes the fault of user mode at
 * the IRET's destination, moved to the thread stack like any user entry,
 * so that its handler signals the task. Some processors report that IRET's
 * address truncated to 32 bits. Clobbers %rax, %rcx, %rdi and %r12, which
 * the frame holds.
 */
	.balign 16
enter_from_kernel:
	leaq	return_to_user_iretq(%rip), %rax
	cmpq	%rax, 8+PT_RIP(%rsp)
	je	.Lbad_iret
	movl	%eax, %ecx
	cmpq	%rcx, 8+PT_RIP(%rsp)
	je	.Lbad_iret_truncated
	ENTRY_CLAC
	ret
.Lbad_iret_truncated:
	movq	%rax, 8+PT_RIP(%rsp)
.Lbad_iret:
	SWITCH_TO_KERNEL_CR3 %rax
	swapgs
	ENTRY_CLAC
	popq	%r12
	movq	%rsp, %rdi
	call	bad_iret_fixup
	movq	%rax, %rsp
	pushq	%r12
	jmp	frame_to_thread_stack

	.globl exception_return
exception_return:
	testb	$3, PT_CS(%rsp)
	jnz	.Lreturn_to_user
	POP_REGS
	addq	$8, %rsp
	iretq
.Lreturn_to_user:
	movq	%rsp, %rdi
	call	irqentry_exit_to_user
	jmp	return_to_user_iret

/*
 * NMI, on its own stack (IST 2). Layout below the hardware frame, from the
 * top down: saved %rdx, the "executing" word, iret_frame (the frame the
 * final IRET uses), outermost_frame (the frame the handler sees and repeats
 * start from), then orig_ax and the registers.
 *
 * A user-mode NMI takes the same path: it cannot nest inside an NMI, and the
 * paranoid GS handling sees the user GS base.
 */
	.globl asm_exc_nmi
	.balign 16
asm_exc_nmi:
	pushq	%rdx

	/* Interrupted inside the repeat section: that NMI repeats anyway. */
	movq	$repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	1f
	movq	$end_repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	nested_nmi_out
1:
	/* An NMI is executing on this stack. */
	cmpl	$1, -8(%rsp)
	je	nested_nmi

	/* Interrupted on the NMI stack with DF set: an NMI between clearing
	 * "executing" and its final IRET. */
	leaq	6*8(%rsp), %rdx
	cmpq	%rdx, 4*8(%rsp)
	ja	first_nmi
	subq	$EXCEPTION_STACK_SIZE, %rdx
	cmpq	%rdx, 4*8(%rsp)
	jb	first_nmi
	testl	$X86_EFLAGS_DF, 3*8(%rsp)
	jz	first_nmi

nested_nmi:
	/* Point the running NMI's final IRET at the repeat point. */
	subq	$8, %rsp
	leaq	-10*8(%rsp), %rdx
	pushq	$__KERNEL_DS
	pushq	%rdx
	pushfq
	pushq	$__KERNEL_CS
	pushq	$repeat_nmi
	addq	$6*8, %rsp
nested_nmi_out:
	popq	%rdx
	iretq

first_nmi:
	movq	(%rsp), %rdx
	pushq	$0			/* executing */
	subq	$5*8, %rsp		/* iret_frame */
	.rept 5				/* hardware frame -> outermost_frame */
	pushq	11*8(%rsp)
	.endr

	.globl repeat_nmi
repeat_nmi:
	movq	$1, 10*8(%rsp)		/* executing */
	addq	$10*8, %rsp		/* outermost_frame -> iret_frame */
	.rept 5
	pushq	-6*8(%rsp)
	.endr
	subq	$5*8, %rsp
	.globl end_repeat_nmi
end_repeat_nmi:
	pushq	$-1			/* orig_ax */
	PARANOID_SAVE
	movq	%rsp, %rdi
	leaq	1(%rsp), %rbp
	call	nmi_exception
	PARANOID_RESTORE
	addq	$6*8, %rsp		/* orig_ax and outermost_frame */
	/* DF set first: an NMI arriving now is recognised as nested. */
	std
	movq	$0, 5*8(%rsp)
	iretq

/*
 * Device interrupts: one 8-byte stub per vector 0x20-0xea, in vector order,
 * each pushing its vector (as a sign-extended byte, in the error-code slot)
 * and jumping to the common code, which passes it to the C handler. The
 * system vectors without a handler of their own get the same kind of stub
 * leading to the spurious-vector handler.
 */
.macro VECTOR_FROM_ORIG_AX
	movq	PT_ORIG_RAX(%rsp), %rsi
	movq	$-1, PT_ORIG_RAX(%rsp)
.endm

	.balign 8
	.globl irq_entries_start
irq_entries_start:
	vector = FIRST_EXTERNAL_VECTOR
	.rept FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR
	.balign 8
	pushq	$((vector ^ 0x80) - 0x80)
	jmp	asm_common_interrupt
	vector = vector + 1
	.endr

	.balign 8
	.globl spurious_entries_start
spurious_entries_start:
	vector = FIRST_SYSTEM_VECTOR
	.rept 256 - FIRST_SYSTEM_VECTOR
	.balign 8
	pushq	$((vector ^ 0x80) - 0x80)
	jmp	asm_spurious_interrupt
	vector = vector + 1
	.endr

	.balign 16
asm_common_interrupt:
	IDTENTRY_BODY device_interrupt, VECTOR_FROM_ORIG_AX

	.balign 16
asm_spurious_interrupt:
	IDTENTRY_BODY spurious_vector_interrupt, VECTOR_FROM_ORIG_AX

/* System vectors: a stub per vector calling its handler with the frame. */
.macro sysvec sym, cfunc
	.globl \sym
	.balign 16
\sym:
	pushq	$-1
	IDTENTRY_BODY \cfunc, NO_ARG
.endm

sysvec asm_sysvec_apic_timer_interrupt	sysvec_apic_timer_interrupt
sysvec asm_sysvec_reschedule_ipi	sysvec_reschedule_ipi
sysvec asm_sysvec_call_function		sysvec_call_function
sysvec asm_sysvec_call_function_single	sysvec_call_function_single
sysvec asm_sysvec_reboot		sysvec_reboot
sysvec asm_sysvec_x86_platform_ipi	sysvec_x86_platform_ipi
sysvec asm_sysvec_thermal		sysvec_thermal
sysvec asm_sysvec_threshold		sysvec_threshold
sysvec asm_sysvec_deferred_error	sysvec_deferred_error
sysvec asm_sysvec_irq_work		sysvec_irq_work
sysvec asm_sysvec_spurious_apic_interrupt sysvec_spurious_apic_interrupt
sysvec asm_sysvec_error_interrupt	sysvec_error_interrupt

/*
 * asm_call_on_stack(top, fn, regs, arg): stores the current stack pointer
 * in the stack's top word (the stack dumper follows it), runs fn(regs, arg)
 * on that stack and comes back.
 */
	.globl asm_call_on_stack
	.balign 16
asm_call_on_stack:
	pushq	%rbp
	movq	%rsp, %rbp
	movq	%rsp, (%rdi)
	movq	%rdi, %rsp
	andq	$-16, %rsp
	movq	%rsi, %rax
	movq	%rdx, %rdi
	movq	%rcx, %rsi
	call	*%rax
	movq	%rbp, %rsp
	popq	%rbp
	ret
