// The thread limit from the free memory at start-up.
#include <gtest/gtest.h>

#include <tarvo/sched_fork.h>

using namespace tarvo;

TEST(ThreadLimit, FollowsFreeMemoryWithinItsBounds)
{
	struct {
		u64 pages;
		int limit;
	} cases[] = {
		{ 65536, 2048 },	     // 256 MiB
		{ 8192, 600 },		     // 32 MiB: the floor
		{ 0, 600 },
		{ 19200, 600 },
		{ 19232, 601 },
		{ 1ULL << 40, 0x3fffffff }, // the ceiling
		{ 1ULL << 52, 0x3fffffff }, // past 51 bits the product would overflow
	};
	for (auto& c : cases)
		EXPECT_EQ(thread_limit_for_pages(c.pages), c.limit) << c.pages;
}
