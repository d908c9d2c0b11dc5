// What user page tables take from the page allocator: data frames with their
// descriptors, table pages, and the shared zero page. The image builds these
// over the buddy allocator and the direct mapping (user_frames.cpp); host
// tests build them over an arena of their own.
#pragma once

#include <tarvo/mm_types.h>
#include <tarvo/types.h>

namespace tarvo {

// A data page with one reference, its mapping count at -1 (unmapped); or null.
page* user_page_alloc(bool zeroed);
void user_page_get(page* p);
// Drops a reference; the last frees the page.
void user_page_put(page* p);
unsigned long user_page_frame(const page* p);
// The descriptor of a frame, or null when it has none.
page* user_frame_page(unsigned long frame);
void* user_page_address(const page* p);

// A zeroed table page, or null; and its release.
u64* table_page_alloc();
void table_page_free(u64* table);
// The top-level table, with the kernel's half filled in where there is
// one, or null; its release; and the store of one of its entries.
u64* top_table_alloc();
void top_table_free(u64* table);
void top_entry_store(u64* entry, u64 value);
// Table page <-> the physical address an entry holds.
u64 table_phys(const u64* table);
u64* table_at(u64 phys);

// Frame of the shared zero page.
unsigned long zero_frame();

} // namespace tarvo
