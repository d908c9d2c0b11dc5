// An address space with anonymous mappings, faults and fork, for the
// reverse-map and walker tests.
#pragma once

#include "../mm_vma/seams.h"
#include "../mm_vma/frames.h"

#include <tarvo/mm_fault.h>
#include <tarvo/page.h>
#include <tarvo/rmap.h>

namespace mm_rmap_test {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x40000000;

inline unsigned long frame_of(tarvo::u64 e) { return (e & 0x000ffffffffff000ULL) >> 12; }

class RmapTest : public mm_vma_test::AreaTest {
protected:
	tarvo::vm_area_struct* map_anon(tarvo::mm_struct* m, unsigned long addr, unsigned long pages)
	{
		unsigned long populate;
		tarvo::mmap_write_lock(m);
		unsigned long r = tarvo::mmap_do_mapping(m, addr, pages * P, 3, 0x22 | 0x10, 0, 0, &populate);
		tarvo::vm_area_struct* a = tarvo::find_vma(m, addr);
		tarvo::mmap_write_unlock(m);
		EXPECT_EQ(r, addr);
		return a;
	}
	void write_fault(tarvo::mm_struct* m, unsigned long addr)
	{
		tarvo::vm_area_struct* a = tarvo::fault_lock_find_area(m, addr, nullptr);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(tarvo::handle_mm_fault(a, addr, tarvo::FAULTF_WRITE, nullptr), 0u);
		tarvo::mmap_read_unlock(m);
	}
	tarvo::page* page_at(tarvo::mm_struct* m, unsigned long addr)
	{
		return tarvo::user_frame_page(frame_of(tarvo::user_entry_at(m, addr)));
	}
	// A child as fork makes it: each area copied, linked to the parent's
	// anonymous family with a record of its own, and its entries copied.
	void fork_into(tarvo::mm_struct* parent, tarvo::mm_struct* child)
	{
		tarvo::mm_record_init(child);
		ASSERT_EQ(tarvo::mm_pgd_alloc(child), 0);
		tarvo::mmap_write_lock(parent);
		for (tarvo::vm_area_struct* a = tarvo::find_vma(parent, 0); a; a = tarvo::find_vma(parent, a->end)) {
			tarvo::vm_area_struct* c = tarvo::area_record_dup(a);
			ASSERT_NE(c, nullptr);
			c->mm = child;
			ASSERT_EQ(tarvo::area_fork_anon_record(c, a), 0);
			ASSERT_EQ(tarvo::area_link_new(child, c), 0);
			tarvo::area_pages_account(child, c->vm_flags, static_cast<long>(tarvo::vma_pages(c)));
			if (c->vm_flags & tarvo::vmf::account)
				tarvo::vm_acct_memory(static_cast<long>(tarvo::vma_pages(c)));
			ASSERT_EQ(tarvo::copy_area_tables(c, a), 0);
		}
		tarvo::mmap_write_unlock(parent);
	}
};

} // namespace mm_rmap_test
