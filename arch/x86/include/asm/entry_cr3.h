/*
 * The top-level table switch of the entry code under page-table isolation.
 *
 * Every top-level table is a pair of pages: the kernel's (full) table and,
 * in the next page, the user table, which maps the user half and only the
 * kernel pages the entry and exit code touch. Kernel entry loads the
 * kernel page, the return to user mode the user page. With process-context
 * identifiers the user table runs under the identifier of the same slot
 * with bit 11 set; both keep their translations across the switch (bit 63)
 * unless a flush of the user identifier is pending in the CPU's
 * `user_id_flush_bits`, which the exit consumes.
 *
 * The sites are patched at start-up: without isolation each switch is a
 * jump over itself, without identifiers the identifier steps are skipped.
 */
#pragma once

#define PTI_USER_TABLE_BIT	12
#define PTI_USER_ID_BIT		11
#define PTI_SWITCH_MASK		((1 << PTI_USER_TABLE_BIT) | (1 << PTI_USER_ID_BIT))
#define CR3_NOFLUSH_BIT		63
#define CR3_ID_MASK		0x7ff

/* Feature numbers (word * 32 + bit), checked against the C++ ones. */
#define X86_FEATURE_PCID_NR	(4 * 32 + 17)
#define X86_FEATURE_PTI_NR	(7 * 32 + 11)

/* This CPU's pending user-identifier flushes, %gs-relative. */
#define TLB_USER_FLUSH_BITS	(_ZN5tarvo12cpu_tlbstateE + 22)

#ifdef __ASSEMBLY__

/* The site holds `insn`; start-up patching replaces it with NOPs when the
 * feature is present (flags 0) or absent (flags 1). (Host tests of the
 * value steps below define their own, decided when they assemble.) */
#ifndef ENTRY_CR3_FIXED_FEATURES
.macro ALT_NOPS_WHEN feature, flags, insn:vararg
.Lalt_site_\@:
	\insn
.Lalt_site_end_\@:
	.pushsection .altinstructions, "a"
	.long	.Lalt_site_\@ - .
	.long	.Lalt_site_end_\@ - .
	.word	\feature
	.word	\flags
	.byte	.Lalt_site_end_\@ - .Lalt_site_\@
	.byte	0
	.popsection
.endm
#endif

/* \reg: from either table's CR3 value to the kernel table's, keeping the
 * identifier's translations where identifiers are in use. */
.macro KERNEL_CR3_OF reg
	ALT_NOPS_WHEN X86_FEATURE_PCID_NR, 1, btsq $CR3_NOFLUSH_BIT, \reg
	andq	$(~PTI_SWITCH_MASK), \reg
.endm

/* Kernel entry from the user table: load the kernel page of the pair.
 * Clobbers \scratch; no memory is touched. */
.macro SWITCH_TO_KERNEL_CR3 scratch
	ALT_NOPS_WHEN X86_FEATURE_PTI_NR, 0, jmp .Lkernel_cr3_done_\@
	movq	%cr3, \scratch
	KERNEL_CR3_OF \scratch
	movq	\scratch, %cr3
.Lkernel_cr3_done_\@:
.endm

/* %rdi: the kernel-table value of CR3 on entry, the user-table value on
 * exit. Takes the pending flush of the slot's user identifier. Clobbers
 * %rax; needs the kernel GS base. */
.macro USER_CR3_OF_RDI
	ALT_NOPS_WHEN X86_FEATURE_PCID_NR, 0, jmp .Lno_id_\@
	movl	%edi, %eax
	andl	$CR3_ID_MASK, %eax
	btrw	%ax, %gs:TLB_USER_FLUSH_BITS
	jc	.Lflush_\@
	btsq	$CR3_NOFLUSH_BIT, %rdi
.Lflush_\@:
	orq	$(1 << PTI_USER_ID_BIT), %rdi
.Lno_id_\@:
	orq	$(1 << PTI_USER_TABLE_BIT), %rdi
.endm

/* Return to user mode: load the user page of the pair. Clobbers %rdi and
 * %rax; needs the kernel GS base and a stack the user table maps. */
.macro SWITCH_TO_USER_CR3
	ALT_NOPS_WHEN X86_FEATURE_PTI_NR, 0, jmp .Luser_cr3_done_\@
	movq	%cr3, %rdi
	USER_CR3_OF_RDI
	movq	%rdi, %cr3
.Luser_cr3_done_\@:
.endm

/* Entries that may arrive on either table (NMI, debug, double fault,
 * machine check): remember CR3 in %r14 and load the kernel page if the
 * user one was in place. Clobbers %rax. */
.macro PARANOID_SWITCH_TO_KERNEL_CR3
	ALT_NOPS_WHEN X86_FEATURE_PTI_NR, 0, jmp .Lparanoid_cr3_done_\@
	movq	%cr3, %r14
	testq	$(1 << PTI_USER_TABLE_BIT), %r14
	jz	.Lparanoid_cr3_done_\@
	movq	%r14, %rax
	KERNEL_CR3_OF %rax
	movq	%rax, %cr3
.Lparanoid_cr3_done_\@:
.endm

/* The way back: the user table again when %r14 says it was loaded.
 * Clobbers %rdi and %rax; needs the kernel GS base. */
.macro PARANOID_RESTORE_CR3
	ALT_NOPS_WHEN X86_FEATURE_PTI_NR, 0, jmp .Lparanoid_restore_done_\@
	testq	$(1 << PTI_USER_TABLE_BIT), %r14
	jz	.Lparanoid_restore_done_\@
	movq	%r14, %rdi
	andq	$(~PTI_SWITCH_MASK), %rdi	/* the kernel value, flushing */
	USER_CR3_OF_RDI
	movq	%rdi, %cr3
.Lparanoid_restore_done_\@:
.endm

#endif
