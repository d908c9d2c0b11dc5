// Boot identity maps: the image, boot_params, the command line and the
// setup_data records up front; anything else when it faults.
#include "ident_map.h"
#include "console.h"
#include "layout.h"
#include "phys.h"
#include "window.h"

#include "../bootparam.h"

#include <tarvo/errno.h>

extern "C" char _head[], _end[], _pgtable[];

namespace tarvo::boot {

namespace {

constexpr u64 PHYS_MASK = 0x000ffffffffff000ULL;
constexpr u64 PUD_SIZE = 1ULL << PUD_SHIFT;
constexpr u64 PGD_SIZE = 1ULL << PGDIR_SHIFT;
constexpr u64 LEAF_FLAGS = __PAGE_KERNEL_LARGE_EXEC | _PAGE_GLOBAL; // 0x1e3
constexpr u64 TABLE_FLAGS = _KERNPG_TABLE;                           // 0x63
constexpr u64 PGT_LOW_MARK = 0x1c000;

alloc_pgt_data pgt_data;
ident_map_info mapping_info;
u64 boot_top_table;

u64* table_at(u64 entry) { return phys<u64>(entry & PHYS_MASK); }

// Next-level table behind *entry, allocated when missing; null when out of pages.
u64* next_table(ident_map_info* info, u64* entry)
{
	if (*entry & _PAGE_PRESENT)
		return table_at(*entry);
	void* page = info->alloc_pgt_page(info->context);
	if (!page)
		return nullptr;
	*entry = reinterpret_cast<unsigned long>(page) | info->kernpg_flag;
	return static_cast<u64*>(page);
}

void ident_pmd_init(ident_map_info* info, u64* pmd, u64 addr, u64 end)
{
	for (addr &= ~u64(PMD_SIZE - 1); addr < end; addr += PMD_SIZE) {
		u64* e = &pmd[(addr >> PMD_SHIFT) & (PTRS_PER_TABLE - 1)];
		if (*e & (_PAGE_PRESENT | _PAGE_PSE | _PAGE_GLOBAL))
			continue;
		*e = (addr - info->offset) | info->page_flag;
	}
}

int ident_pud_init(ident_map_info* info, u64* pud, u64 addr, u64 end)
{
	for (u64 next; addr < end; addr = next) {
		next = (addr & ~(PUD_SIZE - 1)) + PUD_SIZE;
		if (next > end || next == 0)
			next = end;
		u64* e = &pud[(addr >> PUD_SHIFT) & (PTRS_PER_TABLE - 1)];
		if ((*e & _PAGE_PRESENT) && (*e & _PAGE_PSE))
			continue;
		u64* pmd = next_table(info, e);
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info, pmd, addr, next);
	}
	return 0;
}

} // namespace

int kernel_ident_mapping_init(ident_map_info* info, u64* top, u64 start, u64 end)
{
	for (u64 next; start < end; start = next) {
		next = (start & ~(PGD_SIZE - 1)) + PGD_SIZE;
		if (next > end || next == 0)
			next = end;
		u64* e = &top[(start >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1)];
		u64* pud = next_table(info, e);
		if (!pud)
			return -ENOMEM;
		if (int err = ident_pud_init(info, pud, start, next))
			return err;
	}
	return 0;
}

void* alloc_boot_pgt_page(void* context)
{
	auto* pages = static_cast<alloc_pgt_data*>(context);
	if (pages->pgt_buf_offset >= pages->pgt_buf_size) {
		console_putstr("out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n");
		console_putstr("pages->pgt_buf_offset: 0x");
		console_puthex(pages->pgt_buf_offset);
		console_putstr("\npages->pgt_buf_size: 0x");
		console_puthex(pages->pgt_buf_size);
		console_putstr("\n");
		return nullptr;
	}
	if (pages->pgt_buf_offset == PGT_LOW_MARK) {
		console_putstr("pgt_buf running low in arch/x86/boot/compressed/ident_map_64\n");
		console_putstr("Need to raise BOOT_PGT_SIZE?\n");
		console_putstr("pages->pgt_buf_offset: 0x");
		console_puthex(pages->pgt_buf_offset);
		console_putstr("\npages->pgt_buf_size: 0x");
		console_puthex(pages->pgt_buf_size);
		console_putstr("\n");
	}
	u64 page = pages->pgt_buf + pages->pgt_buf_offset;
	pages->pgt_buf_offset += 4096;
	return phys<void>(page);
}

void add_ident_map(u64 start, u64 end)
{
	start &= ~u64(PMD_SIZE - 1);
	end = (end + PMD_SIZE - 1) & ~u64(PMD_SIZE - 1);
	if (start >= end)
		return;
	if (kernel_ident_mapping_init(&mapping_info, phys<u64>(boot_top_table), start, end))
		halt_with_error("Error: kernel_ident_mapping_init() failed\n");
}

void map_fault_page(u64 addr)
{
	addr &= ~u64(PMD_SIZE - 1);
	if (kernel_ident_mapping_init(&mapping_info, phys<u64>(boot_top_table), addr, addr + PMD_SIZE))
		halt_with_error("Error: kernel_ident_mapping_init() failed\n");
}

} // namespace tarvo::boot

void init_boot_ident_maps(tarvo::boot_params* bp)
{
	using namespace tarvo;
	using namespace tarvo::boot;

	mapping_info.alloc_pgt_page = alloc_boot_pgt_page;
	mapping_info.context = &pgt_data;
	mapping_info.page_flag = LEAF_FLAGS;
	mapping_info.kernpg_flag = TABLE_FLAGS;
	mapping_info.offset = 0;
	mapping_info.direct_gbpages = false;

	const u64 buf = reinterpret_cast<unsigned long>(_pgtable);
	u64 cr3;
	asm volatile("mov %%cr3, %0" : "=r"(cr3));
	cr3 &= PHYS_MASK;

	pgt_data.pgt_buf_offset = 0;
	if (cr3 == buf) {
		// The 32-bit entry built the first pages: keep its top level.
		pgt_data.pgt_buf = buf + BOOT_INIT_PGT_PAGES * 4096;
		pgt_data.pgt_buf_size = BOOT_PGT_SIZE - BOOT_INIT_PGT_PAGES * 4096;
		__builtin_memset(phys<void>(pgt_data.pgt_buf), 0, pgt_data.pgt_buf_size);
		boot_top_table = buf;
	} else {
		// Entered on foreign tables: build our own from the whole buffer.
		pgt_data.pgt_buf = buf;
		pgt_data.pgt_buf_size = BOOT_PGT_SIZE;
		__builtin_memset(phys<void>(buf), 0, BOOT_PGT_SIZE);
		boot_top_table = reinterpret_cast<unsigned long>(alloc_boot_pgt_page(&pgt_data));
	}

	add_ident_map(reinterpret_cast<unsigned long>(_head), reinterpret_cast<unsigned long>(_end));
	const u64 page = reinterpret_cast<unsigned long>(bp);
	add_ident_map(page, page + sizeof(*bp));
	if (u64 cmdline = boot_cmd_line_ptr(bp))
		add_ident_map(cmdline, cmdline + COMMAND_LINE_SIZE);
	bool ended = for_each_setup_data(bp, [](u64 pa, u64 len) { add_ident_map(pa, pa + len); });
	if (!ended)
		halt_with_error(window_fault_message(window_fault::setup_data_chain));

	asm volatile("mov %0, %%cr3" : : "r"(boot_top_table) : "memory");
}
