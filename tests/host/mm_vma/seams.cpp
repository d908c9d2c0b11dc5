#include "seams.h"

#include <mutex>

#include <tarvo/errno.h>
#include <tarvo/maple_tree.h>
#include <tarvo/mm_fault.h>
#include <tarvo/rlimit.h>

#include "frames.h"

#include <asm/pgtable.h>

namespace tarvo {

// File mappings are tested in the image: no file reaches the mapping calls here.
int file_mapping_flags(file*, unsigned long, unsigned long, bool, bool, unsigned long*) { return -ENODEV; }
int file_area_attach(vm_area_struct*, file*) { return -ENODEV; }

pteval_t __supported_pte_mask = ~0ULL;
int overcommit_memory = OVERCOMMIT_GUESS;
percpu_counter committed_pages;

s32 commit_batch() { return 1; }

// The test runs without privilege.
bool capable(int) { return false; }

rlimit_pair task_rlimit(int resource)
{
	auto it = mm_vma_test::limits.find(resource);
	return it == mm_vma_test::limits.end() ? rlimit_pair{RLIM_INFINITY, RLIM_INFINITY} : it->second;
}

int vm_enough_memory(const mm_struct*, long pages)
{
	if (mm_vma_test::refuse_commit)
		return -ENOMEM;
	vm_acct_memory(pages);
	return 0;
}

// The CPU side of user address spaces: contexts are numbered, and flush
// requests are recorded for the tests to count.
void mm_context_init(mm_context* ctx, u64* pgd)
{
	static u64 next_id = 2;
	*ctx = {};
	ctx->pgd = pgd;
	ctx->ctx_id = next_id++;
	ctx->tlb_gen = 1;
}

void flush_tlb_mm_range(mm_struct* mm, unsigned long start, unsigned long end, unsigned int stride_shift,
			bool freed_tables)
{
	mm->context.tlb_gen++;
	mm_vma_test::tlb_flushes.push_back({mm, start, end, stride_shift, freed_tables, frames_test::live_pages()});
}

} // namespace tarvo

namespace mm_vma_test {

std::vector<tlb_flush_record> tlb_flushes;


bool refuse_commit;
std::map<int, tarvo::rlimit_pair> limits;

void AreaTest::SetUpTestSuite()
{
	static std::once_flag once;
	std::call_once(once, [] {
		tarvo::maple_tree_cache_init();
		ASSERT_EQ(tarvo::percpu_counter_init(&tarvo::committed_pages, 0, tarvo::GFP_KERNEL), 0);
	});
}

void AreaTest::SetUp()
{
	tarvo_host::rcu_drain();
	live_before_ = tarvo_host::live_allocations();
	tarvo::percpu_counter_set(&tarvo::committed_pages, 0);
	refuse_commit = false;
	tlb_flushes.clear();
	limits.clear();
	tarvo::max_map_count = 65530;
	tarvo::mm_record_init(&mm);
	pages_before_ = frames_test::live_pages();
	ASSERT_EQ(tarvo::mm_pgd_alloc(&mm), 0);
	mm.search_base = 0x7ffff7fff000UL;
	mm.bottom_up_base = 0x2aaaaaaab000UL;
}

void AreaTest::TearDown()
{
	tarvo::mm_exit_areas(&mm);
	EXPECT_EQ(frames_test::live_pages(), pages_before_) << "user pages left after teardown";
	EXPECT_EQ(frames_test::live_tables(), 0) << "table pages left after teardown";
	frames_test::fail_frame_allocation(0);
	EXPECT_EQ(tarvo::percpu_counter_sum(&tarvo::committed_pages), 0) << "charges left after teardown";
	tarvo_host::fail_allocations(0);
	tarvo_host::rcu_drain();
	EXPECT_EQ(tarvo_host::live_allocations(), live_before_) << "leaked allocations";
}

} // namespace mm_vma_test
