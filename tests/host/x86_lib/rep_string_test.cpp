// Copy, move and fill with the string instructions, against byte loops:
// every length around the word size and a few large ones, every alignment
// of source and destination, and moves in both directions at every overlap
// distance up to two words. Bytes around the target must stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../../arch/x86/lib/rep_string.h"

namespace {

using namespace tarvo::x86;

constexpr size_t lengths[] = { 0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 31, 63, 64, 65, 255, 4095, 4096, 4103 };
constexpr size_t guard = 32;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
	return v;
}

// The reference move: through a copy, so overlap never matters.
void reference_move(uint8_t* dest, const uint8_t* src, size_t n)
{
	std::vector<uint8_t> tmp(src, src + n);
	for (size_t i = 0; i < n; i++)
		dest[i] = tmp[i];
}

TEST(RepString, CopyEveryLengthAndAlignment)
{
	for (size_t n : lengths)
		for (size_t da = 0; da < 8; da++)
			for (size_t sa = 0; sa < 8; sa++) {
				auto src = pattern(n + 2 * guard, 1);
				auto dest = pattern(n + 2 * guard, 99);
				auto want = dest;
				reference_move(&want[guard + da], &src[guard + sa], n);
				rep_copy_forward(&dest[guard + da], &src[guard + sa], n);
				ASSERT_EQ(dest, want) << "n " << n << " dest+" << da << " src+" << sa;
			}
}

TEST(RepString, FillEveryLengthAlignmentAndByte)
{
	for (size_t n : lengths)
		for (size_t da = 0; da < 8; da++)
			for (int c : { 0, 0x5a, 0xff, 0x1ff }) {
				auto dest = pattern(n + 2 * guard, 3);
				auto want = dest;
				for (size_t i = 0; i < n; i++)
					want[guard + da + i] = static_cast<uint8_t>(c);
				rep_fill(&dest[guard + da], c, n);
				ASSERT_EQ(dest, want) << "n " << n << " dest+" << da << " c " << c;
			}
}

// Overlapping moves: the backward copy where the destination lies above
// the source and inside it, the forward copy otherwise, as memmove picks.
TEST(RepString, MoveAtEveryOverlap)
{
	for (size_t n : lengths)
		for (long distance = -17; distance <= 17; distance++)
			for (size_t base = 0; base < 8; base++) {
				auto buf = pattern(n + 4 * guard, 5);
				auto want = buf;
				size_t s = 2 * guard + base, d = s + distance;
				reference_move(&want[d], &want[s], n);
				if (copy_overlaps_upward(&buf[d], &buf[s], n))
					rep_copy_backward(&buf[d], &buf[s], n);
				else
					rep_copy_forward(&buf[d], &buf[s], n);
				ASSERT_EQ(buf, want) << "n " << n << " distance " << distance << " base " << base;
			}
}

TEST(RepString, OverlapTest)
{
	char b[64] = {};
	EXPECT_TRUE(copy_overlaps_upward(b + 1, b, 2));
	EXPECT_TRUE(copy_overlaps_upward(b + 8, b, 9));
	EXPECT_FALSE(copy_overlaps_upward(b + 8, b, 8)); // touches, does not overlap
	EXPECT_FALSE(copy_overlaps_upward(b, b + 1, 2)); // destination below: forward is safe
	EXPECT_FALSE(copy_overlaps_upward(b, b, 8));
	EXPECT_FALSE(copy_overlaps_upward(b + 1, b, 0));
}

} // namespace
