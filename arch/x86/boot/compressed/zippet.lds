/*
 * The protected-mode part of the boot image, linked at 0 and run wherever
 * it is loaded. Everything up to _bss comes from the file; the last four
 * file bytes before _bss hold the image's CRC, written by the builder.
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
	}
	/* The CRC word ends the file; the file ends at a 512-byte boundary. */
	. = ALIGN(_edata + 4, 0x200);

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
