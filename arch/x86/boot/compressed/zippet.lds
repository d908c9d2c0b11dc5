/*
 * The protected-mode part of the boot image, linked at 0 and run wherever
 * it is loaded. Everything up to _bss comes from the file; the file ends
 * with the end mark and the image's CRC, written by the builder.
 *
 * A loader may bring only the start of a cut file. The head therefore
 * carries, ahead of the payload, everything that reports a short image: the
 * check and the early console with what it calls (their code and read-only
 * data; their variables are zero-initialised). The head ends with its own
 * mark, which the entries check before they run any of it.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry32)

SECTIONS
{
	. = 0;
	.head.text : {
		_head = .;
		KEEP(*(.head.text))
		*(.head.data)
		*/compressed/image_check.cpp.o(.text .text.* .rodata .rodata.*)
		*/compressed/console.cpp.o(.text .text.* .rodata .rodata.*)
		*/compressed/early_serial.cpp.o(.text .text.* .rodata .rodata.*)
		*/compressed/boot_world.cpp.o(.text .text.* .rodata .rodata.*)
		*/compressed/boot_string.cpp.o(.text .text.* .rodata .rodata.*)
		*/compressed/mem.cpp.o(.text .text.* .rodata .rodata.*)
		*/compressed/mem_ops.cpp.o(.text .text.* .rodata .rodata.*)
		*/lib/boot_cmdline.cpp.o(.text .text.* .rodata .rodata.*)
		. = ALIGN(4);
		KEEP(*(.head.end))
	}
	.rodata..compressed : {
		KEEP(*(.rodata..compressed))
	}
	.text : {
		_text = .;
		*(.text .text.*)
		_etext = .;
	}
	.rodata : {
		_rodata = .;
		*(.rodata .rodata.*)
		. = ALIGN(16);
		KEEP(*(.rodata.kernel_info))
		_erodata = .;
	}
	.got : { *(.got) *(.igot.*) }
	.got.plt : { *(.got.plt) }
	.dynamic : { *(.dynamic) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }
	.rela.dyn : { *(.rela.*) }

	. = ALIGN(4096);
	.data : {
		_data = .;
		*(.data .data.*)
		. = ALIGN(8);
		_edata = .;
		/* The end mark, then the CRC word; the file ends at a 512-byte boundary. */
		. = ALIGN(. + 8, 0x200) - 8;
		KEEP(*(.image_end))
		. += 4;
	}

	.bss (NOLOAD) : {
		_bss = .;
		KEEP(*(.bss.stack))
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		_ebss = .;
	}
	. = ALIGN(4096);
	.pgtable (NOLOAD) : {
		_pgtable = .;
		. += 0x20000;
		top_pgtable = .;
		. += 0x1000;
	}
	_end = .;

	/DISCARD/ : {
		*(.eh_frame) *(.note.*) *(.comment) *(.interp) *(.plt) *(.plt.*)
	}
}

ASSERT(SIZEOF(.got) <= 0x18, "the decompressor must not use a GOT")
ASSERT(SIZEOF(.got.plt) <= 0x18, "the decompressor must not use a PLT")
ASSERT(SIZEOF(.rela.dyn) == 0, "absolute relocations in the decompressor: it must be position independent")
ASSERT(entry64 == 0x200, "the 64-bit entry must be at +0x200")
ASSERT(head_end_mark < input_data, "the head's resident part must precede the payload")
ASSERT(image_end_mark == _bss - 8, "the end mark must be the file's last word before the CRC")
