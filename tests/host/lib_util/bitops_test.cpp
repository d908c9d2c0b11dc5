// Bit search and counting: word boundaries, tails beyond the size, n-th bits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <tarvo/bitmap.h>
#include <tarvo/bsearch.h>
#include <tarvo/find.h>

using namespace tarvo;

namespace {

std::vector<unsigned long> map_of(unsigned int words, std::initializer_list<unsigned long> bits)
{
	std::vector<unsigned long> m(words, 0);
	for (unsigned long b : bits)
		m[b / 64] |= 1UL << (b % 64);
	return m;
}

struct NextCase {
	unsigned int words;
	std::initializer_list<unsigned long> bits;
	unsigned long size, offset, next_set, next_zero;
};

TEST(FindBit, NextAtWordBoundaries)
{
	const NextCase cases[] = {
		{2, {63}, 128, 0, 63, 0},
		{2, {64}, 128, 0, 64, 0},
		{2, {64}, 128, 64, 64, 65},
		{2, {63, 64}, 128, 63, 63, 65},
		{2, {127}, 128, 127, 127, 128},
		{2, {}, 128, 0, 128, 0},
		// offset == size
		{2, {5}, 100, 100, 100, 100},
		// only set bit exactly at size - 1
		{2, {99}, 100, 0, 99, 0},
		// set bit beyond size in the last word is not reported
		{2, {100}, 100, 0, 100, 0},
		{1, {0, 1, 2, 3}, 4, 0, 0, 4},
		{3, {130}, 131, 65, 130, 65},
	};
	for (const auto& c : cases) {
		auto m = map_of(c.words, c.bits);
		EXPECT_EQ(find_next_bit(m.data(), c.size, c.offset), c.next_set) << c.size << " " << c.offset;
		EXPECT_EQ(find_next_zero_bit(m.data(), c.size, c.offset), c.next_zero) << c.size << " " << c.offset;
	}
}

TEST(FindBit, FirstAndLast)
{
	auto empty = map_of(2, {});
	EXPECT_EQ(find_last_bit(empty.data(), 100), 100u);
	EXPECT_EQ(find_last_bit(empty.data(), 0), 0u);
	EXPECT_EQ(find_first_bit(empty.data(), 100), 100u);

	auto m = map_of(2, {3, 64, 101});
	EXPECT_EQ(find_first_bit(m.data(), 128), 3u);
	EXPECT_EQ(find_last_bit(m.data(), 128), 101u);
	EXPECT_EQ(find_last_bit(m.data(), 101), 64u); // 101 lies outside
	EXPECT_EQ(find_last_bit(m.data(), 65), 64u);
	EXPECT_EQ(find_last_bit(m.data(), 64), 3u);

	auto full = std::vector<unsigned long>{~0UL, 0x7UL};
	EXPECT_EQ(find_first_zero_bit(full.data(), 67), 67u);
	EXPECT_EQ(find_first_zero_bit(full.data(), 68), 67u);
}

TEST(FindBit, Combined)
{
	auto a = map_of(2, {1, 10, 70, 90});
	auto b = map_of(2, {10, 70, 80});
	auto c = map_of(2, {70});
	EXPECT_EQ(find_first_and_bit(a.data(), b.data(), 128), 10u);
	EXPECT_EQ(_find_first_and_and_bit(a.data(), b.data(), c.data(), 128), 70u);
	EXPECT_EQ(find_next_and_bit(a.data(), b.data(), 128, 11), 70u);
	EXPECT_EQ(find_next_andnot_bit(a.data(), b.data(), 128, 2), 90u);
	EXPECT_EQ(find_next_or_bit(a.data(), b.data(), 128, 71), 80u);
	EXPECT_EQ(find_next_or_bit(a.data(), b.data(), 85, 81), 85u);
}

TEST(FindBit, Nth)
{
	auto m = map_of(2, {3, 70});
	EXPECT_EQ(find_nth_bit(m.data(), 128, 0), 3u);
	EXPECT_EQ(find_nth_bit(m.data(), 128, 1), 70u);
	EXPECT_GE(find_nth_bit(m.data(), 128, 2), 128u);
	EXPECT_GE(find_nth_bit(m.data(), 70, 1), 70u); // bit 70 is outside
	auto a = map_of(2, {1, 2, 65, 66, 100});
	auto b = map_of(2, {2, 66});
	auto c = map_of(2, {66});
	EXPECT_EQ(__find_nth_and_bit(a.data(), b.data(), 128, 1), 66u);
	EXPECT_EQ(__find_nth_andnot_bit(a.data(), b.data(), 128, 2), 100u);
	EXPECT_EQ(__find_nth_and_andnot_bit(a.data(), b.data(), c.data(), 128, 0), 2u);
	EXPECT_GE(__find_nth_and_andnot_bit(a.data(), b.data(), c.data(), 128, 1), 128u);
}

TEST(FindBit, RandomAgainstBitLoop)
{
	std::mt19937_64 rng(7);
	for (int round = 0; round < 200; round++) {
		unsigned long size = rng() % 300;
		std::vector<unsigned long> m(BITS_TO_LONGS(size) + 1);
		for (auto& w : m)
			w = rng() & rng();
		std::vector<unsigned long> set;
		for (unsigned long i = 0; i < size; i++)
			if (test_bit(i, m.data()))
				set.push_back(i);
		for (unsigned long off = 0; off <= size; off++) {
			unsigned long want = size;
			for (unsigned long s : set)
				if (s >= off) {
					want = s;
					break;
				}
			ASSERT_EQ(find_next_bit(m.data(), size, off), want);
		}
		for (unsigned long n = 0; n < set.size(); n++)
			ASSERT_EQ(find_nth_bit(m.data(), size, n), set[n]);
		ASSERT_GE(find_nth_bit(m.data(), size, set.size()), size);
		ASSERT_EQ(find_last_bit(m.data(), size), set.empty() ? size : set.back());
		ASSERT_EQ(bitmap_weight(m.data(), size), set.size());
	}
}

TEST(FindBit, Clump8)
{
	auto m = map_of(2, {13, 15, 70});
	unsigned long clump = 0;
	EXPECT_EQ(find_next_clump8(&clump, m.data(), 128, 0), 8u);
	EXPECT_EQ(clump, 0xa0u);
	EXPECT_EQ(find_next_clump8(&clump, m.data(), 128, 16), 64u);
	EXPECT_EQ(clump, 0x40u);
	EXPECT_EQ(find_next_clump8(&clump, m.data(), 128, 72), 128u);
}

TEST(BitCount, WeightsAndScans)
{
	struct {
		u64 v;
		unsigned long w;
	} cases[] = {{0, 0}, {1, 1}, {~0ULL, 64}, {0x8000000000000001ULL, 2}, {0x5555555555555555ULL, 32}};
	for (auto c : cases) {
		EXPECT_EQ(__sw_hweight64(c.v), c.w);
		EXPECT_EQ(__sw_hweight32(static_cast<u32>(c.v)), static_cast<unsigned>(__builtin_popcount(static_cast<u32>(c.v))));
	}
	EXPECT_EQ(__ctzsi2(0), 64);
	EXPECT_EQ(__ctzdi2(0), 64);
	EXPECT_EQ(__ctzsi2(8), 3);
	EXPECT_EQ(__ctzdi2(1L << 40), 40);
	EXPECT_EQ(__clzsi2(1), 31);
	EXPECT_EQ(__clzsi2(0), 32);
	EXPECT_EQ(__clzdi2(0), 64);
	EXPECT_EQ(__clzdi2(1), 63);
	EXPECT_EQ(fls(0), 0);
	EXPECT_EQ(fls(0x80000000u), 32);
	EXPECT_EQ(fls64(1ULL << 63), 64);
	EXPECT_EQ(tarvo::ffs(0), 0);
	EXPECT_EQ(tarvo::ffs(8), 4);
}

TEST(BitCount, Memweight)
{
	alignas(8) unsigned char buf[40];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = static_cast<unsigned char>(i * 37);
	for (size_t start = 0; start < 9; start++)
		for (size_t len = 0; len + start <= sizeof(buf); len++) {
			size_t want = 0;
			for (size_t i = start; i < start + len; i++)
				want += __builtin_popcount(buf[i]);
			ASSERT_EQ(memweight(buf + start, len), want) << start << "+" << len;
		}
}

int cmp_int(const void* a, const void* b)
{
	int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
	return (x > y) - (x < y);
}

TEST(Bsearch, FindsEachAndMisses)
{
	int one[] = {5};
	int key = 5;
	EXPECT_EQ(tarvo::bsearch(&key, one, 1, sizeof(int), cmp_int), &one[0]);
	EXPECT_EQ(tarvo::bsearch(&key, one, 0, sizeof(int), cmp_int), nullptr);
	int arr[] = {1, 3, 5, 7, 9, 11, 13};
	for (int n = 1; n <= 7; n++)
		for (int k = 0; k <= 14; k++) {
			int* found = static_cast<int*>(tarvo::bsearch(&k, arr, n, sizeof(int), cmp_int));
			bool present = (k % 2 == 1) && k <= 2 * n - 1;
			if (present)
				ASSERT_TRUE(found && *found == k) << n << " " << k;
			else
				ASSERT_EQ(found, nullptr) << n << " " << k;
		}
}

} // namespace
