// Start-up steps of physical memory management, in their order of call.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct pglist_data;

// Architecture set-up, once memblock describes RAM: the sparse memory map,
// then zones and descriptors. `max_zone_pfn` holds the highest frame of
// DMA, DMA32 and Normal.
void sections_init();
void zones_init(const unsigned long* max_zone_pfn);

// The memory-core start-up step: zonelists, memory-initialisation options;
// the architecture's memory set-up (memblock_release_all, banner) follows.
void mm_core_init();
void zonelists_build(pglist_data* pgdat);
void memory_banner_print();
// Real per-CPU page sets and counter differentials, once the per-CPU
// allocator runs.
void pagesets_init();
// Watermarks, reserves, counter thresholds (an initcall).
void watermarks_init();
// End of start-up: zone contiguity flags.
void mm_late_init();

// Memory-initialisation switches from the command line.
int init_on_alloc_param(char* value);
int init_on_free_param(char* value);

// Kernel image section sizes for the memory banner.
struct image_sizes {
	unsigned long code, rwdata, rodata, init, bss;
};
extern image_sizes kernel_image_sizes;

// Movable zone settings ("kernelcore", "movablecore").
int kernelcore_param(char* value);
int movablecore_param(char* value);
void movable_zone_reset_for_test();

} // namespace tarvo
