// MMU notifiers hear every change that removes or weakens entries.
#include "seams.h"
#include "frames.h"

#include <tarvo/mm_fault.h>
#include <tarvo/mmu_notifier.h>

using namespace tarvo;

namespace mm_vma_test {
namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long BASE = 0x90000000;

struct heard {
	std::vector<std::tuple<int, unsigned long, unsigned long>> starts;
	int ends = 0;
	int releases = 0;
};
heard log_of;

const mmu_notifier_ops recording_ops{
	[](mmu_notifier*, mm_struct*) { log_of.releases++; },
	[](mmu_notifier*, const mmu_notifier_range* r) {
		log_of.starts.emplace_back(r->event, r->start, r->end);
		return 0;
	},
	[](mmu_notifier*, const mmu_notifier_range*) { log_of.ends++; },
};

class Notifiers : public AreaTest {};

TEST_F(Notifiers, InvalidationsAndRelease)
{
	log_of = {};
	mmu_notifier sub{};
	sub.ops = &recording_ops;
	INIT_LIST_HEAD(&sub.list);
	ASSERT_EQ(mmu_notifier_register(&sub, &mm), 0);
	unsigned long populate;
	mmap_write_lock(&mm);
	ASSERT_EQ(mmap_do_mapping(&mm, BASE, 4 * P, 3, 0x32, 0, 0, &populate), BASE);
	mmap_write_unlock(&mm);
	ASSERT_EQ(madvise_common(&mm, BASE, 4 * P, 23), 0);
	EXPECT_TRUE(log_of.starts.empty()) << "filling empty entries weakens nothing";

	ASSERT_EQ(mprotect_range(&mm, BASE, 2 * P, 1), 0);
	ASSERT_EQ(log_of.starts.size(), 1u);
	EXPECT_EQ(log_of.starts[0], std::make_tuple(int(MMU_NOTIFY_PROTECTION_VMA), BASE, BASE + 2 * P));
	ASSERT_EQ(vm_munmap(&mm, BASE + 3 * P, P), 0);
	ASSERT_EQ(log_of.starts.size(), 2u);
	EXPECT_EQ(log_of.starts[1], std::make_tuple(int(MMU_NOTIFY_CLEAR), BASE + 3 * P, BASE + 4 * P));
	EXPECT_EQ(log_of.ends, 2);

	mm_exit_areas(&mm);
	EXPECT_EQ(log_of.releases, 1);
	mmu_notifier_unregister(&sub, &mm);
	EXPECT_EQ(log_of.releases, 1) << "released once only";
	EXPECT_EQ(log_of.ends, static_cast<int>(log_of.starts.size()));
}

} // namespace
} // namespace mm_vma_test
