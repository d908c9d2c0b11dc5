// Where the initial RAM disk ends up for the code that unpacks it: in place
// when the direct mapping covers it, else copied into memory it covers,
// with the range it came from given back.
#include <asm/early_ioremap.h>
#include <asm/page_types.h>
#include <asm/setup.h>
#include <asm/setup_data.h>
#include <asm/bootparam.h>
#include <tarvo/memblock.h>
#include <tarvo/mmzone.h>
#include <tarvo/page.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>

namespace tarvo {

unsigned long initrd_start, initrd_end;

using ull = unsigned long long;

static u64 page_align(u64 v) { return (v + PAGE_SIZE - 1) & ~static_cast<u64>(PAGE_SIZE - 1); }

static void initrd_publish(u64 phys, u64 size)
{
	initrd_start = reinterpret_cast<unsigned long>(phys_to_virt(phys));
	initrd_end = initrd_start + size;
}

void initrd_place()
{
	u64 start = initrd_location(), size = initrd_length();
	if (!start || !size)
		return;
	u64 end = page_align(start + size);
	pr_info("RAMDISK: [mem %#010llx-%#010llx]\n", ull(start), ull(end - 1));

	// Every page of RAM below max_pfn is in the direct mapping.
	u64 mapped_end = static_cast<u64>(max_pfn) << PAGE_SHIFT;
	if (start + size <= mapped_end) {
		initrd_publish(start, size);
		return;
	}
	u64 area = memblock_phys_alloc_range(page_align(size), PAGE_SIZE, 0, mapped_end);
	if (!area)
		panic("Cannot find place for new RAMDISK of size %lld\n", static_cast<long long>(size));
	initrd_publish(area, size);
	pr_info("Allocated new RAMDISK: [mem %#010llx-%#010llx]\n", ull(area), ull(area + size - 1));
	early_mem_copy(phys_to_virt(area), start, size);
	pr_info("Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n", ull(start),
		ull(start + size - 1), ull(area), ull(area + size - 1));
	(void)memblock_phys_free(start, end - start);
}

} // namespace tarvo
