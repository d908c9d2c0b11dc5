// The XSAVE layout: standard offsets come from the component tables, the
// compacted format packs present components after the 576-byte legacy
// area and header, honouring 64-byte alignment.
#include <gtest/gtest.h>

#include <asm/xstate.h>

namespace tarvo {
namespace {

// The tables as a processor with x87..AVX-512, protection keys and AMX
// tile config reports them (standard offsets of CPUID leaf 0xd).
struct layout_fixture : ::testing::Test {
	void SetUp() override
	{
		xstate_tables_reset();
		struct row {
			unsigned int nr;
			u32 offset, size, flags;
		} rows[] = {
			{ 2, 576, 256, 0 },   { 5, 1088, 64, 0 }, { 6, 1152, 512, 0 }, { 7, 1664, 1024, 0 },
			{ 9, 2688, 8, 0 },    { 17, 2752, 64, 0 },
		};
		for (const row& r : rows) {
			xstate_offset[r.nr] = r.offset;
			xstate_sizes[r.nr] = r.size;
			xstate_comp_flags[r.nr] = r.flags;
		}
	}
	void TearDown() override { xstate_compacted = false; }
};

TEST_F(layout_fixture, StandardOffsetsAreTheTables)
{
	xstate_compacted = false;
	EXPECT_EQ(xfeature_offset(0, 0), 0u);
	EXPECT_EQ(xfeature_offset(0, 1), 160u);
	EXPECT_EQ(xfeature_offset(0x2e7, 7), 1664u);
	EXPECT_EQ(xstate_size_for(0x3, false), 576u);
	EXPECT_EQ(xstate_size_for(0x7, false), 832u);
	EXPECT_EQ(xstate_size_for(0x2e7, false), 2696u);
}

TEST_F(layout_fixture, CompactedOffsetsPackThePresentComponents)
{
	xstate_compacted = true;
	struct row {
		u64 mask;
		unsigned int nr;
		u32 offset;
	} rows[] = {
		{ 0x7, 2, 576 },	// always right after the header
		{ 0x2e7, 2, 576 },
		{ 0x2e3, 5, 576 },	// AVX absent: opmask moves down
		{ 0x2e7, 5, 832 },
		{ 0x2e7, 9, 832 + 64 + 512 + 1024 },
		{ 0x20203, 17, 584 }, // 0, 1, 9, 17: 576 + 8
		{ 0x203, 1, 160 },	// legacy components keep their place
	};
	for (const row& r : rows)
		EXPECT_EQ(xfeature_offset(r.mask, r.nr), r.offset) << std::hex << r.mask << " " << std::dec << r.nr;
	EXPECT_EQ(xstate_size_for(0x2e7, true), 832u + 64 + 512 + 1024 + 8);
	EXPECT_EQ(xstate_size_for(0x3, true), 576u);
}

TEST_F(layout_fixture, AlignedComponentRoundsUp)
{
	xstate_compacted = true;
	xstate_comp_flags[17] = XSTATE_FLAG_ALIGNED64;
	EXPECT_EQ(xfeature_offset(0x20203, 17), 640u);
	EXPECT_EQ(xstate_size_for(0x20203, true), 704u);
}

TEST(XstateNames, HighestBitCappedAtTheCatchAll)
{
	EXPECT_STREQ(xfeature_name(0), "x87 floating point registers");
	EXPECT_STREQ(xfeature_name(2), "AVX registers");
	EXPECT_STREQ(xfeature_name(18), "AMX Tile data");
	EXPECT_STREQ(xfeature_name(19), "unknown xstate feature");
	EXPECT_STREQ(xfeature_name(40), "unknown xstate feature");
	EXPECT_EQ(xfeature_expected_size(2), 256u);
	EXPECT_EQ(xfeature_expected_size(7), 1024u);
	EXPECT_EQ(xfeature_expected_size(13), 0u);
}

} // namespace
} // namespace tarvo
