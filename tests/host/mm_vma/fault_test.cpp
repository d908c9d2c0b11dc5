// The fault core over page tables in test memory: the zero page, first
// writes, copy-on-write reuse versus copy, fork copies, file faults with
// fault-around windows, and teardown.
#include <cstring>

#include "seams.h"
#include "frames.h"

#include <tarvo/errno.h>
#include <tarvo/mm_fault.h>
#include <tarvo/page.h>
#include <tarvo/rmap.h>
#include <tarvo/slab.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long TABLE_SPAN = 512 * P; // one leaf table
constexpr unsigned long BASE = 0x40000000;
constexpr u64 E_RW = 0x2;
constexpr u64 E_DIRTY = 0x40;
constexpr u64 E_SPECIAL = 0x200;

unsigned long frame_of(u64 e) { return (e & 0x000ffffffffff000ULL) >> 12; }

class Faults : public AreaTest {
protected:
	vm_area_struct* map_anon(mm_struct* m, unsigned long addr, unsigned long pages, unsigned long prot = 3)
	{
		unsigned long populate;
		mmap_write_lock(m);
		unsigned long r = mmap_do_mapping(m, addr, pages * P, prot, 0x22 | 0x10, 0, 0, &populate);
		vm_area_struct* a = find_vma(m, addr);
		mmap_write_unlock(m);
		EXPECT_EQ(r, addr);
		return a;
	}
	vm_fault_t fault(mm_struct* m, unsigned long addr, u32 flags)
	{
		vm_area_struct* a = fault_lock_find_area(m, addr, nullptr);
		EXPECT_NE(a, nullptr);
		if (!a)
			return VM_FAULT_BUS_ERROR;
		vm_fault_t r = handle_mm_fault(a, addr, flags, nullptr);
		mmap_read_unlock(m);
		return r;
	}
	page* page_at(mm_struct* m, unsigned long addr) { return user_frame_page(frame_of(user_entry_at(m, addr))); }
	unsigned char* bytes_at(mm_struct* m, unsigned long addr)
	{
		return static_cast<unsigned char*>(user_page_address(page_at(m, addr)));
	}

	// A child address space as fork makes it: the areas copied with their
	// anonymous chains and their entries.
	void fork_into(mm_struct* child)
	{
		mm_record_init(child);
		ASSERT_EQ(mm_pgd_alloc(child), 0);
		mmap_write_lock(&mm);
		for (vm_area_struct* a = find_vma(&mm, 0); a; a = find_vma(&mm, a->end)) {
			vm_area_struct* c = area_record_dup(a);
			ASSERT_NE(c, nullptr);
			c->mm = child;
			ASSERT_EQ(anon_vma_clone(c, a), 0);
			ASSERT_EQ(area_link_new(child, c), 0);
			area_pages_account(child, c->vm_flags, static_cast<long>(vma_pages(c)));
			if (c->vm_flags & vmf::account)
				vm_acct_memory(static_cast<long>(vma_pages(c)));
			ASSERT_EQ(copy_area_tables(c, a), 0);
		}
		mmap_write_unlock(&mm);
	}
};

TEST_F(Faults, ZeroPageThenFirstWrite)
{
	map_anon(&mm, BASE, 4);
	EXPECT_EQ(fault(&mm, BASE + 10, 0), 0u);
	u64 e = user_entry_at(&mm, BASE);
	EXPECT_EQ(frame_of(e), zero_frame()) << "a read of untouched memory maps the zero page";
	EXPECT_TRUE(e & E_SPECIAL);
	EXPECT_FALSE(e & E_RW);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 0);

	EXPECT_EQ(fault(&mm, BASE + 10, FAULTF_WRITE), 0u);
	e = user_entry_at(&mm, BASE);
	EXPECT_NE(frame_of(e), zero_frame());
	EXPECT_EQ(e & (E_RW | E_DIRTY), E_RW | E_DIRTY);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
	page* p = page_at(&mm, BASE);
	EXPECT_TRUE(page_is_anon(p));
	EXPECT_TRUE(page_test_flag(p, PG_anon_exclusive));
	EXPECT_EQ(p->index, BASE / P);
	EXPECT_EQ(bytes_at(&mm, BASE)[123], 0) << "the new page is zeroed";

	EXPECT_EQ(fault(&mm, BASE + P, FAULTF_WRITE), 0u) << "a first write allocates at once";
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 2);
	EXPECT_EQ(frames_test::live_pages(), 2);
}

TEST_F(Faults, ReadOnlyAndSharedAreas)
{
	vm_area_struct* a = map_anon(&mm, BASE, 2, 1);
	EXPECT_EQ(fault(&mm, BASE, 0), 0u);
	// A shared area with no operations cannot be faulted in.
	mmap_write_lock(&mm);
	a->vm_flags |= vmf::shared | vmf::write;
	mmap_write_unlock(&mm);
	EXPECT_EQ(fault(&mm, BASE + P, FAULTF_WRITE), VM_FAULT_BUS_ERROR);
	mmap_write_lock(&mm);
	a->vm_flags &= ~(vmf::shared | vmf::write | vmf::maywrite);
	mmap_write_unlock(&mm);
	EXPECT_EQ(fault(&mm, BASE + P, FAULTF_WRITE), VM_FAULT_BAD_ACCESS) << "a write without maywrite";
	EXPECT_EQ(fault(&mm, BASE + P, FAULTF_WRITE | FAULTF_BREAK_SHARING), VM_FAULT_BAD_ACCESS);
	EXPECT_EQ(fault(&mm, BASE + P, FAULTF_BREAK_SHARING), 0u) << "not copy-on-write: a read fault";
	EXPECT_EQ(frame_of(user_entry_at(&mm, BASE + P)), zero_frame());
}

TEST_F(Faults, ForkCopiesOnWriteUnlessTheOtherSideLetGo)
{
	map_anon(&mm, BASE, 2);
	ASSERT_EQ(fault(&mm, BASE, FAULTF_WRITE), 0u);
	ASSERT_EQ(fault(&mm, BASE + P, FAULTF_WRITE), 0u);
	bytes_at(&mm, BASE)[0] = 0xaa;
	const unsigned long parent_frame = frame_of(user_entry_at(&mm, BASE));

	mm_struct child{};
	fork_into(&child);
	EXPECT_FALSE(user_entry_at(&mm, BASE) & E_RW) << "the parent's entry is write-protected";
	EXPECT_FALSE(user_entry_at(&child, BASE) & E_RW);
	EXPECT_EQ(frame_of(user_entry_at(&child, BASE)), parent_frame);
	page* shared = page_at(&mm, BASE);
	EXPECT_EQ(page_ref_count(shared), 2);
	EXPECT_EQ(shared->mapcount, 1);
	EXPECT_FALSE(page_test_flag(shared, PG_anon_exclusive));
	EXPECT_EQ(child.rss[MM_ANONPAGES], 2);

	ASSERT_EQ(fault(&child, BASE, FAULTF_WRITE), 0u);
	const u64 ce = user_entry_at(&child, BASE);
	EXPECT_NE(frame_of(ce), parent_frame) << "the first write in the child copies";
	EXPECT_TRUE(ce & E_RW);
	EXPECT_EQ(bytes_at(&child, BASE)[0], 0xaa) << "the copy holds the parent's data";
	bytes_at(&child, BASE)[0] = 0xbb;
	EXPECT_EQ(bytes_at(&mm, BASE)[0], 0xaa) << "the parent's page is untouched";
	EXPECT_EQ(page_ref_count(shared), 1);

	ASSERT_EQ(fault(&mm, BASE, FAULTF_WRITE), 0u);
	EXPECT_EQ(frame_of(user_entry_at(&mm, BASE)), parent_frame) << "the parent is alone now: reused in place";
	EXPECT_TRUE(user_entry_at(&mm, BASE) & E_RW);

	// The second page: the child exits first, then the parent reuses.
	const unsigned long second = frame_of(user_entry_at(&mm, BASE + P));
	mm_exit_areas(&child);
	ASSERT_EQ(fault(&mm, BASE + P, FAULTF_WRITE), 0u);
	EXPECT_EQ(frame_of(user_entry_at(&mm, BASE + P)), second);
	EXPECT_EQ(frames_test::live_pages(), 2) << "the child's copy went with it";
}

TEST_F(Faults, ForkOfTheZeroPageAndReadOnlyMemory)
{
	map_anon(&mm, BASE, 1);
	map_anon(&mm, BASE + 8 * P, 1, 1);
	ASSERT_EQ(fault(&mm, BASE, 0), 0u);
	ASSERT_EQ(fault(&mm, BASE + 8 * P, 0), 0u);
	mm_struct child{};
	fork_into(&child);
	EXPECT_EQ(frame_of(user_entry_at(&child, BASE)), zero_frame());
	ASSERT_EQ(fault(&child, BASE, FAULTF_WRITE), 0u);
	EXPECT_NE(frame_of(user_entry_at(&child, BASE)), zero_frame()) << "a write to the zero page allocates";
	EXPECT_EQ(bytes_at(&child, BASE)[7], 0);
	EXPECT_EQ(child.rss[MM_ANONPAGES], 1);
	EXPECT_EQ(frame_of(user_entry_at(&mm, BASE)), zero_frame());
	mm_exit_areas(&child);
}

// A file-like backing over arena pages: `fault` hands out one page per
// offset, `on_map_around` records what it was asked for.
struct backing {
	page* pages[64] = {};
	unsigned long around_first = ~0UL, around_last = ~0UL;
};
backing* current_backing;

vm_fault_t backing_fault(fault_request* fr)
{
	page*& p = current_backing->pages[fr->page_offset % 64];
	if (!p) {
		p = user_page_alloc(true);
		if (!p)
			return VM_FAULT_OOM;
		std::memset(user_page_address(p), static_cast<int>(fr->page_offset & 0xff), P);
	}
	user_page_get(p);
	fr->hook_page = p;
	return 0;
}

vm_fault_t backing_around(fault_request*, unsigned long first, unsigned long last)
{
	current_backing->around_first = first;
	current_backing->around_last = last;
	return 0;
}

const vm_operations_struct backing_ops{.fault = backing_fault, .on_map_around = backing_around};

class FileFaults : public Faults {
protected:
	void SetUp() override
	{
		Faults::SetUp();
		current_backing = &b;
		fault_around_window = 16;
	}
	void TearDown() override
	{
		mm_exit_areas(&mm);
		for (page*& p : b.pages)
			if (p)
				user_page_put(p);
		Faults::TearDown();
	}
	// An area with the backing's hooks, `pages` long, whose offset 0 is at `addr`.
	vm_area_struct* map_file(unsigned long addr, unsigned long pages, unsigned long pgoff, unsigned long flags)
	{
		mmap_write_lock(&mm);
		vm_area_struct* a = vma_alloc_for_mm(&mm);
		a->start = addr;
		a->end = addr + pages * P;
		a->page_offset = pgoff;
		a->vm_flags = flags;
		a->vm_ops = &backing_ops;
		a->entry_protection = vm_get_page_prot(flags);
		EXPECT_EQ(area_link_new(&mm, a), 0);
		area_pages_account(&mm, flags, static_cast<long>(pages));
		mmap_write_unlock(&mm);
		return a;
	}
	backing b;
};

TEST_F(FileFaults, FaultAroundWindows)
{
	constexpr unsigned long R = vmf::read | vmf::mayread | vmf::maywrite;
	struct {
		const char* name;
		unsigned long area_start, area_pages, fault_at;
		unsigned long first_index, last_index;
	} rows[] = {
		{"area starting at index 5", BASE + 5 * P, 32, BASE + 5 * P, 5, 20},
		{"area begun in an earlier table", BASE - 64 * P, 1024, BASE + 5 * P, 0, 15},
		{"never past the end of the table", BASE - 64 * P, 1024, BASE + 510 * P, 496, 511},
		{"never past the end of the area", BASE, 8, BASE + 2 * P, 0, 7},
	};
	for (auto& r : rows) {
		SCOPED_TRACE(r.name);
		vm_area_struct* a = map_file(r.area_start, r.area_pages, 100, R);
		ASSERT_EQ(fault(&mm, r.fault_at, 0), 0u);
		// The page offset that entry index i of the faulting table maps.
		const long table_base = static_cast<long>(r.fault_at & ~(TABLE_SPAN - 1));
		auto offset_of = [&](unsigned long i) {
			return static_cast<unsigned long>(100 + (table_base + static_cast<long>(i * P) -
								  static_cast<long>(a->start)) / static_cast<long>(P));
		};
		EXPECT_EQ(b.around_first, offset_of(r.first_index));
		EXPECT_EQ(b.around_last, offset_of(r.last_index));
		ASSERT_EQ(vm_munmap(&mm, r.area_start, r.area_pages * P), 0);
	}
	unsigned long f, l;
	fault_around_bounds(5, 0, 32, 16, &f, &l);
	EXPECT_EQ(f, 5u);
	EXPECT_EQ(l, 20u);
}

TEST_F(FileFaults, ReadMapsTheFilePagePrivateWriteCopies)
{
	constexpr unsigned long PRIV = vmf::read | vmf::write | vmf::mayread | vmf::maywrite;
	map_file(BASE, 4, 10, PRIV);
	ASSERT_EQ(fault(&mm, BASE + P, 0), 0u);
	EXPECT_EQ(page_at(&mm, BASE + P), b.pages[11]);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 1);
	ASSERT_EQ(fault(&mm, BASE + P, FAULTF_WRITE), 0u);
	EXPECT_NE(page_at(&mm, BASE + P), b.pages[11]) << "a private write copies the file page";
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
	bytes_at(&mm, BASE + P)[0] = 0x77;
	EXPECT_EQ(static_cast<unsigned char*>(user_page_address(b.pages[11]))[0], 11) << "the file page is unchanged";

	ASSERT_EQ(fault(&mm, BASE + 2 * P, FAULTF_WRITE), 0u) << "a first private write";
	EXPECT_EQ(bytes_at(&mm, BASE + 2 * P)[5], 12);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 2);
	EXPECT_EQ(mm.rss[MM_FILEPAGES], 0);
}

TEST(FaultAround, BytesSetting)
{
	struct {
		unsigned long bytes;
		int err;
		unsigned long window;
	} rows[] = {{0, 0, 1}, {8191, 0, 1}, {65536, 0, 16}, {0x200fff, 0, 512}, {0x201000, -EINVAL, 512}};
	for (auto& r : rows) {
		EXPECT_EQ(fault_around_bytes_set(r.bytes), r.err) << r.bytes;
		EXPECT_EQ(fault_around_window, r.window) << r.bytes;
	}
	EXPECT_EQ(fault_around_bytes_get(), 512 * P);
	fault_around_window = 16;
}

TEST_F(Faults, UnmapReleasesPagesAndIsolatedTables)
{
	map_anon(&mm, BASE, 8);
	map_anon(&mm, BASE + (1UL << 30), 2); // another upper table
	for (unsigned long i = 0; i < 8; i++)
		ASSERT_EQ(fault(&mm, BASE + i * P, FAULTF_WRITE), 0u);
	ASSERT_EQ(fault(&mm, BASE + (1UL << 30), FAULTF_WRITE), 0u);
	const long tables = frames_test::live_tables();
	EXPECT_EQ(tables, 6) << "top, upper, a middle and a leaf table for each area";
	ASSERT_EQ(vm_munmap(&mm, BASE + 2 * P, 2 * P), 0);
	EXPECT_EQ(frames_test::live_pages(), 7);
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 7);
	EXPECT_EQ(user_entry_at(&mm, BASE + 2 * P), 0u);
	EXPECT_EQ(frames_test::live_tables(), tables) << "tables still used by the area's other pages stay";
	ASSERT_EQ(vm_munmap(&mm, BASE + (1UL << 30), 2 * P), 0);
	EXPECT_EQ(frames_test::live_tables(), tables - 2) << "a table range with no area left goes";
}

TEST_F(Faults, ProtectionChangesRewriteEntries)
{
	constexpr unsigned long R = 1, RW = 3;
	map_anon(&mm, BASE, 8);
	for (unsigned long i = 0; i < 8; i++)
		ASSERT_EQ(fault(&mm, BASE + i * P, FAULTF_WRITE), 0u);
	ASSERT_EQ(mprotect_range(&mm, BASE + 2 * P, 2 * P, R), 0);
	EXPECT_EQ(mm.area_count, 3);
	EXPECT_FALSE(user_entry_at(&mm, BASE + 2 * P) & E_RW);
	EXPECT_TRUE(user_entry_at(&mm, BASE + 2 * P) & (1ULL << 58)) << "dirty moves to saved-dirty";
	EXPECT_TRUE(user_entry_at(&mm, BASE) & E_RW);
	EXPECT_EQ(percpu_counter_sum(&committed_pages), 8) << "faulted-in pages stay charged";
	EXPECT_EQ(mm.data_pages, 6u);

	ASSERT_EQ(mprotect_range(&mm, BASE + 2 * P, 2 * P, RW), 0);
	EXPECT_EQ(mm.area_count, 1) << "merged back";
	EXPECT_EQ(user_entry_at(&mm, BASE + 2 * P) & (E_RW | E_DIRTY), E_RW | E_DIRTY)
		<< "an exclusive page becomes writable without a fault";
	EXPECT_EQ(mm.data_pages, 8u);

	// A hole stops the change; the areas before it keep the new protection.
	map_anon(&mm, BASE + 10 * P, 2);
	EXPECT_EQ(mprotect_range(&mm, BASE, 12 * P, R), -ENOMEM);
	EXPECT_FALSE(find_vma(&mm, BASE)->vm_flags & vmf::write);
	EXPECT_TRUE(find_vma(&mm, BASE + 10 * P)->vm_flags & vmf::write);
	EXPECT_EQ(mprotect_range(&mm, BASE + 9 * P, P, R), -ENOMEM) << "nothing mapped at the start";
}

TEST_F(Faults, ProtectionChangeArgumentsAndRefusals)
{
	constexpr unsigned long R = 1, RW = 3;
	vm_area_struct* a = map_anon(&mm, BASE, 4, R);
	struct {
		unsigned long start, len, prot;
		int err;
	} rows[] = {
		{BASE + 1, P, R, -EINVAL},                      // unaligned
		{BASE, P, 0x01000000 | 0x02000000, -EINVAL},    // both growth bits
		{BASE, P, 0x10, -EINVAL},                       // unknown bit
		{BASE, 0, RW, 0},                               // nothing to do
		{BASE, ~0UL - P, RW, -ENOMEM},                  // wraps
		{BASE, P, R | 0x01000000, -EINVAL},             // not a stack
	};
	for (auto& r : rows)
		EXPECT_EQ(mprotect_range(&mm, r.start, r.len, r.prot), r.err) << std::hex << r.start << " " << r.prot;
	EXPECT_EQ(percpu_counter_sum(&committed_pages), 0);
	refuse_commit = true;
	EXPECT_EQ(mprotect_range(&mm, BASE, 4 * P, RW), -ENOMEM) << "making memory writable charges it";
	refuse_commit = false;
	ASSERT_EQ(mprotect_range(&mm, BASE, 4 * P, RW), 0);
	EXPECT_EQ(percpu_counter_sum(&committed_pages), 4);
	ASSERT_EQ(mprotect_range(&mm, BASE, 4 * P, R), 0);
	EXPECT_EQ(percpu_counter_sum(&committed_pages), 0) << "never faulted: the charge goes back";
	mmap_write_lock(&mm);
	a = find_vma(&mm, BASE);
	a->vm_flags &= ~vmf::maywrite;
	mmap_write_unlock(&mm);
	EXPECT_EQ(mprotect_range(&mm, BASE, P, RW), -EACCES);
	ASSERT_EQ(do_mseal(&mm, BASE, 4 * P, 0), 0);
	EXPECT_EQ(mprotect_range(&mm, BASE, P, 0), -EPERM);
}

TEST_F(Faults, PinnedPagesAreCopiedAtFork)
{
	map_anon(&mm, BASE, 4);
	page* pins[4];
	mmap_read_lock(&mm);
	ASSERT_EQ(pin_user_pages_remote(&mm, BASE, 4, GRAB_WRITE, pins), 4);
	mmap_read_unlock(&mm);
	for (page* p : pins)
		EXPECT_EQ(page_ref_count(p), 1 + GUP_PIN_BIAS);
	EXPECT_TRUE(test_bit(mmf::has_pinned, &mm.flags));
	bytes_at(&mm, BASE)[9] = 0x99;

	mm_struct child{};
	fork_into(&child);
	EXPECT_NE(frame_of(user_entry_at(&child, BASE)), frame_of(user_entry_at(&mm, BASE)))
		<< "a pinned page is copied for the child at once";
	EXPECT_EQ(bytes_at(&child, BASE)[9], 0x99);
	EXPECT_TRUE(user_entry_at(&mm, BASE) & E_RW) << "the parent keeps writing to its pinned page";
	EXPECT_EQ(page_ref_count(pins[0]), 1 + GUP_PIN_BIAS);
	mm_exit_areas(&child);
	unpin_user_pages(pins, 4);
	for (page* p : pins)
		EXPECT_EQ(page_ref_count(p), 1);
}

TEST_F(Faults, GrabbingChecksTheAreas)
{
	map_anon(&mm, BASE, 2, 1);
	map_anon(&mm, BASE + 4 * P, 1);
	page* pages[4];
	mmap_read_lock(&mm);
	EXPECT_EQ(get_user_pages_remote(&mm, BASE, 1, GRAB_WRITE, pages), -EFAULT) << "read-only memory";
	EXPECT_EQ(get_user_pages_remote(&mm, BASE, 1, GRAB_LONG_TERM, pages), -EINVAL);
	EXPECT_EQ(get_user_pages_remote(&mm, BASE, 1, 0x20000, pages), -EINVAL) << "an internal flag";
	EXPECT_EQ(get_user_pages_remote(&mm, BASE, 4, 0, pages), 2) << "stops at the hole";
	EXPECT_EQ(frame_of(user_entry_at(&mm, BASE)), zero_frame());
	user_page_put(pages[1]);
	user_page_put(pages[0]);
	EXPECT_EQ(get_user_pages_remote(&mm, BASE, 1, GRAB_WRITE | GRAB_FORCE, pages), 1)
		<< "forced into a private read-only area: a private copy";
	EXPECT_NE(frame_of(user_entry_at(&mm, BASE)), zero_frame());
	EXPECT_FALSE(user_entry_at(&mm, BASE) & E_RW) << "the copy stays read-only";
	user_page_put(pages[0]);
	EXPECT_EQ(pin_user_pages_remote(&mm, BASE + P, 1, 0, pages), 1) << "pinning the zero page takes nothing";
	unpin_user_page(pages[0]);
	EXPECT_EQ(get_user_pages_remote(&mm, BASE + 4 * P, 1, GRAB_NO_FAULT, pages), -EFAULT);
	mmap_read_unlock(&mm);
}

TEST_F(Faults, StacksGrowDownToAFaultButNotIntoTheGuardGap)
{
	constexpr unsigned long STACK = BASE + 0x400000;
	unsigned long populate;
	mmap_write_lock(&mm);
	ASSERT_EQ(mmap_do_mapping(&mm, STACK, 4 * P, 3, 0x22 | 0x10 | 0x100, 0, 0, &populate), STACK);
	mmap_write_unlock(&mm);
	map_anon(&mm, BASE, 1);
	ASSERT_EQ(fault(&mm, STACK - 2 * P + 5, FAULTF_WRITE), 0u);
	vm_area_struct* s = find_vma(&mm, STACK);
	EXPECT_EQ(s->start, STACK - 2 * P);
	EXPECT_EQ(s->page_offset, (STACK - 2 * P) / P);
	EXPECT_EQ(mm.stack_pages, 6u);
	EXPECT_EQ(mm.total_vm, 7u);
	// Within 1 MiB of the area below: refused.
	EXPECT_EQ(fault_lock_find_area(&mm, BASE + P + 0x10000, nullptr), nullptr);
	EXPECT_EQ(find_vma(&mm, STACK)->start, STACK - 2 * P);
	limits[RLIMIT_STACK] = {8 * P, 8 * P};
	EXPECT_EQ(fault_lock_find_area(&mm, STACK - 8 * P, nullptr), nullptr) << "past the stack limit";
	vm_area_struct* a = fault_lock_find_area(&mm, STACK - 4 * P, nullptr);
	ASSERT_NE(a, nullptr);
	mmap_read_unlock(&mm);
	EXPECT_EQ(a->start, STACK - 4 * P);
}

TEST_F(Faults, OutOfMemoryForTablesAndPages)
{
	map_anon(&mm, BASE, 2);
	for (unsigned long nth = 1; nth <= 8; nth++) {
		frames_test::fail_frame_allocation(nth);
		vm_fault_t r = fault(&mm, BASE, FAULTF_WRITE);
		frames_test::fail_frame_allocation(0);
		if (r == 0)
			break;
		EXPECT_EQ(r, VM_FAULT_OOM) << nth;
		EXPECT_EQ(mm.rss[MM_ANONPAGES], 0);
	}
	EXPECT_EQ(mm.rss[MM_ANONPAGES], 1);
}

} // namespace
} // namespace mm_vma_test
