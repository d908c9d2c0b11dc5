// Page-table isolation without hardware: the `pti=` values and the
// mirroring of top-level entries into the user copy.
#include <gtest/gtest.h>

#include <asm/pti.h>
#include <tarvo/errno.h>

namespace tarvo {
namespace {

TEST(Pti, ParameterValues)
{
	isolation_mode = PTI_AUTO;
	EXPECT_EQ(pti_parse("on"), 0);
	EXPECT_EQ(isolation_mode, PTI_FORCE_ON);
	EXPECT_EQ(pti_parse("sometimes"), -EINVAL);
	EXPECT_EQ(isolation_mode, PTI_FORCE_ON);
	EXPECT_EQ(pti_parse(nullptr), -EINVAL);
	EXPECT_EQ(pti_parse("off"), 0);
	EXPECT_EQ(isolation_mode, PTI_FORCE_OFF);
	EXPECT_EQ(pti_parse("auto"), 0);
	EXPECT_EQ(isolation_mode, PTI_AUTO);
}

TEST(Pti, UserEntriesAreMirrored)
{
	alignas(2 * PAGE_SIZE) static u64 pair[2 * PTRS_PER_TABLE];
	const pteval_t user_table = 0x1234000 | _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
	// A present user entry: the kernel copy may not execute, the user one keeps it.
	EXPECT_EQ(pti_set_user_top_entry(&pair[3], user_table), user_table | _PAGE_NX);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 3], user_table);
	// Not user-accessible: mirrored unchanged.
	EXPECT_EQ(pti_set_user_top_entry(&pair[4], 0x1235063), 0x1235063u);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 4], 0x1235063u);
	// Marked not to mirror, or in the kernel half: the kernel copy only.
	EXPECT_EQ(pti_set_user_top_entry(&pair[5], user_table | _PAGE_SOFTW_NOMIRROR), user_table | _PAGE_SOFTW_NOMIRROR);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 5], 0u);
	EXPECT_EQ(pti_set_user_top_entry(&pair[300], user_table), user_table);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 300], 0u);
}

} // namespace
} // namespace tarvo
