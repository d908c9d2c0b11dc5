// Identity maps with 2 MiB pages built from the image's page-table buffer,
// extended on demand by the page-fault handler.
#pragma once

#include <tarvo/types.h>

namespace tarvo {
struct boot_params;
}

namespace tarvo::boot {

// Pages handed out from the boot page-table buffer.
struct alloc_pgt_data {
	u64 pgt_buf;
	u64 pgt_buf_size;
	u64 pgt_buf_offset;
};

struct ident_map_info {
	void* (*alloc_pgt_page)(void* context);
	void* context;
	u64 page_flag;   // flags of 2 MiB leaf entries
	u64 kernpg_flag; // flags of table entries
	u64 offset;      // subtracted from physical addresses to form entries
	bool direct_gbpages;
};

[[nodiscard]] int kernel_ident_mapping_init(ident_map_info* info, u64* top, u64 start, u64 end);
void* alloc_boot_pgt_page(void* context);

void add_ident_map(u64 start, u64 end);
// Maps the 2 MiB page around addr (the page-fault path).
void map_fault_page(u64 addr);

} // namespace tarvo::boot

extern "C" void init_boot_ident_maps(tarvo::boot_params* bp);
