/* The real-mode setup, linked at offset 0 of its segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
	. = 0;
	.bstext : { *(.bstext) }
	. = 0x1f1;
	.header : { *(.header) }
	.entrytext : { *(.entrytext) }
	.inittext : { *(.inittext) }
	.text : { *(.text .text.*) }
	.text32 : { *(.text32) }
	. = ALIGN(16);
	.rodata : { *(.rodata .rodata.*) }
	. = ALIGN(16);
	.data : { *(.data .data.*) }
	.signature : {
		setup_sig_at = .;
		KEEP(*(.signature))
	}
	. = ALIGN(16);
	.bss : {
		__bss_start = .;
		*(.dynbss)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
		_end = .;
	}
	/DISCARD/ : { *(.note*) *(.eh_frame) *(.comment) }
}

ASSERT(hdr == 0x1f1, "the setup header must start at 0x1f1")
ASSERT(_start == 0x200, "the real-mode jump must be at 0x200")
ASSERT(setup_sig_at + 4 <= 0x4000, "the real-mode setup is larger than 31 sectors")
ASSERT(_end <= 0x8000, "the setup's data does not fit its segment")
