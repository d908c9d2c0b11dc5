// Temporary mappings of physical memory for start-up code that runs before
// the vmalloc area exists: eight slots of up to 64 pages each, in fixed
// slots 512 to 1023, backed by one page table reserved in the image.
#pragma once

#include <asm/pgtable.h>

namespace tarvo {

constexpr unsigned int FIX_BTMAP_END = 512;
constexpr unsigned int FIX_BTMAP_BEGIN = 1023;
constexpr unsigned int NR_FIX_BTMAPS = 64;
constexpr unsigned int FIX_BTMAPS_SLOTS = 8;
constexpr unsigned long EARLY_IOREMAP_CHUNK = NR_FIX_BTMAPS * PAGE_SIZE;

// Kernel protection for device memory: uncached.
constexpr pteval_t __PAGE_KERNEL_IO = __PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT;

// Start-up: slot addresses (every slot must be free) and the page table
// hooked into the reference table for the slots' 2 MiB.
void early_ioremap_slots_init();
void early_ioremap_table_init();
// From now on the regular fixed-slot mapper writes the entries.
void early_ioremap_after_paging();

// Writes one entry of the reserved page table; an empty protection clears it.
void early_fixmap_set(unsigned int index, u64 phys, pteval_t prot);

// Map [phys, phys + size): the address of phys, or NULL.
void* __early_ioremap(u64 phys, unsigned long size, pteval_t prot);
void* early_ioremap_io(u64 phys, unsigned long size);
void* early_memremap(u64 phys, unsigned long size);
void* early_memremap_readonly(u64 phys, unsigned long size);
void* early_memremap_with_prot(u64 phys, unsigned long size, pteval_t prot);
void early_iounmap(void* addr, unsigned long size);
void early_mem_unmap(void* addr, unsigned long size);

// Copies physical memory through the slots, one mapped chunk at a time.
void early_mem_copy(void* dest, u64 src, unsigned long size);
// Bytes of the next chunk: a chunk never spans more than one slot.
inline unsigned long early_mem_copy_chunk(u64 src, unsigned long left)
{
	unsigned long room = EARLY_IOREMAP_CHUNK - (src & (PAGE_SIZE - 1));
	return left < room ? left : room;
}

// Slots still in use; a late start-up check reports them.
unsigned int early_ioremap_slots_in_use();

extern bool early_ioremap_debug;

} // namespace tarvo
