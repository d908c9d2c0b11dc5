// Bitmap text forms, both ways, with their errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tarvo/bitmap.h>
#include <tarvo/errno.h>

using namespace tarvo;

namespace {

using Bits = std::vector<unsigned int>;

Bits bits_of(const unsigned long* m, unsigned int nbits)
{
	Bits out;
	unsigned int b;
	for_each_set_bit(b, m, nbits)
		out.push_back(b);
	return out;
}

Bits range(unsigned int a, unsigned int b, unsigned int step = 1)
{
	Bits out;
	for (unsigned int i = a; i <= b; i += step)
		out.push_back(i);
	return out;
}

TEST(BitmapText, MaskForm)
{
	struct {
		const char* text;
		int nbits;
		int ret;
		Bits bits;
	} cases[] = {
		{"1,00000003", 64, 0, {0, 1, 32}},
		{"1,000000003", 64, -EOVERFLOW, {}},
		{"ff,ffffffff", 40, 0, range(0, 39)},
		{"1ff,ffffffff", 40, -EOVERFLOW, {}},
		{"", 64, 0, {}},
		{",, 1 ,", 64, 0, {0}},
		{"1,,2", 96, 0, {1, 32}},
		{"80000000\n garbage", 32, 0, {31}},
		{"1,0,0", 64, -EOVERFLOW, {}},
		{"xyz", 64, -EINVAL, {}},
		{"g1234567", 64, -EINVAL, {}},
		{"x12345678", 64, -EINVAL, {}},
		{"deadbeef", 32, 0, {0, 1, 2, 3, 5, 6, 7, 9, 10, 11, 12, 13, 15, 16, 18, 19, 21, 23, 25, 26, 27, 28, 30, 31}},
	};
	for (const auto& c : cases) {
		std::vector<unsigned long> m(2, ~0UL);
		int ret = bitmap_parse(c.text, static_cast<unsigned int>(strlen(c.text)), m.data(), c.nbits);
		EXPECT_EQ(ret, c.ret) << c.text;
		if (!ret) {
			EXPECT_EQ(bits_of(m.data(), c.nbits), c.bits) << c.text;
		}
	}
	// The length bounds the text.
	std::vector<unsigned long> m(1, 0);
	EXPECT_EQ(bitmap_parse("3f", 1, m.data(), 64), 0);
	EXPECT_EQ(bits_of(m.data(), 64), (Bits{0, 1}));
}

TEST(BitmapText, ListForm)
{
	Bits all32 = range(0, 31);
	struct {
		const char* text;
		int nbits;
		int ret;
		Bits bits;
	} cases[] = {
		{"0-3,8", 32, 0, {0, 1, 2, 3, 8}},
		{"0-31:2/8", 32, 0, {0, 1, 8, 9, 16, 17, 24, 25}},
		{"N", 32, 0, {31}},
		{"all", 32, 0, all32},
		{"ALL", 32, 0, all32},
		{"all:1/2", 32, 0, range(0, 30, 2)},
		{"0-32", 32, -ERANGE, {}},
		{"5-3", 32, -EINVAL, {}},
		{"0-7:3/2", 32, -EINVAL, {}},
		{"0-7:1/0", 32, -EINVAL, {}},
		{"", 32, 0, {}},
		{" , ,", 32, 0, {}},
		{"1,3\n", 32, 0, {1, 3}},
		{"1\n5", 32, 0, {1}},
		{"2-4,3-5", 32, 0, {2, 3, 4, 5}},
		{"x", 32, -EINVAL, {}},
		{"1-", 32, -EINVAL, {}},
		{"1:2", 32, -EINVAL, {}},
		{"1-2:1", 32, -EINVAL, {}},
		{"4294967296", 32, -EOVERFLOW, {}},
		{"99999999999999999999", 32, -EOVERFLOW, {}},
		{"1 2\t3", 32, 0, {1, 2, 3}},
		{"60-70", 100, 0, range(60, 70)},
	};
	for (const auto& c : cases) {
		std::vector<unsigned long> m(2, ~0UL);
		int ret = bitmap_parselist(c.text, m.data(), c.nbits);
		EXPECT_EQ(ret, c.ret) << c.text;
		if (!ret) {
			EXPECT_EQ(bits_of(m.data(), c.nbits), c.bits) << c.text;
		}
	}
}

TEST(BitmapText, PrintAndParseBack)
{
	alignas(4096) static char page[4096];
	std::vector<unsigned long> m(2, 0), back(2, 0);
	for (unsigned int b : {0u, 1u, 2u, 3u, 8u, 40u, 41u, 99u})
		__set_bit(b, m.data());
	int n = bitmap_print_to_pagebuf(true, page, m.data(), 100);
	EXPECT_EQ(std::string(page, n), "0-3,8,40-41,99\n");
	EXPECT_EQ(bitmap_parselist(page, back.data(), 100), 0);
	EXPECT_TRUE(bitmap_equal(m.data(), back.data(), 100));

	n = bitmap_print_to_pagebuf(false, page, m.data(), 100);
	EXPECT_EQ(std::string(page, n), "8,00000000,00000300,0000010f\n");
	std::fill(back.begin(), back.end(), 0);
	EXPECT_EQ(bitmap_parse(page, n, back.data(), 100), 0);
	EXPECT_TRUE(bitmap_equal(m.data(), back.data(), 100));

	// Near the end of a page only the rest of the page is used.
	n = bitmap_print_to_pagebuf(true, page + 4090, m.data(), 100);
	EXPECT_EQ(n, 5);

	char buf[8];
	EXPECT_EQ(bitmap_print_list_to_buf(buf, m.data(), 100, 0, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "0-3,");
	EXPECT_EQ(bitmap_print_list_to_buf(buf, m.data(), 100, 10, 8), 6); // the tail and its NUL
	EXPECT_EQ(std::string(buf, 6), std::string("1,99\n\0", 6));
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m.data(), 100, 100, 8), 0);
}

} // namespace
