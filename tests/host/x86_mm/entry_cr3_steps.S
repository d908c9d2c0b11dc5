/*
 * The value steps of the entry code's table switch, assembled for the host
 * with the features fixed at assembly time instead of patched: each
 * function takes a CR3 value in %rdi and returns the switched one. The
 * pending user-identifier flushes are read %gs-relative, as in the kernel;
 * the test points the GS base at a translation state of its own.
 */
#define __ASSEMBLY__
#define ENTRY_CR3_FIXED_FEATURES
#include <asm/entry_cr3.h>

	.set	_ZN5tarvo12cpu_tlbstateE, 0
	.set	host_pcid, 0

/* Emits insn exactly where patching would leave it. */
.macro ALT_NOPS_WHEN feature, flags, insn:vararg
	.if \feature == X86_FEATURE_PCID_NR
	.set	.Lpresent\@, host_pcid
	.else
	.set	.Lpresent\@, 1
	.endif
	.if .Lpresent\@ == \flags
	\insn
	.endif
.endm

.macro CR3_STEP name, pcid, body:vararg
	.text
	.globl	\name
	.type	\name, @function
\name:
	.set	host_pcid, \pcid
	\body
	movq	%rdi, %rax
	ret
	.size	\name, . - \name
.endm

CR3_STEP entry_cr3_kernel_pcid, 1, KERNEL_CR3_OF %rdi
CR3_STEP entry_cr3_kernel_plain, 0, KERNEL_CR3_OF %rdi
CR3_STEP entry_cr3_user_pcid, 1, USER_CR3_OF_RDI
CR3_STEP entry_cr3_user_plain, 0, USER_CR3_OF_RDI

	.section .note.GNU-stack, "", @progbits
