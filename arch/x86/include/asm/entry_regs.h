/*
 * Saving and restoring the general registers of a struct pt_regs frame in
 * the entry code: POP_REGS undoes PUSH_REGS_AFTER_DI (%rdi is stored by the
 * caller, in its slot above the others).
 */
#pragma once

#ifdef __ASSEMBLY__

.macro PUSH_REGS_AFTER_DI
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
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
.endm

/* Everything but %rdi, which stays in its slot at %rsp. */
.macro POP_REGS_BEFORE_DI
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
.endm

.macro POP_REGS
	POP_REGS_BEFORE_DI
	popq	%rdi
.endm

#endif
