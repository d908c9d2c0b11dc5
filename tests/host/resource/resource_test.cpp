#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarvo/errno.h>
#include <tarvo/ioport.h>

using namespace tarvo;

namespace {

resource_range range(resource_size_t start, resource_size_t end, const char* name,
		     unsigned long flags = IORESOURCE_MEM)
{
	return {start, end, name, flags, 0, nullptr, nullptr, nullptr};
}

// The tree below root as "name[start-end]" in depth-first order, children
// in braces.
std::string shape(const resource_range* root)
{
	std::string out;
	for (const resource_range* r = root->child; r; r = r->sibling) {
		char buf[64];
		snprintf(buf, sizeof(buf), "%s[%llx-%llx]", r->name, static_cast<unsigned long long>(r->start),
			 static_cast<unsigned long long>(r->end));
		out += buf;
		if (r->child)
			out += "{" + shape(r) + "}";
		if (r->sibling)
			out += " ";
	}
	return out;
}

struct ResourceTree : ::testing::Test {
	resource_range root = range(0, 0xffff, "root");
};

TEST_F(ResourceTree, RequestRefusesOverlapAndReportsTheConflict)
{
	resource_range held = range(0x1800, 0x27ff, "held");
	resource_range want = range(0x1000, 0x1fff, "want");
	resource_range outside = range(0xff00, 0x10000, "outside");
	resource_range reversed = range(0x30, 0x20, "reversed");
	ASSERT_EQ(request_resource(&root, &held), 0);
	EXPECT_EQ(request_resource_conflict(&root, &want), &held);
	EXPECT_EQ(request_resource_conflict(&root, &outside), &root);
	EXPECT_EQ(request_resource_conflict(&root, &reversed), &root);
	EXPECT_EQ(shape(&root), "held[1800-27ff]");
}

TEST_F(ResourceTree, SiblingsStaySortedAndRelease)
{
	resource_range a = range(0x300, 0x3ff, "a"), b = range(0x100, 0x1ff, "b"), c = range(0x200, 0x2ff, "c");
	for (resource_range* r : {&a, &b, &c})
		ASSERT_EQ(request_resource(&root, r), 0);
	EXPECT_EQ(shape(&root), "b[100-1ff] c[200-2ff] a[300-3ff]");
	EXPECT_EQ(release_resource(&c), 0);
	EXPECT_EQ(release_resource(&c), -EINVAL);
	EXPECT_EQ(shape(&root), "b[100-1ff] a[300-3ff]");
}

TEST_F(ResourceTree, InsertAdoptsContainedRangesAndRefusesStraddling)
{
	resource_range a = range(0x100, 0x1ff, "a"), b = range(0x300, 0x3ff, "b");
	resource_range wide = range(0x0, 0xffff, "wide"), straddle = range(0x150, 0x350, "straddle");
	resource_range inner = range(0x120, 0x12f, "inner");
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(insert_resource(&root, &wide), 0);
	EXPECT_EQ(shape(&root), "wide[0-ffff]{a[100-1ff] b[300-3ff]}");
	EXPECT_EQ(insert_resource(&root, &straddle), -EBUSY);
	// A range inside an existing one descends into it.
	ASSERT_EQ(insert_resource(&root, &inner), 0);
	EXPECT_EQ(shape(&root), "wide[0-ffff]{a[100-1ff]{inner[120-12f]} b[300-3ff]}");
	// Removing lifts the children into the removed range's place.
	ASSERT_EQ(remove_resource(&wide), 0);
	EXPECT_EQ(shape(&root), "a[100-1ff]{inner[120-12f]} b[300-3ff]");
}

TEST_F(ResourceTree, ExpandToFitGrowsOverConflicts)
{
	resource_range a = range(0x100, 0x1ff, "a"), grow = range(0x180, 0x2ff, "grow");
	ASSERT_EQ(request_resource(&root, &a), 0);
	insert_resource_expand_to_fit(&root, &grow);
	EXPECT_EQ(shape(&root), "grow[100-2ff]{a[100-1ff]}");
}

TEST_F(ResourceTree, AdjustKeepsNeighboursAndChildren)
{
	resource_range a = range(0x100, 0x1ff, "a"), b = range(0x300, 0x3ff, "b"), child = range(0x340, 0x34f, "c");
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&b, &child), 0);
	struct {
		resource_size_t start, size;
		int result;
	} cases[] = {
		{0x1f0, 0x100, -EBUSY}, // reaches back into a
		{0x350, 0x100, -EBUSY}, // the child falls outside
		{0xff00, 0x200, -EBUSY}, // leaves the parent
		{0x340, 0x100, 0},	 // shrinks around the child
		{0x200, 0x200, 0},	 // grows down to a's end + 1
	};
	for (const auto& c : cases) {
		EXPECT_EQ(adjust_resource(&b, c.start, c.size), c.result) << std::hex << c.start;
	}
	EXPECT_EQ(shape(&root), "a[100-1ff] b[200-3ff]{c[340-34f]}");
}

TEST_F(ResourceTree, BusyRegionsDescendIntoWindowsOnly)
{
	resource_range window = range(0x1000, 0x1fff, "window");
	ASSERT_EQ(request_resource(&root, &window), 0);
	resource_range* r = __request_region(&root, 0x1100, 0x10, "drv", 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &window);
	EXPECT_EQ(r->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
	// Inside a busy range: refused.
	EXPECT_EQ(__request_region(&root, 0x1104, 4, "other", 0), nullptr);
	// Releasing with other bounds finds nothing and changes nothing.
	__release_region(&root, 0x1100, 0x8);
	EXPECT_EQ(shape(&root), "window[1000-1fff]{drv[1100-110f]}");
	__release_region(&root, 0x1100, 0x10);
	EXPECT_EQ(shape(&root), "window[1000-1fff]");
}

TEST_F(ResourceTree, AllocationAlignsInsideTheFreeGap)
{
	resource_range low = range(0x0, 0x1000, "low");
	ASSERT_EQ(request_resource(&root, &low), 0);
	resource_range got = range(0, 0, "got");
	ASSERT_EQ(allocate_resource(&root, &got, 0x100, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
	EXPECT_EQ(got.start, 0x2000u);
	EXPECT_EQ(got.end, 0x20ffu);
	resource_range big = range(0, 0, "big");
	EXPECT_EQ(allocate_resource(&root, &big, 0x10000, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);
	// Reallocating a claimed range to a bigger size moves it where it fits.
	ASSERT_EQ(allocate_resource(&root, &got, 0x200, 0, 0xffff, 0x1000, nullptr, nullptr), 0);
	EXPECT_EQ(got.start, 0x2000u);
	EXPECT_EQ(got.end, 0x21ffu);
}

int collect(resource_range* r, void* arg)
{
	static_cast<std::vector<std::pair<u64, u64>>*>(arg)->push_back({r->start, r->end});
	return 0;
}

TEST(ResourceMemory, WalksAndIntersections)
{
	resource_range ram1 = range(0x0, 0x9ffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	resource_range rom = range(0xf0000, 0xfffff, "Reserved", IORESOURCE_MEM | IORESOURCE_BUSY);
	resource_range ram2 = range(0x100000, 0x7ffffff, "System RAM", IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	for (resource_range* r : {&ram1, &rom, &ram2})
		ASSERT_EQ(request_resource(&iomem_resource, r), 0);
	std::vector<std::pair<u64, u64>> seen;
	EXPECT_EQ(walk_sysram_ranges(0x80000, 0x1fffff, &seen, collect), 0);
	EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{0x80000, 0x9ffff}, {0x100000, 0x1fffff}}));
	seen.clear();
	EXPECT_EQ(walk_sysram_ranges_reverse(0, ~0ull, &seen, collect), 0);
	EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{0x100000, 0x7ffffff}, {0x0, 0x9ffff}}));
	EXPECT_TRUE(page_is_ram(0x9f));
	EXPECT_FALSE(page_is_ram(0xa0));
	EXPECT_FALSE(page_is_ram(0xf0));
	EXPECT_EQ(region_intersects(0x1000, 0x1000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_INTERSECTS);
	EXPECT_EQ(region_intersects(0xa0000, 0x1000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_DISJOINT);
	EXPECT_EQ(region_intersects(0x9f000, 0x60000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_MIXED);
	for (resource_range* r : {&ram1, &rom, &ram2})
		ASSERT_EQ(release_resource(r), 0);
}

TEST(ResourceMemory, ProcLinesIndentAndHideAddresses)
{
	resource_range root = range(0, 0xffff, "PCI IO", IORESOURCE_IO);
	resource_range top = range(0x0, 0x1f, "dma1", IORESOURCE_IO), sub = range(0x10, 0x1f, "sub", IORESOURCE_IO);
	ASSERT_EQ(request_resource(&root, &top), 0);
	ASSERT_EQ(request_resource(&top, &sub), 0);
	resource_range copy;
	int depth = -1;
	char line[80];
	ASSERT_TRUE(resource_tree_nth(&root, 1, &copy, &depth));
	EXPECT_EQ(depth, 1);
	resource_tree_line(line, sizeof(line), &root, &copy, depth, true);
	EXPECT_STREQ(line, "  0010-001f : sub\n");
	resource_tree_line(line, sizeof(line), &root, &copy, depth, false);
	EXPECT_STREQ(line, "  0000-0000 : sub\n");
	EXPECT_FALSE(resource_tree_nth(&root, 2, &copy, &depth));
	resource_range mem = range(0x100000, 0x1fffff, "System RAM");
	resource_tree_line(line, sizeof(line), &iomem_resource, &mem, 0, true);
	EXPECT_STREQ(line, "00100000-001fffff : System RAM\n");
}

} // namespace
