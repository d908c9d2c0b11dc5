// User page-table frames over the buddy allocator and the direct mapping.
#include <asm/pgtable.h>
#include <tarvo/gfp.h>
#include <tarvo/init.h>
#include <tarvo/page.h>

#include "user_frames.h"

namespace tarvo {

namespace {
unsigned long zero_page_frame;
} // namespace

page* user_page_alloc(bool zeroed)
{
	return alloc_page(GFP_HIGHUSER_MOVABLE | (zeroed ? __GFP_ZERO : 0));
}

void user_page_get(page* p) { get_page(p); }
void user_page_put(page* p) { folio_put(page_folio(p)); }
unsigned long user_page_frame(const page* p) { return page_to_frame(p); }
page* user_frame_page(unsigned long frame) { return frame_has_map(frame) ? frame_to_page(frame) : nullptr; }
void* user_page_address(const page* p) { return page_address(p); }

u64* table_page_alloc() { return reinterpret_cast<u64*>(get_zeroed_page(GFP_KERNEL_ACCOUNT)); }
void table_page_free(u64* table) { free_page(reinterpret_cast<unsigned long>(table)); }
u64* top_table_alloc() { return toplevel_table_alloc(); }
void top_table_free(u64* table) { toplevel_table_free(table); }
void top_entry_store(u64* entry, u64 value) { toplevel_entry_set(entry, value); }
u64 table_phys(const u64* table) { return virt_to_phys(table); }
u64* table_at(u64 phys) { return static_cast<u64*>(phys_to_virt(phys)); }

unsigned long zero_frame() { return zero_page_frame; }

// The shared zero page: every read of untouched anonymous memory maps it.
static int __init zero_page_init()
{
	unsigned long addr = get_zeroed_page(GFP_KERNEL);
	if (!addr)
		return -12;
	zero_page_frame = virt_to_phys(reinterpret_cast<void*>(addr)) >> PAGE_SHIFT;
	return 0;
}
core_initcall(zero_page_init);

} // namespace tarvo
