// Per-CPU entry areas: pages at fixed kernel addresses, under one top-level
// entry that every address space shares, through which the processor
// reaches a CPU's descriptor table, task-state segment and the stacks it
// switches to on entry. The per-CPU memory behind them stays writable at
// its per-CPU address; the aliases here are what the processor is given.
//
// The region's first page is the read-only alias of the interrupt
// descriptor table; area i follows at CPU_ENTRY_AREA_PER_CPU + i * 0x3b000.
#pragma once

#include <asm/cpu_setup.h>
#include <asm/percpu.h>
#include <asm/pgtable.h>
#include <tarvo/types.h>

namespace tarvo {

constexpr unsigned long CPU_ENTRY_AREA_RO_IDT = CPU_ENTRY_AREA_BASE;
constexpr unsigned long CPU_ENTRY_AREA_PER_CPU = CPU_ENTRY_AREA_BASE + PAGE_SIZE;
constexpr unsigned long CPU_ENTRY_AREA_SIZE = 0x3b000;
constexpr unsigned int CPU_ENTRY_AREA_PGD = 508;

// Offsets inside one area. Pages no row of entry_area_layout covers are
// guard pages: never mapped, so an access faults.
constexpr unsigned long ENTRY_AREA_GDT = 0x0;
constexpr unsigned long ENTRY_AREA_ENTRY_STACK = 0x1000;
constexpr unsigned long ENTRY_AREA_TSS = 0x2000;
// The exception-stack block: a guard page, then each stack followed by a
// guard page, in the order of the interrupt-stack slots 1, 2, 3, 4 (two
// more slots, for encrypted guests, are never mapped here).
constexpr unsigned long ENTRY_AREA_STACKS = 0x7000;
constexpr unsigned long ENTRY_AREA_STACK_STRIDE = 0x3000;
constexpr unsigned long ENTRY_AREA_DEBUG_STORE = 0x1a000;
constexpr unsigned long ENTRY_AREA_DS_BUFFERS = 0x1b000;
constexpr unsigned int ENTRY_AREA_DS_BUFFER_PAGES = 32;

// The four mapped exception stacks, 8 KiB each, back to back in their
// per-CPU storage (double fault, NMI, debug, machine check).
constexpr unsigned int ENTRY_AREA_NR_STACKS = 4;
constexpr unsigned long ENTRY_AREA_STACK_SIZE = 8192;

// A protection-none entry: not present, marked by the global bit.
constexpr pteval_t __PAGE_NONE = 0x120;

// What backs a range of an area.
enum class entry_area_backing : u8 {
	gdt,              // the CPU's gdt_page
	entry_stack,      // the CPU's entry_stack_storage
	tss,              // the CPU's cpu_tss_rw
	exception_stacks, // the CPU's exception_stack_storage
	debug_store,      // the CPU's cpu_debug_store
	none,             // protection-none entries whose tables must exist
};

struct entry_area_range {
	unsigned long offset; // in the area
	unsigned int pages;
	entry_area_backing backing;
	unsigned long backing_offset; // bytes into the backing storage
	pteval_t prot;                // before __default_kernel_pte_mask
	bool intel_only;              // the debug store exists only there
};

// The layout of one area, in mapping order.
inline constexpr entry_area_range entry_area_layout[] = {
	{ ENTRY_AREA_GDT, 1, entry_area_backing::gdt, 0, __PAGE_KERNEL_RO, false },
	{ ENTRY_AREA_ENTRY_STACK, 1, entry_area_backing::entry_stack, 0, __PAGE_KERNEL, false },
	{ ENTRY_AREA_TSS, 5, entry_area_backing::tss, 0, __PAGE_KERNEL_RO, false },
	{ 0x8000, 2, entry_area_backing::exception_stacks, 0x0000, __PAGE_KERNEL, false },
	{ 0xb000, 2, entry_area_backing::exception_stacks, 0x2000, __PAGE_KERNEL, false },
	{ 0xe000, 2, entry_area_backing::exception_stacks, 0x4000, __PAGE_KERNEL, false },
	{ 0x11000, 2, entry_area_backing::exception_stacks, 0x6000, __PAGE_KERNEL, false },
	{ ENTRY_AREA_DEBUG_STORE, 1, entry_area_backing::debug_store, 0, __PAGE_KERNEL, true },
	{ ENTRY_AREA_DS_BUFFERS, ENTRY_AREA_DS_BUFFER_PAGES, entry_area_backing::none, 0, __PAGE_NONE, true },
};

// The address of the area with the given number.
constexpr unsigned long entry_area_address(unsigned int index)
{
	return CPU_ENTRY_AREA_PER_CPU + static_cast<unsigned long>(index) * CPU_ENTRY_AREA_SIZE;
}

// Top of interrupt stack `ist` (1-based) of an exception-stack block.
constexpr unsigned long entry_area_ist_top(unsigned long stacks, unsigned int ist)
{
	return stacks + ist * ENTRY_AREA_STACK_STRIDE;
}

// The page-table entry for a frame: a present protection is limited to
// what the processor supports and made global where it has global pages;
// a non-present, non-empty one keeps the frame bits inverted so that it
// never names a real frame. Empty stays empty.
constexpr pteval_t entry_area_entry(u64 phys, pteval_t prot, pteval_t supported, bool global_pages)
{
	if (prot & _PAGE_PRESENT) {
		prot &= supported;
		if (global_pages)
			prot |= _PAGE_GLOBAL;
		return (phys & PTE_PFN_MASK) | prot;
	}
	if (!prot)
		return 0;
	return (~phys & PTE_PFN_MASK) | prot;
}

struct entry_stack_page {
	unsigned long words[PAGE_SIZE / sizeof(unsigned long)];
} __attribute__((aligned(PAGE_SIZE)));

struct exception_stacks_block {
	char stacks[ENTRY_AREA_NR_STACKS][ENTRY_AREA_STACK_SIZE];
} __attribute__((aligned(PAGE_SIZE)));

struct debug_store_page {
	char bytes[PAGE_SIZE];
} __attribute__((aligned(PAGE_SIZE)));

// The CPU's area number (its CPU number: no randomisation).
DECLARE_PER_CPU(unsigned int, entry_area_index);
// The CPU's exception-stack block in its area (area + ENTRY_AREA_STACKS).
DECLARE_PER_CPU(unsigned long, entry_area_stacks);
DECLARE_PER_CPU(entry_stack_page, entry_stack_storage);
DECLARE_PER_CPU(exception_stacks_block, exception_stack_storage);
DECLARE_PER_CPU(debug_store_page, cpu_debug_store);

unsigned long get_cpu_entry_area(unsigned int cpu);

// Top of the CPU's entry stack: the privilege-0 stack of its TSS.
inline unsigned long entry_stack_top(unsigned int cpu)
{
	return get_cpu_entry_area(cpu) + ENTRY_AREA_ENTRY_STACK + PAGE_SIZE;
}

// Writes one entry of the region (creating missing tables) and flushes it
// from this CPU's TLB.
void entry_area_set_pte(unsigned long va, u64 phys, pteval_t prot);
// Maps `pages` pages of a static per-CPU variable's copy at va.
void entry_area_map_percpu_pages(unsigned long va, const void* percpu_addr, unsigned int pages, pteval_t prot);
// Maps every possible CPU's area; once, at boot, before other CPUs run.
void entry_areas_setup();

} // namespace tarvo
