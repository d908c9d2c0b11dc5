/*
 * The real-mode trampoline: the code a secondary processor runs after its
 * STARTUP interrupt, from a copy in low memory. It goes from 16-bit real
 * mode through 32-bit protected mode into 64-bit mode on the trampoline's
 * own page table, then jumps to the kernel's start-up path.
 *
 * The blob is linked into the kernel as data and copied below 1 MiB at
 * boot. Its first page holds the header, the fields the kernel fills, the
 * descriptor table and a small shared stack; the second page the code; the
 * next three the page tables. Places that need the copy's physical address
 * are listed after the blob: segment relocations (a 16-bit segment, the
 * address / 16) and linear relocations (a 32-bit value, plus the address).
 */
#include <asm/msr.h>

#define RM_OFF(sym)	((sym) - realmode_blob)

/* Records a segment relocation of the 16-bit field that ends here. */
.macro seg_reloc_here
.Lseg_field_end\@:
	.pushsection .rodata.realmode, "a"
	.subsection 2
	.long	RM_OFF(.Lseg_field_end\@ - 2)
	.popsection
.endm

/* Records a linear relocation of the 32-bit field at `where`. */
.macro lin_reloc where
	.pushsection .rodata.realmode, "a"
	.subsection 4
	.long	RM_OFF(\where)
	.popsection
.endm

/* The relocation table after the blob: subsections 1-4 follow 0. */
	.section .rodata.realmode, "a"
	.subsection 1
	.globl	realmode_relocs
realmode_relocs:
	.long	(rm_seg_relocs_end - rm_seg_relocs) / 4
	.subsection 2
rm_seg_relocs:
	.subsection 3
	.long	(rm_lin_relocs_end - rm_lin_relocs) / 4
	.subsection 4
rm_lin_relocs:

	.subsection 0
	.balign 4096
	.globl	realmode_blob
realmode_blob:
/* The header: 32-bit offsets within the area. */
rm_header:
	.long	RM_OFF(rm_text_start)		/* code start: the STARTUP page */
	.long	RM_OFF(rm_ro_end)		/* end of the read-only part */
	.long	RM_OFF(rm_tr_header)		/* the fields filled by the kernel */
	.long	RM_OFF(rm_tr_pgd)		/* the trampoline's top-level table */
	.long	RM_OFF(rm_ident_pud)		/* the low-memory identity map */

	.balign 64
/* Filled by the kernel before a processor is started. */
rm_tr_header:
rm_tr_entry:	.quad	0		/* 64-bit start-up entry */
rm_tr_efer:	.quad	0		/* EFER, long mode active cleared */
rm_tr_cr4:	.long	0		/* CR4 while entering long mode */
rm_tr_lock:	.long	0		/* one processor at a time */

	.balign 16
rm_gdt:
	.quad	0				/* null */
	.quad	0x00cf9b000000ffff		/* 0x08: 32-bit code */
	.quad	0x00af9b000000ffff		/* 0x10: 64-bit code, the kernel's */
	.quad	0x00cf93000000ffff		/* 0x18: data */
rm_gdt_end:
	.balign 8
	.word	0
rm_gdt_desc:
	.word	rm_gdt_end - rm_gdt - 1
1:	.long	RM_OFF(rm_gdt)
	lin_reloc 1b

	/* The stack the start-up path uses until it has its own. */
	.balign 16
rm_stack:
	.fill	2048, 1, 0
rm_stack_end:

	.balign 4096
rm_text_start:
	.code16
	cli
	/* CS := the area's segment, so that offsets are area offsets. */
	ljmpw	$0, $RM_OFF(rm_16)
	seg_reloc_here
rm_16:
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	/* Processors pass through one at a time: they share the stack. */
2:	lock btsl $0, RM_OFF(rm_tr_lock)
	jnc	3f
	pause
	jmp	2b
3:
	lidtl	RM_OFF(rm_null_idt)
	lgdtl	RM_OFF(rm_gdt_desc)
	movl	%cr0, %eax
	orl	$1, %eax			/* PE */
	movl	%eax, %cr0
	ljmpl	$0x08, $RM_OFF(rm_32)
4:
	lin_reloc (4b - 6)

	.code32
rm_32:
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	/* %ebx = the area's physical address. */
	movl	$0, %ebx
5:
	lin_reloc (5b - 4)
	leal	RM_OFF(rm_stack_end)(%ebx), %esp

	movl	RM_OFF(rm_tr_cr4)(%ebx), %eax
	movl	%eax, %cr4
	leal	RM_OFF(rm_tr_pgd)(%ebx), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	movl	RM_OFF(rm_tr_efer)(%ebx), %eax
	movl	RM_OFF(rm_tr_efer + 4)(%ebx), %edx
	wrmsr
	/* PG, WP, AM, NE, ET, MP, PE: long mode becomes active. */
	movl	$0x80050033, %eax
	movl	%eax, %cr0
	pushl	$0x10
	leal	RM_OFF(rm_64)(%ebx), %eax
	pushl	%eax
	lretl

	.code64
rm_64:
	leaq	rm_stack_end(%rip), %rsp
	jmpq	*rm_tr_entry(%rip)

	.balign 8
rm_null_idt:
	.word	0
	.quad	0
rm_ro_end:

/* Page tables: the top level (entry 0 the identity map of the first
 * 2 MiB, the kernel half copied at set-up), then that identity map. */
	.balign 4096
rm_tr_pgd:
6:	.quad	RM_OFF(rm_ident_pud) + 0x63
	.fill	511, 8, 0
	lin_reloc 6b
rm_ident_pud:
7:	.quad	RM_OFF(rm_ident_pmd) + 0x63
	.fill	511, 8, 0
	lin_reloc 7b
rm_ident_pmd:
	.quad	0xe3				/* 2 MiB at 0, writable, executable */
	.fill	511, 8, 0
	.globl	realmode_blob_end
realmode_blob_end:

	.subsection 2
rm_seg_relocs_end:
	.subsection 4
rm_lin_relocs_end:

	.section .note.GNU-stack, "", @progbits
