// The memory summary that the sysinfo figures and the memory report share:
// totals, free pages, and an estimate of what could be had for new work
// without swapping.
#include <tarvo/gfp.h>
#include <tarvo/mmzone.h>
#include <tarvo/vmstat.h>

namespace tarvo {

void si_meminfo(sysinfo_mem* info)
{
	info->totalram = totalram_pages();
	info->sharedram = global_node_page_state(NR_SHMEM);
	info->freeram = global_zone_page_state(NR_FREE_PAGES);
	info->bufferram = 0; // block-device buffers live in no separate cache here
	info->totalhigh = 0;
	info->freehigh = 0;
	info->mem_unit = 4096;
}

// Free pages above the reserves, plus the half of the file cache and of
// reclaimable kernel memory that reclaim can give back without falling
// below the low watermarks.
long si_mem_available()
{
	unsigned long low = 0;
	for_each_zone(z)
		low += low_wmark_pages(z);
	long available = long(global_zone_page_state(NR_FREE_PAGES)) - long(totalreserve_pages);
	unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
	pagecache -= pagecache / 2 < low ? pagecache / 2 : low;
	available += long(pagecache);
	unsigned long reclaimable =
		global_node_page_state(NR_SLAB_RECLAIMABLE_B) + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
	reclaimable -= reclaimable / 2 < low ? reclaimable / 2 : low;
	available += long(reclaimable);
	return available < 0 ? 0 : available;
}

} // namespace tarvo
