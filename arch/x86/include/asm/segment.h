// Segment selectors of the kernel's global descriptor table.
#pragma once

#define GDT_ENTRY_KERNEL32_CS 1
#define GDT_ENTRY_KERNEL_CS 2
#define GDT_ENTRY_KERNEL_DS 3
#define GDT_ENTRY_DEFAULT_USER32_CS 4
#define GDT_ENTRY_DEFAULT_USER_DS 5
#define GDT_ENTRY_DEFAULT_USER_CS 6
#define GDT_ENTRY_TSS 8
#define GDT_ENTRY_LDT 10
#define GDT_ENTRY_TLS_MIN 12
#define GDT_ENTRY_CPUNODE 15
#define GDT_ENTRIES 16

#define __KERNEL32_CS (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)
#define __USER32_CS (GDT_ENTRY_DEFAULT_USER32_CS * 8 + 3)
#define __USER_DS (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __USER_CS (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)
#define GDT_ENTRY_TSS_SELECTOR (GDT_ENTRY_TSS * 8)
#define __CPUNODE_SEG (GDT_ENTRY_CPUNODE * 8 + 3)

#define NUM_EXCEPTION_VECTORS 32
// Exception vectors for which the processor pushes an error code:
// 8, 10-14, 17, 21, 29 and 30.
#define EXCEPTION_ERRCODE_MASK 0x60227d00
// Bytes of each early exception stub: the stubs form an array.
#define EARLY_IDT_HANDLER_SIZE 16
