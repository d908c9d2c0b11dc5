/*
 * intcall(int_no, in, out): loads every register from *in, raises the
 * software interrupt and stores every register into *out (when out is not
 * null). Arguments in %al, %edx, %ecx (regparm).
 */
	.code16
	.text
	.globl	intcall
	.type	intcall, @function
intcall:
	/* The interrupt instruction's operand is patched in place. */
	cmpb	%al, 3f
	je	1f
	movb	%al, 3f
	jmp	1f
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep	movsl

	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd
3:	.byte	0

	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* %ecx of the caller (the out pointer) sits in the first pushal. */
	movw	68(%esp), %di
	andw	%di, %di
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep	movsl
4:	addw	$44, %sp

	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	intcall, . - intcall

	.section .note.GNU-stack, "", @progbits
