// Splitting, merging, zone choice and fallback between migrate types.
#include <gtest/gtest.h>

#include "../../../mm/internal.h"
#include "mm_node.h"

using namespace tarvo;
using namespace mm_test;

namespace {

class Buddy : public ::testing::Test {
protected:
	void SetUp() override { node_build(default_node()); }
	void TearDown() override
	{
		EXPECT_EQ(check_free_lists(), "");
		node_teardown();
	}
};

TEST_F(Buddy, NodeComesUpConsistent)
{
	EXPECT_EQ(check_free_lists(), "");
	EXPECT_GT(zone_managed_pages(zone_of(ZONE_DMA)), 3000UL);
}

} // namespace
