// Driver mapping helpers over the fault core's tables: raw frames, kernel
// pages and frames inserted from a fault hook.
#include "seams.h"
#include "frames.h"

#include <tarvo/errno.h>
#include <tarvo/mm_fault.h>
#include <tarvo/page.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x80000000;
constexpr u64 PROT = 0x8000000000000027ULL;

const vm_operations_struct device_ops{};

class DriverMaps : public AreaTest {
protected:
	vm_area_struct* device_area(unsigned long pages, unsigned long flags)
	{
		mmap_write_lock(&mm);
		vm_area_struct* a = vma_alloc_for_mm(&mm);
		a->start = BASE;
		a->end = BASE + pages * P;
		a->vm_flags = flags;
		a->vm_ops = &device_ops;
		a->entry_protection = PROT;
		EXPECT_EQ(area_link_new(&mm, a), 0);
		mmap_write_unlock(&mm);
		return a;
	}
	static constexpr unsigned long SHARED_RW =
		vmf::read | vmf::write | vmf::shared | vmf::mayread | vmf::maywrite | vmf::mayshare;
};

TEST_F(DriverMaps, RawFramesGetSpecialEntries)
{
	vm_area_struct* a = device_area(4, SHARED_RW);
	mmap_write_lock(&mm);
	EXPECT_EQ(remap_pfn_range(a, BASE + 1, 0x1000, P, PROT), -EINVAL) << "unaligned";
	ASSERT_EQ(remap_pfn_range(a, BASE, 0xfee00, 4 * P, PROT), 0);
	EXPECT_EQ(a->vm_flags & (vmf::io | vmf::pfnmap | vmf::dontexpand), vmf::io | vmf::pfnmap | vmf::dontexpand);
	EXPECT_EQ(remap_pfn_range(a, BASE, 0x1000, P, PROT), -EINVAL) << "the range is mapped already";
	mmap_write_unlock(&mm);
	for (unsigned long i = 0; i < 4; i++) {
		const u64 e = user_entry_at(&mm, BASE + i * P);
		EXPECT_EQ((e >> 12) & 0xffffffffffULL, 0xfee00 + i);
		EXPECT_TRUE(e & 0x200) << "special";
	}
	EXPECT_EQ(leaf_entry_page(a, BASE, user_entry_at(&mm, BASE)), nullptr);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0);
	ASSERT_EQ(vm_munmap(&mm, BASE, 4 * P), 0) << "unmapping touches no descriptor";
}

TEST_F(DriverMaps, CopyOnWriteAreasTakeTheWholeRange)
{
	vm_area_struct* a = device_area(4, vmf::read | vmf::mayread | vmf::maywrite);
	mmap_write_lock(&mm);
	EXPECT_EQ(remap_pfn_range(a, BASE, 0x2000, 2 * P, PROT), -EINVAL);
	ASSERT_EQ(remap_pfn_range(a, BASE, 0x2000, 4 * P, PROT), 0);
	EXPECT_EQ(a->page_offset, 0x2000u) << "the offset records the first frame";
	mmap_write_unlock(&mm);
}

TEST_F(DriverMaps, KernelPagesAreCountedAndReleased)
{
	vm_area_struct* a = device_area(3, SHARED_RW);
	page* pages[3];
	for (page*& p : pages)
		p = user_page_alloc(true);
	mmap_write_lock(&mm);
	EXPECT_EQ(vm_insert_page(a, BASE + 3 * P, pages[0]), -EFAULT);
	EXPECT_EQ(vm_map_pages(a, pages, 2), -ENXIO) << "fewer pages than the area";
	a->page_offset = 0;
	ASSERT_EQ(vm_map_pages_zero(a, pages, 3), 0);
	EXPECT_TRUE(a->vm_flags & vmf::mixedmap);
	EXPECT_EQ(vm_insert_page(a, BASE, pages[1]), -EBUSY);
	mmap_write_unlock(&mm);
	EXPECT_EQ(page_ref_count(pages[1]), 2);
	EXPECT_EQ(pages[1]->mapcount, 0);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 3);
	EXPECT_EQ(leaf_entry_page(a, BASE + P, user_entry_at(&mm, BASE + P)), pages[1]);
	ASSERT_EQ(vm_munmap(&mm, BASE, 3 * P), 0);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0);
	for (page* p : pages) {
		EXPECT_EQ(page_ref_count(p), 1);
		EXPECT_EQ(p->mapcount, -1);
		user_page_put(p);
	}
}

TEST_F(DriverMaps, FramesFromAFaultHook)
{
	vm_area_struct* a = device_area(2, SHARED_RW | vmf::pfnmap | vmf::io);
	mmap_read_lock(&mm);
	EXPECT_EQ(vmf_insert_pfn(a, BASE + 2 * P, 0x3000), VM_FAULT_BUS_ERROR);
	EXPECT_EQ(vmf_insert_pfn(a, BASE + P + 12, 0x3000), VM_FAULT_HANDLED);
	EXPECT_EQ(vmf_insert_pfn(a, BASE + P, 0x4000), VM_FAULT_HANDLED) << "an existing entry is left";
	mmap_read_unlock(&mm);
	EXPECT_EQ((user_entry_at(&mm, BASE + P) >> 12) & 0xffffffffffULL, 0x3000u);
}

} // namespace
} // namespace mm_vma_test
