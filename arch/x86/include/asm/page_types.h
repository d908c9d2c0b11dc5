// The kernel's address-space layout constants, usable from assembly too.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1 << PAGE_SHIFT)
#define PMD_SHIFT 21
#define PMD_SIZE (1 << PMD_SHIFT)
#define PUD_SHIFT 30
#define PGDIR_SHIFT 39
#define PTRS_PER_TABLE 512

// The kernel image is linked for physical 16 MiB and mapped at
// __START_KERNEL_map + physical address.
#define __START_KERNEL_map 0xffffffff80000000
#define LOAD_PHYSICAL_ADDR 0x1000000
#define __START_KERNEL (__START_KERNEL_map + LOAD_PHYSICAL_ADDR)
#define KERNEL_IMAGE_SIZE (512 * 1024 * 1024)

// The direct mapping of all physical memory.
#define PAGE_OFFSET 0xffff888000000000
// Physical addresses the early mapping can reach (64 TiB).
#define MAX_EARLY_PHYS 0x400000000000

#define THREAD_SIZE (4 * PAGE_SIZE)

// Page-table entry bits used by the start-up tables.
#define _PAGE_PRESENT 0x001
#define _PAGE_RW 0x002
#define _PAGE_ACCESSED 0x020
#define _PAGE_DIRTY 0x040
#define _PAGE_PSE 0x080
#define _PAGE_GLOBAL 0x100
// Intermediate table entries of the start-up tables.
#define _KERNPG_TABLE 0x063
// 2 MiB leaf entries of the start-up tables.
#define __PAGE_KERNEL_LARGE_EXEC 0x0e3
