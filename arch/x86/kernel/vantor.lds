/*
 * Layout of the kernel image: linked at 0xffffffff81000000, loaded at
 * physical 16 MiB (or 16 MiB + k * 2 MiB; the head code adjusts).
 * Each loadable segment starts on a 2 MiB boundary so the boot image can
 * place it with large pages; in the file the segments lie 4 KiB apart
 * (the link's page size), and the boot image places them by their
 * physical addresses. The per-CPU section is linked at 0 so that
 * %gs-relative addresses are offsets into a CPU's area.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

__START_KERNEL_map = 0xffffffff80000000;

PHDRS {
	text PT_LOAD FLAGS(5);
	rodata PT_LOAD FLAGS(4);
	data PT_LOAD FLAGS(6);
	percpu PT_LOAD FLAGS(6);
	init PT_LOAD FLAGS(7);
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = 0xffffffff81000000;
	_text = .;
	phys_startup_64 = ABSOLUTE(startup_64 - __START_KERNEL_map);

	.text : AT(ADDR(.text) - __START_KERNEL_map) {
		_stext = .;
		KEEP(*(.head.text))
		*(.text.hot .text.hot.*)
		__start_lock_text = .;
		*(lock_text)
		__stop_lock_text = .;
		*(.text .text.*)
		*(.text.unlikely .text.unlikely.*)
		/* What runs while the user tables of page-table isolation are loaded. */
		. = ALIGN(0x1000);
		__entry_text_start = .;
		*(.entry.text)
		. = ALIGN(0x1000);
		__entry_text_end = .;
		_etext = .;
	} :text

	. = ALIGN(0x200000);
	.rodata : AT(ADDR(.rodata) - __START_KERNEL_map) {
		__start_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(16);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		. = ALIGN(8);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		__end_rodata = .;
	} :rodata
	.notes : AT(ADDR(.notes) - __START_KERNEL_map) {
		__start_notes = .;
		KEEP(*(.note.*))
		__stop_notes = .;
	} :rodata :note

	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - __START_KERNEL_map) {
		_sdata = .;
		/* Start-up page tables and the initial stack live in initialised
		 * data: the start-up code runs on them while it clears the bss. */
		. = ALIGN(4096);
		*(.data..page_aligned)
		/* One page below the initial stack is left unmapped at start-up,
		 * so that an overflow faults. */
		. = ALIGN(16384) + 12288;
		init_stack_guard = .;
		. += 4096;
		*(.data..init_stack)
		/* Not ".data..percpu*": that goes to its own section below. */
		*(.data .data.[!.]*)
		_edata = .;
	} :data

	.bss : AT(ADDR(.bss) - __START_KERNEL_map) {
		. = ALIGN(4096);
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		__bss_stop = .;
	} :data

	.brk : AT(ADDR(.brk) - __START_KERNEL_map) {
		__brk_base = .;
		. += 0x26000;
		*(.bss..brk)
		__brk_limit = .;
	} :data

	. = ALIGN(0x200000);
	__per_cpu_load = .;
	.data..percpu 0 : AT(__per_cpu_load - __START_KERNEL_map) {
		__per_cpu_start = .;
		*(.data..percpu..first)
		*(.data..percpu..page_aligned)
		*(.data..percpu .data..percpu.*)
		__per_cpu_end = .;
	} :percpu
	. = __per_cpu_load + SIZEOF(.data..percpu);

	. = ALIGN(0x200000);
	.init : AT(ADDR(.init) - __START_KERNEL_map) {
		__init_begin = .;
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		*(.init.data .init.data.*)
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		/* The compiler aligns the 16-byte test records to 16. */
		. = ALIGN(16);
		__start_ktests = .;
		KEEP(*(.ktests))
		__stop_ktests = .;
		/* Start-up code patching: the records, then the code copied from. */
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		KEEP(*(.altinstr_replacement))
		. = ALIGN(4);
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
		. = ALIGN(4096);
		__init_end = .;
	} :init

	_end = .;

	/* Nothing runs constructors in the kernel: refuse images that have any. */
	.init_array : { *(.init_array*) *(.ctors) *(.fini_array*) *(.dtors) }

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note.GNU-stack)
	}
}

ASSERT(SIZEOF(.init_array) == 0, "global constructors are not run in the kernel")

ASSERT(_end - _text <= 0x20000000, "kernel image larger than the 512 MiB mapping")
ASSERT(__per_cpu_end - __per_cpu_start <= 0x200000, "per-CPU data too large")
