// Segment selectors of the kernel's global descriptor table.
#pragma once

#define GDT_ENTRY_KERNEL32_CS 1
#define GDT_ENTRY_KERNEL_CS 2
#define GDT_ENTRY_KERNEL_DS 3
#define GDT_ENTRIES 16

#define __KERNEL32_CS (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)

#define NUM_EXCEPTION_VECTORS 32
// Bytes of each early exception stub: the stubs form an array.
#define EARLY_IDT_HANDLER_SIZE 16
