/*
 * Template of the paging-mode switch, copied below 1 MiB and run there: it
 * drops to compatibility mode, turns paging off, loads the new top-level
 * table (%edi), toggles CR4.LA57, turns paging on and jumps back to its
 * 64-bit tail. The far jump's offset is made absolute after the copy.
 */
#include "layout.h"

	.code64
	.section .rodata.trampoline, "a"
	.globl	trampoline_32bit_src, trampoline_32bit_src_end, trampoline_ljmp_imm
trampoline_32bit_src:
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* Only ESP survives compatibility mode: keep RSP's upper half. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$BOOT_CS32
	leaq	.Lcompat(%rip), %rax
	pushq	%rax
	lretq
.Ltail64:
	/* Back to the null data selectors the 64-bit entry runs with. */
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	retq

	.code32
.Lcompat:
	movl	$BOOT_DS, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	/* Long mode stays enabled; write the MSR only when it was not. */
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	xorl	$X86_CR4_LA57, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0
	.byte	0xea
trampoline_ljmp_imm:
	.long	.Ltail64 - trampoline_32bit_src
	.word	BOOT_CS64
trampoline_32bit_src_end:

	.section .note.GNU-stack, "", @progbits
