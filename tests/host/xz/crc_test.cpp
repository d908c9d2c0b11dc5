// The CRCs against liblzma's, over lengths and alignments that take every
// path of the sliced loop, and continued across calls.

#include "xz_helpers.h"

#include <xz/crc.h>

#include <gtest/gtest.h>
#include <lzma.h>

using namespace xz_test;

TEST(XzCrc, MatchesLiblzma)
{
	tarvo::xz::crc32_table_init();
	Bytes data = make_data(Kind::random, 4096, 7);
	for (size_t offset : {0, 1, 3, 7}) {
		for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 1000, 4000}) {
			const uint8_t* p = data.data() + offset;
			EXPECT_EQ(tarvo::xz::crc32(p, len, 0), lzma_crc32(p, len, 0)) << offset << "+" << len;
			EXPECT_EQ(tarvo::xz::crc64(p, len, 0), lzma_crc64(p, len, 0)) << offset << "+" << len;
			// Continued: the first part's result seeds the second.
			size_t half = len / 3;
			EXPECT_EQ(tarvo::xz::crc32(p + half, len - half, tarvo::xz::crc32(p, half, 0)),
				  lzma_crc32(p, len, 0));
			EXPECT_EQ(tarvo::xz::crc64(p + half, len - half, tarvo::xz::crc64(p, half, 0)),
				  lzma_crc64(p, len, 0));
		}
	}
}

// The well-known check value of both CRCs.
TEST(XzCrc, CheckValues)
{
	tarvo::xz::crc32_table_init();
	tarvo::xz::crc32_table_init(); // idempotent
	const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(tarvo::xz::crc32(digits, 9, 0), 0xCBF43926u);
	EXPECT_EQ(tarvo::xz::crc64(digits, 9, 0), 0x995DC9BBDF1939FAull);
}
