// Whole-bitmap operations: tails, ranges, shifts, cut, aligned runs, remaps.
#include <gtest/gtest.h>

#include <vector>

#include <tarvo/bitmap.h>
#include <tarvo/gfp_types.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace {

using Map = std::vector<unsigned long>;

Map bits_of(unsigned int words, std::initializer_list<unsigned int> bits)
{
	Map m(words, 0);
	for (unsigned int b : bits)
		m[b / 64] |= 1UL << (b % 64);
	return m;
}

TEST(Bitmap, CompareOnlyInside)
{
	Map a = {0x1, 0xf0}, b = {0x1, 0x70};
	EXPECT_TRUE(__bitmap_equal(a.data(), b.data(), 71)); // differ at bit 71 only
	EXPECT_FALSE(__bitmap_equal(a.data(), b.data(), 72));
	EXPECT_TRUE(__bitmap_equal(a.data(), b.data(), 64));

	Map x = {0, 1UL << 10}, y = {0, 1UL << 10}, d(2, ~0UL);
	EXPECT_FALSE(__bitmap_and(d.data(), x.data(), y.data(), 70));
	EXPECT_EQ(d[0], 0u);
	EXPECT_EQ(d[1], 0u); // tail cleared
	EXPECT_TRUE(__bitmap_and(d.data(), x.data(), y.data(), 75));
	EXPECT_FALSE(__bitmap_intersects(x.data(), y.data(), 74));
	EXPECT_TRUE(__bitmap_intersects(x.data(), y.data(), 75));

	Map sub = {0x3, 1UL << 20}, sup = {0x7, 0};
	EXPECT_TRUE(__bitmap_subset(sub.data(), sup.data(), 84));
	EXPECT_FALSE(__bitmap_subset(sub.data(), sup.data(), 85));
	EXPECT_FALSE(__bitmap_andnot(d.data(), sub.data(), sup.data(), 84));
	EXPECT_TRUE(__bitmap_andnot(d.data(), sub.data(), sup.data(), 85));

	Map o1 = {0x1, 0}, o2 = {0x2, 1UL << 63}, oc = {0x3, 0};
	EXPECT_TRUE(bitmap_or_matches(o1.data(), o2.data(), oc.data(), 127));
	EXPECT_FALSE(bitmap_or_matches(o1.data(), o2.data(), oc.data(), 128));
}

TEST(Bitmap, Weights)
{
	Map a = {~0UL, 0xff}, b = {0xf0f0, 0x0f};
	EXPECT_EQ(__bitmap_weight(a.data(), 68), 68u);
	EXPECT_EQ(__bitmap_weight(a.data(), 128), 72u);
	EXPECT_EQ(__bitmap_weight_and(a.data(), b.data(), 66), 10u);
	EXPECT_EQ(__bitmap_weight_andnot(a.data(), b.data(), 72), 56u + 4u);
}

TEST(Bitmap, SetAndClearRanges)
{
	struct {
		unsigned int start;
		int len;
	} cases[] = {{60, 10}, {0, 64}, {0, 128}, {1, 0}, {63, 1}, {64, 1}, {5, 130}, {127, 65}};
	for (auto c : cases) {
		Map m(4, 0), want(4, 0);
		for (int i = 0; i < c.len; i++)
			want[(c.start + i) / 64] |= 1UL << ((c.start + i) % 64);
		__bitmap_set(m.data(), c.start, c.len);
		EXPECT_EQ(m, want) << c.start << "+" << c.len;
		Map all(4, ~0UL);
		__bitmap_clear(all.data(), c.start, c.len);
		for (int w = 0; w < 4; w++)
			EXPECT_EQ(all[w], ~want[w]) << c.start << "+" << c.len;
	}
	Map m(2, 0);
	__bitmap_set(m.data(), 60, 10);
	EXPECT_EQ(m[0], 0xfUL << 60);
	EXPECT_EQ(m[1], 0x3fUL);
}

TEST(Bitmap, Shifts)
{
	Map src = {0x1234, 0xabcd}, dst(2, 0);
	__bitmap_shift_right(dst.data(), src.data(), 64, 128);
	EXPECT_EQ(dst, (Map{0xabcd, 0}));

	__bitmap_shift_right(dst.data(), src.data(), 4, 128);
	EXPECT_EQ(dst, (Map{0x123 | (0xdUL << 60), 0xabc}));

	// The source tail above nbits is masked before it moves down.
	Map tail = {0, ~0UL};
	__bitmap_shift_right(dst.data(), tail.data(), 8, 72);
	EXPECT_EQ(dst, (Map{0xffUL << 56, 0}));

	__bitmap_shift_left(dst.data(), src.data(), 4, 128);
	EXPECT_EQ(dst, (Map{0x12340, 0xabcd0}));
	__bitmap_shift_left(dst.data(), src.data(), 68, 128);
	EXPECT_EQ(dst, (Map{0, 0x12340}));

	// Shifts past the whole map clear it and touch nothing beyond.
	Map big = {1, 2, 0x5a5a};
	__bitmap_shift_right(big.data(), src.data(), 256, 128);
	EXPECT_EQ(big, (Map{0, 0, 0x5a5a}));
	big = {1, 2, 0x5a5a};
	__bitmap_shift_left(big.data(), src.data(), 256, 128);
	EXPECT_EQ(big, (Map{0, 0, 0x5a5a}));
}

TEST(Bitmap, Cut)
{
	// 0b1011_0110, cut 2 bits starting at bit 2: keep bits 0-1, bits 4.. move down by 2.
	Map src = {0xb6}, dst(1, 0);
	bitmap_cut(dst.data(), src.data(), 2, 2, 8);
	EXPECT_EQ(dst[0], 0x2eUL); // 1011 10 | 10 -> 0b101110
	// Across a word: bit 64 moves to 63 when one bit below it is cut.
	Map s2 = {0x1, 0x1}, d2(2, 0);
	bitmap_cut(d2.data(), s2.data(), 10, 1, 128);
	EXPECT_EQ(d2, (Map{0x1 | (1UL << 63), 0}));
	// In place.
	bitmap_cut(s2.data(), s2.data(), 0, 1, 128);
	EXPECT_EQ(s2, (Map{1UL << 63, 0}));
}

TEST(Bitmap, ZeroAreas)
{
	Map full(2, ~0UL);
	EXPECT_GT(bitmap_find_next_zero_area_off(full.data(), 128, 0, 1, 0, 0), 128u);

	Map m = bits_of(2, {0, 1, 5, 9});
	EXPECT_EQ(bitmap_find_next_zero_area(m.data(), 128, 0, 3, 0), 2u);
	EXPECT_EQ(bitmap_find_next_zero_area(m.data(), 128, 0, 4, 0), 10u);
	EXPECT_EQ(bitmap_find_next_zero_area(m.data(), 128, 0, 3, 3), 12u); // aligned to 4
	EXPECT_EQ(bitmap_find_next_zero_area_off(m.data(), 128, 0, 2, 3, 1), 3u);
	EXPECT_GT(bitmap_find_next_zero_area(m.data(), 12, 0, 4, 0), 12u);
}

TEST(Bitmap, BoundedAllocation)
{
	Map m(2, 0);
	// Boundary 8: a run of 4 starting at 6 would cross 8, so it goes to 8.
	__bitmap_set(m.data(), 0, 6);
	EXPECT_EQ(bitmap_area_alloc_bounded(m.data(), 128, 0, 4, 0, 8, 0), 8u);
	EXPECT_TRUE(test_bit(11, m.data()));
	// The last bit is never used.
	Map n(1, 0);
	__bitmap_set(n.data(), 0, 60);
	EXPECT_EQ(bitmap_area_alloc_bounded(n.data(), 64, 0, 4, 0, 64, 0), ~0UL);
	EXPECT_EQ(bitmap_area_alloc_bounded(n.data(), 64, 0, 3, 0, 64, 0), 60u);
	// A run longer than the boundary can never fit: no endless search.
	Map e(2, 0);
	EXPECT_EQ(bitmap_area_alloc_bounded(e.data(), 128, 0, 9, 0, 8, 0), ~0UL);
}

TEST(Bitmap, Remap)
{
	// old = {4..7}, new = {12..15}: 4->12, 5->13; bits outside old stay.
	Map old = bits_of(1, {4, 5, 6, 7}), nw = bits_of(1, {12, 13, 14, 15});
	Map src = bits_of(1, {1, 4, 5}), dst(1, 0);
	bitmap_remap(dst.data(), src.data(), old.data(), nw.data(), 64);
	EXPECT_EQ(dst, bits_of(1, {1, 12, 13}));
	EXPECT_EQ(bitmap_bitremap(6, old.data(), nw.data(), 64), 14);
	EXPECT_EQ(bitmap_bitremap(3, old.data(), nw.data(), 64), 3);
	Map empty(1, 0);
	EXPECT_EQ(bitmap_bitremap(6, old.data(), empty.data(), 64), 6);
	// Ordinals wrap around a smaller new map.
	Map small = bits_of(1, {30, 31});
	EXPECT_EQ(bitmap_bitremap(6, old.data(), small.data(), 64), 30);
	EXPECT_EQ(bitmap_bitremap(7, old.data(), small.data(), 64), 31);
}

TEST(Bitmap, Arr32)
{
	Map m = {0xffffffffffffffffUL};
	u32 out[3] = {0xdead, 0xdead, 0xdead};
	bitmap_to_arr32(out, m.data(), 40);
	EXPECT_EQ(out[0], 0xffffffffu);
	EXPECT_EQ(out[1], 0xffu);
	EXPECT_EQ(out[2], 0xdeadu);

	u32 in[3] = {0x11111111, 0x22222222, 0x33333333};
	Map back(2, ~0UL);
	bitmap_from_arr32(back.data(), in, 72);
	EXPECT_EQ(back[0], 0x2222222211111111UL);
	EXPECT_EQ(back[1], 0x33UL);
	bitmap_from_arr32(back.data(), in, 64);
	EXPECT_EQ(back[0], 0x2222222211111111UL);
}

TEST(Bitmap, Alloc)
{
	unsigned long* b = bitmap_zalloc(130, GFP_KERNEL);
	ASSERT_NE(b, nullptr);
	EXPECT_TRUE(bitmap_empty(b, 130));
	bitmap_set(b, 0, 130);
	EXPECT_TRUE(bitmap_full(b, 130));
	bitmap_free(b);
}

} // namespace
