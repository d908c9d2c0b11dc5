// The per-area read lock: found without mmap_lock, refused while the area is
// write-locked, and a fault under it that needs mmap_lock gives the lock
// back and asks for a retry.
#include "rmap_fixture.h"

using namespace tarvo;

namespace mm_rmap_test {
namespace {

using AreaLocks = RmapTest;

TEST_F(AreaLocks, FoundOutsideWriteSectionsOnly)
{
	vm_area_struct* a = map_anon(&mm, BASE, 4);
	vm_area_struct* got = area_read_lock_by_addr(&mm, BASE + P);
	ASSERT_EQ(got, a);
	EXPECT_TRUE(rwsem_is_locked(&a->vm_lock));
	area_read_unlock(got);
	EXPECT_EQ(area_read_lock_by_addr(&mm, BASE + 4 * P), nullptr) << "a hole";

	mmap_write_lock(&mm);
	EXPECT_NE(area_read_lock_by_addr(&mm, BASE), nullptr) << "not stamped yet: readers still enter";
	area_read_unlock(a);
	area_write_lock(a);
	EXPECT_EQ(area_read_lock_by_addr(&mm, BASE), nullptr) << "write-locked until the write side is released";
	mmap_write_downgrade(&mm);
	got = area_read_lock_by_addr(&mm, BASE);
	EXPECT_EQ(got, a) << "a downgrade releases the areas";
	if (got)
		area_read_unlock(got);
	mmap_read_unlock(&mm);
}

TEST_F(AreaLocks, AFaultNeedingMmapLockRetries)
{
	vm_area_struct* a = map_anon(&mm, BASE, 4);
	vm_area_struct* got = area_read_lock_by_addr(&mm, BASE);
	ASSERT_EQ(got, a);
	mmap_write_lock(&mm); // held elsewhere: the anonymous record cannot be made now
	EXPECT_EQ(handle_mm_fault(got, BASE, FAULTF_WRITE | FAULTF_AREA_LOCK, nullptr), VM_FAULT_AGAIN);
	EXPECT_FALSE(rwsem_is_locked(&a->vm_lock)) << "the area's lock was given back";
	EXPECT_EQ(a->anon, nullptr);
	mmap_write_unlock(&mm);

	got = area_read_lock_by_addr(&mm, BASE);
	ASSERT_EQ(got, a);
	EXPECT_EQ(handle_mm_fault(got, BASE, FAULTF_WRITE | FAULTF_AREA_LOCK, nullptr), 0u);
	area_read_unlock(got);
	EXPECT_NE(a->anon, nullptr);
	EXPECT_NE(user_entry_at(&mm, BASE), 0u);
}

} // namespace
} // namespace mm_rmap_test
