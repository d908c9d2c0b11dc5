/*
 * Entry stubs of the boot IDT: save every general register, hand the saved
 * area and the error code to the C handler, restore, drop the error code
 * and return from the interrupt.
 */
	.code64
	.text

.macro EXCEPTION_STUB name handler has_error_code
	.globl	\name
	.type	\name, @function
\name:
	.if !\has_error_code
	pushq	$0
	.endif
	pushq	%rax
	pushq	%rbx
	pushq	%rcx
	pushq	%rdx
	pushq	%rsi
	pushq	%rdi
	pushq	%rbp
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi
	movq	%rsp, %rbx
	andq	$~15, %rsp
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rbp
	popq	%rdi
	popq	%rsi
	popq	%rdx
	popq	%rcx
	popq	%rbx
	popq	%rax
	addq	$8, %rsp
	iretq
	.size	\name, . - \name
.endm

EXCEPTION_STUB boot_page_fault do_boot_page_fault 1
EXCEPTION_STUB boot_nmi_trap do_boot_nmi_trap 0

	.section .note.GNU-stack, "", @progbits
