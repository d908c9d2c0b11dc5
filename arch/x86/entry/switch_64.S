/*
 * The stack half of a context switch, and the first code of a new task.
 *
 * switch_stack_entry(prev, next, &prev's saved stack pointer, next's saved
 * stack pointer): pushes the callee-saved registers on the outgoing stack,
 * records the stack pointer, loads the incoming one, pops its registers and
 * jumps to switch_thread_context(prev, next), which returns prev on the
 * incoming stack to whatever return address that stack holds: the point
 * where the incoming task once called this routine, or fork_return_stub for
 * a task that has never run.
 */

	.text
	.globl	switch_stack_entry
	.type	switch_stack_entry, @function
switch_stack_entry:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, (%rdx)
	movq	%rcx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	jmp	switch_thread_context
	.size	switch_stack_entry, . - switch_stack_entry

/*
 * A new task arrives here from the switch with the previous task in %rax,
 * its register frame at %rsp, the entry function in %rbx and its argument
 * in %r12. The two words below the register frame become the last frame
 * of the stack (saved %rbp 0, return address 0), where the unwinder stops;
 * one more word keeps the call 16-byte aligned.
 */
	.globl	fork_return_stub
	.type	fork_return_stub, @function
fork_return_stub:
	movq	%rsp, %rsi
	pushq	$0
	pushq	$0
	movq	%rsp, %rbp
	pushq	$0
	movq	%rax, %rdi
	movq	%rbx, %rdx
	movq	%r12, %rcx
	call	fork_return_tail
	/* There is no user mode to return to yet: the tail never returns. */
	ud2
	.size	fork_return_stub, . - fork_return_stub

	.section .note.GNU-stack, "", @progbits
