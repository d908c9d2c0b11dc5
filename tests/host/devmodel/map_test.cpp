// Device-number maps: the narrowest range wins, ranges over many majors
// take at most 255 buckets, unmapping restores the wider one.
#include <gtest/gtest.h>

#include <tarvo/kobj_map.h>
#include <tarvo/kobject.h>

using namespace tarvo;

namespace {

kobject objects[4];
int probes_of[4];

kobject* probe_n(tarvo::dev_t, int*, void* data)
{
	const auto n = reinterpret_cast<uintptr_t>(data);
	probes_of[n]++;
	return &objects[n];
}

kobject* base_probe(tarvo::dev_t, int*, void*) { return nullptr; }

DEFINE_MUTEX(map_lock);

TEST(KobjMap, NarrowestRangeWins)
{
	static kobj_map* map = kobj_map_init(base_probe, &map_lock); // maps live for good
	ASSERT_NE(map, nullptr);
	int index = -1;
	EXPECT_EQ(kobj_lookup(map, MKDEV(5, 1), &index), nullptr); // only the base probe
	ASSERT_EQ(kobj_map_add(map, MKDEV(5, 0), 256, nullptr, probe_n, nullptr, reinterpret_cast<void*>(1)), 0);
	ASSERT_EQ(kobj_map_add(map, MKDEV(5, 1), 1, nullptr, probe_n, nullptr, reinterpret_cast<void*>(2)), 0);
	EXPECT_EQ(kobj_lookup(map, MKDEV(5, 1), &index), &objects[2]);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(kobj_lookup(map, MKDEV(5, 7), &index), &objects[1]);
	EXPECT_EQ(index, 7);
	kobj_unmap(map, MKDEV(5, 1), 1);
	EXPECT_EQ(kobj_lookup(map, MKDEV(5, 1), &index), &objects[1]);
	// 300 majors: entered in 255 buckets only, found from any of them.
	ASSERT_EQ(kobj_map_add(map, MKDEV(10, 0), 300ul << MINORBITS, nullptr, probe_n, nullptr,
			       reinterpret_cast<void*>(3)),
		  0);
	EXPECT_EQ(kobj_lookup(map, MKDEV(200, 3), &index), &objects[3]);
	EXPECT_EQ(kobj_lookup(map, MKDEV(264, 0), &index), &objects[3]);
	EXPECT_EQ(kobj_lookup(map, MKDEV(310, 0), &index), nullptr);
	kobj_unmap(map, MKDEV(10, 0), 300ul << MINORBITS);
	EXPECT_EQ(kobj_lookup(map, MKDEV(200, 3), &index), nullptr);
	kobj_unmap(map, MKDEV(5, 0), 256);
}

} // namespace
