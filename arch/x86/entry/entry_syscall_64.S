/*
 * The 64-bit system-call entry and the two ways back to user mode.
 *
 * SYSCALL arrives with the user's stack and GS base, interrupts off and
 * the direction and AC flags clear (the flag mask). The entry takes the
 * kernel GS base, parks the user stack pointer in the TSS's otherwise
 * unused privilege-2 slot, moves to the thread's kernel stack and builds a
 * struct pt_regs at its top. syscall_handle decides whether the frame
 * allows SYSRET; anything unusual (a tracer's or signal handler's edit, a
 * trap flag) leaves through IRET instead.
 *
 * Both returns leave from the CPU's small entry stack (the TSS's
 * privilege-0 stack): under page-table isolation the user table maps it,
 * not the thread stack, and the switch to that table comes last.
 */
#include <asm/entry_cr3.h>
#include <asm/entry_regs.h>
#include <asm/segment.h>

/* Per-CPU words, addressed %gs-relative (the per-CPU section links at 0). */
#define PERCPU_TSS		_ZN5tarvo10cpu_tss_rwE
#define TSS_SP0			(PERCPU_TSS + 4)
#define TSS_SP2			(PERCPU_TSS + 20)
#define TOP_OF_STACK		_ZN5tarvo20current_top_of_stackE

#define ENOSYS			38
#define PT_RDI			112
#define PT_RIP			128
#define PT_CS			136
#define PT_EFLAGS		144
#define PT_RSP			152
#define PT_SS			160

	.section .entry.text, "ax"

	.globl	syscall_entry
	.type	syscall_entry, @function
	.balign	64
syscall_entry:
	swapgs
	movq	%rsp, %gs:TSS_SP2
	SWITCH_TO_KERNEL_CR3 %rsp
	movq	%gs:TOP_OF_STACK, %rsp

	pushq	$__USER_DS		/* ss */
	pushq	%gs:TSS_SP2		/* sp */
	pushq	%r11			/* flags */
	pushq	$__USER_CS		/* cs */
	pushq	%rcx			/* ip */
	pushq	%rax			/* orig_ax: the number as given */
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	$-ENOSYS		/* ax */
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	/* No user value stays in a register the kernel does not need. */
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%ecx, %ecx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%ebx, %ebx
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d

	movq	%rsp, %rdi
	movslq	%eax, %rsi
	leaq	1(%rsp), %rbp		/* the frame, marked for the unwinder */
	call	syscall_handle
	testb	%al, %al
	jz	return_to_user_iret

	/* SYSRET: the frame has rcx = ip and r11 = flags. */
	POP_REGS_BEFORE_DI
	/* %rsp now addresses the saved rdi. Continue on the entry stack. */
	movq	%rsp, %rdi
	movq	%gs:TSS_SP0, %rsp
	pushq	(PT_RSP - PT_RDI)(%rdi)
	pushq	(%rdi)
	pushq	%rax
	SWITCH_TO_USER_CR3
	popq	%rax
	popq	%rdi
	popq	%rsp
	swapgs
	sysretq
	.size	syscall_entry, . - syscall_entry

/*
 * SYSCALL from compatibility mode: there is no 32-bit system-call path.
 * Nothing was switched, so the answer goes straight back.
 */
	.globl	syscall_entry_compat_reject
	.type	syscall_entry_compat_reject, @function
	.balign	16
syscall_entry_compat_reject:
	movl	$-ENOSYS, %eax
	sysretl
	.size	syscall_entry_compat_reject, . - syscall_entry_compat_reject

/*
 * The general return to user mode, with the frame at %rsp on the thread
 * stack, GS holding the kernel base and interrupts off. The hardware frame
 * and %rdi move to the entry stack for the table switch and IRET.
 */
	.globl	return_to_user_iret
	.type	return_to_user_iret, @function
	.balign	16
return_to_user_iret:
	POP_REGS_BEFORE_DI
	testb	$3, (PT_CS - PT_RDI)(%rsp)
	jnz	1f
	ud2				/* a kernel frame must never get here */
1:	movq	%rsp, %rdi
	movq	%gs:TSS_SP0, %rsp
	pushq	(PT_SS - PT_RDI)(%rdi)
	pushq	(PT_RSP - PT_RDI)(%rdi)
	pushq	(PT_EFLAGS - PT_RDI)(%rdi)
	pushq	(PT_CS - PT_RDI)(%rdi)
	pushq	(PT_RIP - PT_RDI)(%rdi)
	pushq	(%rdi)
	pushq	%rax
	SWITCH_TO_USER_CR3
	popq	%rax
	popq	%rdi
	swapgs
	/* A fault here is the user's: see enter_from_kernel. */
	.globl	return_to_user_iretq
return_to_user_iretq:
	iretq
	.size	return_to_user_iret, . - return_to_user_iret

/*
 * user_mode_enter(regs): a thread's first entry to user mode. Its frame,
 * regs, sits at the top of its kernel stack; everything below is dropped.
 */
	.globl	user_mode_enter
	.type	user_mode_enter, @function
user_mode_enter:
	movq	%rdi, %rsp
	jmp	return_to_user_iret
	.size	user_mode_enter, . - user_mode_enter

	.section .note.GNU-stack, "", @progbits
