/* The start-up tables of the kernel's linker script, added to the host
   link so that the boot-parameter and initcall code finds its tables. */
SECTIONS
{
	.init.setup : {
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
	}
	.initcall.init : {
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
	}
}
INSERT AFTER .data;
