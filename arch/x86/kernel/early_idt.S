/*
 * Early exception stubs: one 16-byte stub per exception vector, each pushing
 * a zero error code where the processor pushes none, then the vector, and
 * jumping to the common part, which saves a register frame and calls
 * early_exception_dispatch(frame, vector).
 */
#include <asm/entry_regs.h>
#include <asm/segment.h>

	.text
	.balign EARLY_IDT_HANDLER_SIZE
	.globl early_idt_handler_array
early_idt_handler_array:
	i = 0
	.rept NUM_EXCEPTION_VECTORS
	.if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	jmp	early_idt_handler_common
	.balign EARLY_IDT_HANDLER_SIZE, 0xcc
	i = i + 1
	.endr

early_idt_handler_common:
	cld
	incl	early_exception_depth(%rip)
	/* Swap %rdi into the vector's slot so the frame has the layout of
	 * struct pt_regs, with the error code as orig_ax. */
	xchgq	%rdi, (%rsp)			/* %rdi = vector */
	PUSH_REGS_AFTER_DI

	movq	%rdi, %rsi
	movq	%rsp, %rdi
	movq	%rsp, %rbx			/* saved in the frame already */
	andq	$-16, %rsp
	call	early_exception_dispatch
	movq	%rbx, %rsp

	POP_REGS
	decl	early_exception_depth(%rip)
	addq	$8, %rsp			/* error code */
	iretq
