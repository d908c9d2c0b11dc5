/*
 * The kernel's 64-bit entry. The boot image (or a boot loader) jumps here in
 * long mode on identity-mapped tables, interrupts off, with the physical
 * address of the boot-parameter page in %rsi. This code runs at whatever
 * physical address the image was placed, builds the start-up page tables for
 * that address, switches to the kernel's virtual mapping and calls
 * x86_64_start().
 */
#include <asm/page_types.h>
#include <asm/segment.h>
#include <asm/msr.h>

#define PTREGS_SIZE (21 * 8)
#define X86_CR4_PSE	(1 << 4)
#define X86_CR4_PAE	(1 << 5)
#define X86_CR4_MCE	(1 << 6)
#define X86_CR4_PGE	(1 << 7)
#define X86_CR4_LA57	(1 << 12)

	.section .head.text, "ax"
	.code64
	.globl startup_64
startup_64:
	cli
	cld
	movq	%rsi, %r15			/* boot_params, physical */

	/* A stack at our physical address: RIP-relative addressing gives
	 * addresses in whatever mapping we run on. */
	leaq	init_stack_end(%rip), %rsp

	/* The early descriptor table, reached through its physical address. */
	leaq	early_gdt(%rip), %rax
	movq	%rax, early_gdt_descr_base(%rip)
	lgdt	early_gdt_descr(%rip)
	pushq	$__KERNEL_CS
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	/* load_delta = where we run - where we were linked (16 MiB). It must be
	 * a multiple of 2 MiB, and the image must lie below 2^46. */
	leaq	_text(%rip), %rbp
	movq	$(0xffffffff81000000 - __START_KERNEL_map), %rax
	movq	%rbp, %rcx
	subq	%rax, %rbp			/* %rbp = load delta */
	testl	$(PMD_SIZE - 1), %ebp
	jnz	.Lbad_load_address
	movq	$MAX_EARLY_PHYS, %rax
	cmpq	%rax, %rcx
	jae	.Lbad_load_address
	movq	%rbp, phys_base(%rip)

	/* Relocate the kernel-image mapping: top entry 511, third-level entry
	 * 510, and the 256 second-level 2 MiB entries covering 512 MiB. */
	leaq	early_top_table(%rip), %rbx
	addq	%rbp, 511*8(%rbx)
	leaq	level3_kernel_pgt(%rip), %rdx
	addq	%rbp, 510*8(%rdx)
	leaq	level2_kernel_pgt(%rip), %rdx
	movl	$(KERNEL_IMAGE_SIZE / PMD_SIZE), %ecx
2:	addq	%rbp, (%rdx)
	addq	$8, %rdx
	decl	%ecx
	jnz	2b

	/* An identity mapping of the 2 GiB that start at the 1 GiB boundary
	 * below the image, so that execution continues across the switch. */
	leaq	_text(%rip), %rax
	movq	%rax, %rcx
	shrq	$PGDIR_SHIFT, %rcx
	andl	$(PTRS_PER_TABLE - 1), %ecx
	leaq	early_ident_pud(%rip), %rdx
	leaq	_KERNPG_TABLE(%rdx), %rdi
	movq	%rdi, (%rbx, %rcx, 8)

	movq	%rax, %rcx
	shrq	$PUD_SHIFT, %rcx
	andl	$(PTRS_PER_TABLE - 1), %ecx
	cmpl	$(PTRS_PER_TABLE - 1), %ecx	/* the second GiB would need another table */
	je	.Lbad_load_address
	leaq	early_ident_pmd(%rip), %rdi
	leaq	_KERNPG_TABLE(%rdi), %rsi
	movq	%rsi, (%rdx, %rcx, 8)
	addq	$PAGE_SIZE, %rsi
	movq	%rsi, 8(%rdx, %rcx, 8)

	shrq	$PUD_SHIFT, %rax
	shlq	$PUD_SHIFT, %rax
	orq	$__PAGE_KERNEL_LARGE_EXEC, %rax
	movl	$(2 * PTRS_PER_TABLE), %ecx
3:	movq	%rax, (%rdi)
	addq	$PMD_SIZE, %rax
	addq	$8, %rdi
	decl	%ecx
	jnz	3b

	/* Switch tables, then continue at our linked virtual address. */
	leaq	early_top_table(%rip), %rax
	movq	%rax, %cr3
	movabsq	$.Lvirtual, %rax
	jmp	*%rax

.Lvirtual:
	/* Everything from here on uses kernel virtual addresses. The top of
	 * the stack is left for a register frame, as on every task stack, so
	 * that the unwinder finds the last frame where it expects it. */
	movq	$(init_stack_end - PTREGS_SIZE), %rsp
	leaq	early_gdt(%rip), %rax
	movq	%rax, early_gdt_descr_base(%rip)
	lgdt	early_gdt_descr(%rip)
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* %gs points at the boot CPU's per-CPU area: its initial copy. */
	movl	$MSR_GS_BASE, %ecx
	movq	$__per_cpu_load, %rax
	movq	%rax, %rdx
	shrq	$32, %rdx
	wrmsr

	/* The early exception table: all 32 vectors to the early stubs. */
	call	idt_setup_early_handler

	/* A processor without long mode or the baseline features stops here
	 * (its MSR accesses are fault-tolerant, hence after the table). */
	call	cpu_verify
	testl	%eax, %eax
	jnz	.Lhalt

	movq	%r15, %rdi
	call	x86_64_start
	/* x86_64_start() does not return. */
	jmp	.Lhalt

/*
 * A secondary CPU arrives here from the trampoline in 64-bit mode, on the
 * trampoline's stack and page table. It finds its number and its idle
 * task's stack while the trampoline still maps low memory, then moves to
 * the kernel's page table and that stack (the trampoline's stack is gone
 * from then on) and continues in ap_startup_64(cpu).
 */
	.globl	cpu_startup_64
cpu_startup_64:
	call	cpu_verify
	call	ap_startup_cpu
	movl	%eax, %r12d
	movl	%eax, %edi
	call	ap_startup_stack
	movq	%rax, %r13

	movq	$(init_top_pgt - __START_KERNEL_map), %rax
	addq	phys_base(%rip), %rax
	movq	%rax, %cr3
	/* CR4: PAE, LA57 and MCE kept, PSE set; then PGE, which flushes the
	 * global translations as it goes from 0 to 1. */
	movq	%cr4, %rcx
	andl	$(X86_CR4_PAE | X86_CR4_LA57 | X86_CR4_MCE), %ecx
	orl	$X86_CR4_PSE, %ecx
	movq	%rcx, %cr4
	orl	$X86_CR4_PGE, %ecx
	movq	%rcx, %cr4

	movq	%r13, %rsp
	xorl	%ebp, %ebp
	movl	%r12d, %edi
	call	ap_startup_64
	jmp	.Lhalt

.Lbad_load_address:
	/* Nothing can be printed this early: stop. */
.Lhalt:
	cli
	hlt
	jmp	.Lhalt

	.data
	.balign 16
early_gdt_descr:
	.word	GDT_ENTRIES * 8 - 1
early_gdt_descr_base:
	.quad	0

	.balign 16
	.globl early_gdt
early_gdt:
	.quad	0				/* null */
	.quad	0x00cf9b000000ffff		/* __KERNEL32_CS */
	.quad	0x00af9b000000ffff		/* __KERNEL_CS */
	.quad	0x00cf93000000ffff		/* __KERNEL_DS */
	.fill	GDT_ENTRIES - 4, 8, 0

	.globl phys_base
	.balign 8
phys_base:
	.quad	0

/* The boot CPU's per-CPU offset, in the initial per-CPU copy. */
	.section .data..percpu..first, "aw"
	.balign 8
	.globl this_cpu_off
this_cpu_off:
	.quad	__per_cpu_load

/*
 * Start-up page tables, in initialised data so that clearing the bss does
 * not wipe them. The top table's last entry maps the kernel image; the
 * others are rebuilt on demand by the early page-fault handler.
 */
	.section .data..page_aligned, "aw"
	.balign PAGE_SIZE
	.globl early_top_table
early_top_table:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE

	.balign PAGE_SIZE
	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill	510, 8, 0
	.quad	level2_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE
	.quad	0

	.balign PAGE_SIZE
	.globl level2_kernel_pgt
level2_kernel_pgt:
	/* 512 MiB of kernel image in 2 MiB pages, linked at physical 0. */
	i = 0
	.rept KERNEL_IMAGE_SIZE / PMD_SIZE
	.quad	(i << PMD_SHIFT) + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr
	.fill	PTRS_PER_TABLE - KERNEL_IMAGE_SIZE / PMD_SIZE, 8, 0

	.balign PAGE_SIZE
early_ident_pud:
	.fill	PTRS_PER_TABLE, 8, 0
early_ident_pmd:
	.fill	2 * PTRS_PER_TABLE, 8, 0

/*
 * The kernel's final top-level table, filled by the memory set-up, and its
 * user copy in the next page (page-table isolation): the pair is aligned to
 * its size, so that the copy is the address with bit 12 set.
 */
	.balign 2 * PAGE_SIZE
	.globl init_top_pgt
init_top_pgt:
	.fill	2 * PTRS_PER_TABLE, 8, 0

	.section .data..init_stack, "aw"
	.balign THREAD_SIZE
	.globl init_stack
init_stack:
	.fill	THREAD_SIZE, 1, 0
	.globl init_stack_end
init_stack_end:
