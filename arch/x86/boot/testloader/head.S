/*
 * The test loader: a multiboot kernel that QEMU starts in 32-bit protected
 * mode with the boot image as its module. It enters the image's 64-bit
 * entry the way a 64-bit boot loader would, on its own identity tables.
 */
	.code32
	.section .multiboot, "a"
	.balign	4
	.long	0x1badb002		/* magic */
	.long	0x00000003		/* page-aligned modules, memory information */
	.long	-(0x1badb002 + 0x00000003)

	.text
	.globl	_start
_start:
	cli
	cld
	movl	$stack_top, %esp
	pushl	%ebx			/* multiboot information */
	call	loader_main
1:	hlt
	jmp	1b

/* enter_long_mode(entry, boot_params, cr3, cr4): never returns. */
	.globl	enter_long_mode
enter_long_mode:
	movl	4(%esp), %edi		/* entry */
	movl	8(%esp), %esi		/* boot_params */
	movl	12(%esp), %eax
	movl	16(%esp), %ecx
	movl	%ecx, %cr4
	movl	%eax, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax		/* long mode */
	wrmsr
	lgdt	gdt_desc
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x08, $1f
	.code64
1:	movl	%edi, %edi
	jmp	*%rdi

	.section .rodata
	.balign	8
gdt:
	.quad	0
	.quad	0x00af9a000000ffff	/* 0x08: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x10: data */
gdt_end:
gdt_desc:
	.word	gdt_end - gdt - 1
	.long	gdt

	.bss
	.balign	16
	.fill	16384, 1, 0
stack_top:

	.section .note.GNU-stack, "", @progbits
