// Fixed numbers of the decompressor's memory layout and of the processor
// state it sets up; shared by the assembly entries and the C++ code.
#pragma once

// LOAD_PHYSICAL_ADDR (where the kernel is linked, the lowest place it runs)
// and KERNEL_IMAGE_SIZE (its mapping area) come from here.
#include <asm/page_types.h>

#define MIN_KERNEL_ALIGN 0x200000

#define BOOT_STACK_SIZE 0x4000
#define BOOT_HEAP_SIZE 0x10000
#define BOOT_PGT_SIZE 0x20000
// Pages the 32-bit entry uses for its 0-4 GiB identity map.
#define BOOT_INIT_PGT_PAGES 6

// Ends the head's resident part and the file's bytes: a loader that brought
// only the start of the file leaves zeros (or stale bytes) there.
#define IMAGE_END_MAGIC 0x646e455a // "ZEnd"

// Offsets in boot_params.
#define BP_SCRATCH 0x1e4
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE 0x260

// Selectors of the boot GDT.
#define BOOT_CS32 0x08
#define BOOT_CS64 0x10
#define BOOT_DS 0x18
#define BOOT_TSS 0x20

#define X86_CR4_PAE 0x20
#define X86_CR4_LA57 0x1000
// CR4 bits kept on the 64-bit entry: PAE, MCE, LA57. OSFXSR goes, so no SSE.
#define CR4_KEEP_MASK 0x1060
// Paging, alignment mask, write protect, numeric error, extension type, monitor coprocessor, protection.
#define BOOT_CR0 0x80050033

#define MSR_EFER 0xc0000080
#define EFER_LME_BIT 8
#define MSR_IA32_MISC_ENABLE 0x1a0
#define MSR_XD_DISABLE_BIT 34
#define MSR_K7_HWCR 0xc0010015

// CPUID 1 EDX: fpu msr pae cx8 cmov fxsr sse sse2.
#define REQUIRED_EDX 0x07008161
#define SSE_MASK 0x06000000
