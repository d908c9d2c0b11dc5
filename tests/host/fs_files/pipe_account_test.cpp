#include "host_undef.h"

#include <tarvo/pipe_fs_i.h>

using namespace tarvo;

namespace {

TEST(PipeSize, Rounding)
{
	const struct {
		unsigned long in;
		unsigned int out;
	} cases[] = {
		{0, 4096},	       {1, 4096},	    {4096, 4096},	     {4097, 8192},
		{65537, 131072},       {1048576, 1048576}, {(1UL << 31), 1U << 31}, {(1UL << 31) + 1, 0},
	};
	for (const auto& c : cases)
		EXPECT_EQ(pipe_size_round(c.in), c.out) << c.in;
}

TEST(PipeUserAccounting, ChargesMoveAndLimitsApply)
{
	const u32 uid = 4242;
	EXPECT_EQ(pipe_user_charge(uid, 0, 16), 16u);
	EXPECT_EQ(pipe_user_charge(uid, 0, 16), 32u);
	EXPECT_EQ(pipe_user_charge(uid, 16, 2), 18u) << "re-charged to 2 slots";
	EXPECT_EQ(pipe_user_charge(uid + 1, 0, 4), 4u) << "users are counted apart";

	unsigned long soft = pipe_user_pages_soft, hard = pipe_user_pages_hard;
	pipe_user_pages_soft = 16;
	pipe_user_pages_hard = 0;
	EXPECT_TRUE(pipe_user_too_many_soft(18));
	EXPECT_FALSE(pipe_user_too_many_soft(16));
	EXPECT_FALSE(pipe_user_too_many_hard(1000000)) << "0 means no limit";
	pipe_user_pages_hard = 20;
	EXPECT_TRUE(pipe_user_too_many_hard(21));
	pipe_user_pages_soft = soft;
	pipe_user_pages_hard = hard;

	EXPECT_EQ(pipe_user_charge(uid, 18, 0), 0u);
	EXPECT_EQ(pipe_user_charge(uid + 1, 4, 0), 0u);
}

} // namespace
