/*
 * The decompressor's entries: the 32-bit entry that a boot-protocol loader
 * (or the real-mode setup) reaches in protected mode, the 64-bit entry at
 * +0x200, the move of the image to the top of its memory window, and the
 * continuation in the moved copy.
 *
 * Nothing here carries a relocation: every address is computed from the
 * image's own run position. 32-bit code addresses data as "symbol - entry32"
 * off the run base in %ebp; the assembler turns such a difference into a
 * PC-relative field because entry32 lies in the same section as the code.
 *
 * A loader may have brought only the start of the file. Before anything
 * past the head runs, the entries check the mark that ends the head's
 * resident part (which reports a short image), and startup_64 then has the
 * whole image checked by its end mark.
 */
#include "layout.h"

#define rva(x) ((x) - entry32)

	.code32
	.section .head.text, "ax"
	.globl	entry32
	.type	entry32, @function
entry32:
	cld
	cli
	/* boot_params.scratch is our first (one-word) stack. */
	leal	(BP_SCRATCH + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$rva(1b), %ebp			/* %ebp = run base */
	cmpl	$IMAGE_END_MAGIC, rva(head_end_mark)(%ebp)
	jne	.Lno_longmode

	/* Continue on our own GDT with flat segments. */
	leal	rva(gdt)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$BOOT_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	rva(boot_stack_end)(%ebp), %esp
	pushl	$BOOT_CS32
	leal	rva(1f)(%ebp), %eax
	pushl	%eax
	lret
1:
	call	cpu_check
	testl	%eax, %eax
	jnz	.Lno_longmode

	/* %ebx = copy_base = max(align_up(run base), 16 MiB) + init_size - image span */
	movl	%ebp, %ebx
	movl	BP_KERNEL_ALIGNMENT(%esi), %eax
	decl	%eax
	addl	%eax, %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$LOAD_PHYSICAL_ADDR, %ebx
	jae	1f
	movl	$LOAD_PHYSICAL_ADDR, %ebx
1:	addl	BP_INIT_SIZE(%esi), %ebx
	subl	$rva(_end), %ebx

	movl	%cr4, %eax
	orl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4

	/* Identity map of the first 4 GiB in the copy's page-table buffer. */
	leal	rva(_pgtable)(%ebx), %edi
	xorl	%eax, %eax
	movl	$(BOOT_INIT_PGT_PAGES * 4096 / 4), %ecx
	rep	stosl

	leal	rva(_pgtable)(%ebx), %edi
	leal	0x1007(%edi), %eax
	movl	%eax, 0(%edi)

	leal	rva(_pgtable + 0x1000)(%ebx), %edi
	leal	0x1007(%edi), %eax
	movl	$4, %ecx
1:	movl	%eax, 0(%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	1b

	leal	rva(_pgtable + 0x2000)(%ebx), %edi
	movl	$0x183, %eax
	movl	$2048, %ecx
1:	movl	%eax, 0(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	1b

	leal	rva(_pgtable)(%ebx), %eax
	movl	%eax, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$BOOT_TSS, %eax
	ltr	%ax

	pushl	$BOOT_CS64
	leal	rva(entry64)(%ebp), %eax
	pushl	%eax
	movl	$BOOT_CR0, %eax
	movl	%eax, %cr0
	lret

.Lno_longmode:
1:	hlt
	jmp	1b
	.size	entry32, . - entry32

	.code64
	.org	0x200
	.globl	entry64
	.type	entry64, @function
entry64:
	cld
	cli
	cmpl	$IMAGE_END_MAGIC, head_end_mark(%rip)
	jne	.Lhead_missing
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	jmp	startup_64
.Lhead_missing:
	hlt
	jmp	.Lhead_missing
	.size	entry64, . - entry64

	.type	startup_64, @function
startup_64:
	/* %rbp = run base, %r12 = output, %rbx = copy_base */
	leaq	entry32(%rip), %rbp
	movl	BP_KERNEL_ALIGNMENT(%rsi), %eax
	decl	%eax
	leaq	(%rbp, %rax), %r12
	notq	%rax
	andq	%rax, %r12
	movq	$LOAD_PHYSICAL_ADDR, %rax
	cmpq	%rax, %r12
	jae	1f
	movq	%rax, %r12
1:	movl	BP_INIT_SIZE(%rsi), %ebx
	addq	%r12, %rbx
	leaq	_end(%rip), %rax
	subq	%rbp, %rax
	subq	%rax, %rbx

	leaq	boot_stack_end(%rip), %rsp
	subq	%rbp, %rsp
	addq	%rbx, %rsp

	/* Returns only when the loader brought the whole image. */
	movq	%rsi, %r15			/* boot_params, kept throughout */
	movq	%rsi, %rdi
	call	check_image_whole

	/* Our GDT, with its pseudo-descriptor's base made absolute. */
	leaq	gdt64(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$BOOT_CS64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	load_boot_idt_early

	movq	%cr4, %rax
	andq	$CR4_KEEP_MASK, %rax
	movq	%rax, %cr4

	/*
	 * The window [output, output + init_size) is about to be written:
	 * look for boot objects in it while they are still intact. The
	 * verdict travels in %r14 to the copy, which reports it.
	 */
	movq	%r15, %rdi
	movq	%r12, %rsi
	call	check_boot_window
	movl	%eax, %r14d

	movq	%r15, %rdi
	leaq	top_pgtable(%rip), %rsi
	subq	%rbp, %rsi
	addq	%rbx, %rsi
	call	configure_paging_mode

	pushq	$0
	popfq

	/* Move the file's bytes to copy_base, highest first: the ranges may overlap. */
	leaq	_bss(%rip), %rcx
	subq	%rbp, %rcx
	shrq	$3, %rcx
	leaq	-8(%rbp, %rcx, 8), %rsi
	leaq	-8(%rbx, %rcx, 8), %rdi
	std
	rep	movsq
	cld

	leaq	gdt64(%rip), %rax
	subq	%rbp, %rax
	addq	%rbx, %rax
	leaq	(gdt - gdt64)(%rax), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	relocated_entry(%rip), %rax
	subq	%rbp, %rax
	addq	%rbx, %rax
	jmp	*%rax
	.size	startup_64, . - startup_64

	.text
	.globl	relocated_entry
	.type	relocated_entry, @function
relocated_entry:
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep	stosq

	movl	%r14d, boot_window_fault(%rip)
	call	load_boot_idt_full
	movq	%r15, %rdi
	call	init_boot_ident_maps
	movq	%r15, %rdi
	movq	%r12, %rsi
	call	extract_kernel
	movq	%r15, %rsi
	jmp	*%rax
	.size	relocated_entry, . - relocated_entry

/*
 * cpu_check: 0 in %eax when the processor can run the kernel, 1 otherwise.
 * Runs with EFLAGS cleared and restores them.
 */
	.code32
	.section .head.text, "ax"
	.type	cpu_check, @function
cpu_check:
	pushfl
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	pushl	%edi
	pushl	$0
	popfl
	xorl	%edi, %edi			/* %edi = 1 on an AMD processor */

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lbad
	cmpl	$0x68747541, %ebx		/* "AuthenticAMD" */
	jne	1f
	cmpl	$0x69746e65, %edx
	jne	1f
	cmpl	$0x444d4163, %ecx
	jne	1f
	movl	$1, %edi
	jmp	.Lfeatures
1:	cmpl	$0x756e6547, %ebx		/* "GenuineIntel" */
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx
	jne	.Lfeatures
	/* Newer Intel parts can hide NX behind the XD-disable bit of MSR 0x1a0. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx
	andl	$0x0ff00f00, %eax
	shrl	$8, %eax
	cmpl	$6, %eax
	ja	2f
	jb	.Lfeatures
	andl	$0x000f00f0, %ecx
	shrl	$4, %ecx
	cmpl	$0x0d, %ecx
	jb	.Lfeatures
2:	movl	$MSR_IA32_MISC_ENABLE, %ecx
	rdmsr
	btrl	$(MSR_XD_DISABLE_BIT - 32), %edx
	jnc	.Lfeatures
	wrmsr

.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_EDX, %edx
	cmpl	$REQUIRED_EDX, %edx
	jne	.Lbad
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lbad
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lbad

	movl	$1, %eax
	cpuid
	andl	$SSE_MASK, %edx
	cmpl	$SSE_MASK, %edx
	je	.Lgood
	testl	%edi, %edi
	jz	.Lbad
	/* Some AMD parts come up with SSE disabled in MSR 0xc0010015. */
	movl	$MSR_K7_HWCR, %ecx
	rdmsr
	btrl	$15, %eax
	wrmsr
	movl	$1, %eax
	cpuid
	andl	$SSE_MASK, %edx
	cmpl	$SSE_MASK, %edx
	je	.Lgood
.Lbad:
	movl	$1, %eax
	jmp	1f
.Lgood:
	xorl	%eax, %eax
1:	popl	%edi
	popl	%edx
	popl	%ecx
	popl	%ebx
	popfl
	ret
	.size	cpu_check, . - cpu_check

/*
 * The GDT and its 64-bit pseudo-descriptor; both entries patch in their own
 * addresses. They lie in the head, which the entries check first: the 32-bit
 * entry needs them to reach the check of the whole image.
 */
	.section .head.data, "aw"
	.balign	16
	.globl	gdt64
gdt64:
	.word	gdt_end - gdt - 1
	.quad	gdt - gdt64
	.balign	16
gdt:
	.word	gdt_end - gdt - 1
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data */
	.quad	0x0080890000000000		/* 0x20: TSS, base 0, limit 0 */
	.quad	0
gdt_end:

/* The marks that end the head's resident part and the file's bytes (the CRC follows). */
	.section .head.end, "a"
	.balign	4
	.globl	head_end_mark
head_end_mark:
	.long	IMAGE_END_MAGIC

	.section .image_end, "a"
	.balign	4
	.globl	image_end_mark
image_end_mark:
	.long	IMAGE_END_MAGIC

	.section .bss.stack, "aw", @nobits
	.balign	16
	.globl	boot_stack, boot_stack_end
boot_stack:
	.fill	BOOT_STACK_SIZE, 1, 0
boot_stack_end:

	.section .note.GNU-stack, "", @progbits
