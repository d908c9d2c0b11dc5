/*
 * protected_mode_jump(entry, boot_params): sets CR0.PE, continues as 32-bit
 * code on the setup's GDT and jumps to the protected-mode part with %esi =
 * boot_params.
 */
	.code16
	.section ".inittext", "ax"
	.globl	protected_mode_jump
	.type	protected_mode_jump, @function
protected_mode_jump:
	movl	%edx, %esi

	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f
	jmp	1f			/* serialise before the far jump */
1:
	movw	$0x18, %cx		/* data segment */
	movw	$0x20, %di		/* task state segment */

	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0

	.byte	0x66, 0xea		/* ljmpl */
2:	.long	.Lin_pm32
	.word	0x10			/* code segment */
	.size	protected_mode_jump, . - protected_mode_jump

	.code32
	.section ".text32", "ax"
.Lin_pm32:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.section .note.GNU-stack, "", @progbits
