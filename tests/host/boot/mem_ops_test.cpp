// The boot image's word-wide memory routines against the C library's, over
// every alignment of source and destination, lengths around the word size,
// and overlaps in both directions.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "../../../arch/x86/boot/compressed/mem_ops.h"

using namespace tarvo;
using namespace tarvo::boot;

namespace {

constexpr size_t AREA = 256;
const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 100};

std::vector<u8> pattern()
{
	std::vector<u8> v(AREA);
	for (size_t i = 0; i < AREA; i++)
		v[i] = static_cast<u8>(i * 7 + 3);
	return v;
}

TEST(BootMem, CopiesApartMatchTheLibrary)
{
	for (size_t n : lengths) {
		for (size_t so = 0; so < 8; so++) {
			for (size_t dso = 0; dso < 8; dso++) {
				std::vector<u8> src = pattern(), got(AREA, 0xee), want(AREA, 0xee);
				copy_ascending(got.data() + dso, src.data() + so, n);
				std::memcpy(want.data() + dso, src.data() + so, n);
				EXPECT_EQ(got, want) << "ascending n=" << n << " src+" << so << " dst+" << dso;
				std::fill(got.begin(), got.end(), 0xee);
				copy_descending(got.data() + dso, src.data() + so, n);
				EXPECT_EQ(got, want) << "descending n=" << n << " src+" << so << " dst+" << dso;
			}
		}
	}
}

// Within one buffer: ascending is right when the destination is lower,
// descending when it is higher, whatever the distance.
TEST(BootMem, OverlappingCopiesMatchMemmove)
{
	for (size_t n : lengths) {
		for (size_t dist = 1; dist <= 17; dist++) {
			std::vector<u8> got = pattern(), want = pattern();
			copy_ascending(got.data() + 40, got.data() + 40 + dist, n);
			std::memmove(want.data() + 40, want.data() + 40 + dist, n);
			EXPECT_EQ(got, want) << "down by " << dist << " n=" << n;

			got = pattern();
			want = pattern();
			copy_descending(got.data() + 40 + dist, got.data() + 40, n);
			std::memmove(want.data() + 40 + dist, want.data() + 40, n);
			EXPECT_EQ(got, want) << "up by " << dist << " n=" << n;
		}
	}
}

TEST(BootMem, FillWritesExactlyTheRange)
{
	for (size_t n : lengths) {
		for (size_t off = 0; off < 8; off++) {
			for (int value : {0x00, 0x5a, 0xff}) {
				std::vector<u8> got = pattern(), want = pattern();
				fill(got.data() + off, static_cast<u8>(value), n);
				std::memset(want.data() + off, value, n);
				EXPECT_EQ(got, want) << "n=" << n << " +" << off << " value " << value;
			}
		}
	}
}

TEST(BootMem, CompareGivesTheSignOfTheFirstDifference)
{
	for (size_t n : lengths) {
		for (size_t at = 0; at < n; at++) {
			std::vector<u8> a = pattern(), b = pattern();
			b[n - 1] ^= 0x80; // a later difference must not decide
			a[at] = 0x10;
			b[at] = 0x90;
			EXPECT_LT(compare(a.data(), b.data(), n), 0) << "n=" << n << " at " << at;
			EXPECT_GT(compare(b.data(), a.data(), n), 0) << "n=" << n << " at " << at;
		}
		std::vector<u8> a = pattern();
		EXPECT_EQ(compare(a.data(), a.data() + 0, n), 0);
	}
}

} // namespace
