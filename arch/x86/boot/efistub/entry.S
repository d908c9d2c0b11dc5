/*
 * Entries of the firmware stub that need assembly: the EFI handover entry
 * (System V order: image handle, system table, boot_params), which clears
 * the image's zero-initialised area before any C code runs, and has the
 * image checked for a missing end before it runs anything past the head (a
 * loader that falls back to this entry may have been given a cut file).
 *
 * The link keeps only what its entries reach; this code sits in the kept
 * head section and reaches the application entry too.
 */
	.section .head.text, "ax"
	.code64
	.globl	handover_entry
	.type	handover_entry, @function
handover_entry:
	cld
	movq	%rdi, %r8
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep	stosq
	pushq	%r8
	pushq	%rsi
	pushq	%rdx
	movq	%rdx, %rdi
	call	check_image_whole
	popq	%rdx
	popq	%rsi
	popq	%rdi
	jmp	handover_stub_entry
	/* Never run: the reference keeps the application entry in the link. */
	leaq	pe_entry(%rip), %rax
	.size	handover_entry, . - handover_entry

	.section .note.GNU-stack, "", @progbits
