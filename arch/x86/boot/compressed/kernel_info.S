/* The kernel_info block that loaders find through kernel_info_offset. */
	.section .rodata.kernel_info, "a"
	.balign	4
	.globl	kernel_info
kernel_info:
	.ascii	"TToP"
	.long	kernel_info_var_len_data - kernel_info	/* size of the fixed part */
	.long	kernel_info_end - kernel_info		/* size with the variable data */
	.long	0x80000009				/* setup_type_max: types <= 9, indirect records */
kernel_info_var_len_data:
kernel_info_end:

	/* The boot heap, in the zero-initialised area. */
	.section .bss.heap, "aw", @nobits
	.balign	16
	.globl	boot_heap_area
boot_heap_area:
	.fill	0x10000, 1, 0

	.section .note.GNU-stack, "", @progbits
