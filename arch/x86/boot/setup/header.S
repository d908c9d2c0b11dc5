/*
 * The first sectors of the boot image: the (builder-written) DOS and PE
 * headers, the setup header of the x86 boot protocol, and the real-mode
 * entry that a BIOS loader jumps to at offset 0x200.
 */
#include "setup_version.h"

#define STACK_SIZE 1024
#define CAN_USE_HEAP 0x80

	.code16
	.section ".bstext", "ax"
	/* DOS header, PE/COFF headers and filler: written by the image builder. */
	.fill	0x1f1, 1, 0

	.section ".header", "a"
	.globl	hdr
hdr:
	.byte	0		/* setup_sects: builder */
	.word	1		/* root_flags */
	.long	0		/* syssize: builder */
	.word	0		/* ram_size */
	.word	0xffff		/* vid_mode: normal */
	.word	0		/* root_dev */
	.word	0xaa55		/* boot_flag */

	.globl	_start
_start:
	.byte	0xeb		/* short jump to the setup code */
	.byte	start_of_setup - 1f
1:
	.ascii	"HdrS"
	.word	0x020f		/* protocol 2.15 */
	.globl	realmode_swtch
realmode_swtch:	.word	0, 0
	.word	0x1000		/* start_sys_seg */
	.word	kernel_version - 512
	.byte	0		/* type_of_loader */
	.globl	loadflags
loadflags:
	.byte	0x01		/* loaded high */
	.word	0x8000		/* setup_move_size */
	.globl	code32_start
code32_start:
	.long	0x100000
	.long	0		/* ramdisk_image */
	.long	0		/* ramdisk_size */
	.long	0		/* bootsect_kludge */
	.globl	heap_end_ptr
heap_end_ptr:
	.word	_end + STACK_SIZE - 512
	.byte	0		/* ext_loader_ver */
	.byte	0		/* ext_loader_type */
	.long	0		/* cmd_line_ptr */
	.long	0x7fffffff	/* initrd_addr_max */
	.long	0x01000000	/* kernel_alignment: 16 MiB */
	.byte	1		/* relocatable_kernel */
	.byte	21		/* min_alignment: 2 MiB */
	.word	0x0023		/* xloadflags: 64-bit entry, above 4 GiB, 5-level; handover bit by the builder */
	.long	2047		/* cmdline_size */
	.long	0		/* hardware_subarch */
	.quad	0		/* hardware_subarch_data */
	.long	0		/* payload_offset: builder */
	.long	0		/* payload_length: builder */
	.quad	0		/* setup_data */
	.quad	0x1000000	/* pref_address */
	.long	0		/* init_size: builder */
	.long	0		/* handover_offset: builder */
	.long	0		/* kernel_info_offset: builder */

	.section ".entrytext", "ax"
start_of_setup:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Keep the loader's stack when it shares our segment; else make one. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$_end, %dx
	testb	$CAN_USE_HEAP, loadflags
	jz	1f
	movw	heap_end_ptr, %dx
1:	addw	$STACK_SIZE, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS = DS from here on. */
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$0x5a5aaa55, setup_sig
	jne	setup_bad

	movw	$__bss_start, %di
	movw	$_end + 3, %cx
	xorl	%eax, %eax
	subw	%di, %cx
	shrw	$2, %cx
	rep	stosl

	calll	setup_main

setup_bad:
	movl	$setup_bad_msg, %eax
	calll	setup_puts
die_loop:
	hlt
	jmp	die_loop

	.section ".rodata", "a"
setup_bad_msg:
	.asciz	"No setup signature found...\n"
	.globl	kernel_version
kernel_version:
	.asciz	SETUP_VERSION_STRING

	.section ".signature", "a"
	.globl	setup_sig
setup_sig:
	.long	0x5a5aaa55

	.section .note.GNU-stack, "", @progbits
