// Each class of damage maps to its result, and no damage crashes.

#include "xz_helpers.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <random>

using namespace xz_test;
using tarvo::xz::Result;

namespace {

constexpr size_t stream_header_size = 12;
constexpr size_t footer_size = 12;

class XzErrors : public ::testing::Test {
protected:
	static void SetUpTestSuite() { tarvo::xz::crc32_table_init(); }

	// One block, x86 + LZMA2, CRC32, as the boot image carries it.
	void SetUp() override
	{
		data = make_data(Kind::code, 200000);
		stream = xz_tool(data, "--check=crc32 --x86 --lzma2=preset=6");
	}

	size_t block_header_size() const { return (size_t(stream[stream_header_size]) + 1) * 4; }
	size_t data_start() const { return stream_header_size + block_header_size(); }
	// The index starts after the block; the footer gives its size.
	size_t index_start() const
	{
		size_t backward = (size_t(stream[stream.size() - 8]) | size_t(stream[stream.size() - 7]) << 8) + 1;
		return stream.size() - footer_size - backward * 4;
	}

	Result decode_changed(size_t at, uint8_t value)
	{
		Bytes s = stream;
		s[at] = value;
		return decode(s, data.size()).result;
	}

	Bytes data;
	Bytes stream;
};

TEST_F(XzErrors, WrongMagicIsFormatError)
{
	for (size_t at = 0; at < 6; ++at)
		EXPECT_EQ(decode_changed(at, stream[at] ^ 0x20), Result::format_error) << at;
	EXPECT_EQ(decode(Bytes{'P', 'K', 3, 4}, 100).result, Result::format_error);
}

TEST_F(XzErrors, DamageTable)
{
	const size_t lzma2_data = data_start();
	const size_t index = index_start();
	const size_t footer = stream.size() - footer_size;
	struct Row {
		const char* what;
		size_t at;
		uint8_t xor_mask;
		Result expect;
	} rows[] = {
		{"stream flags (CRC catches it)", 7, 0x01, Result::data_error},
		{"stream header CRC", 9, 0x40, Result::data_error},
		{"block header size byte", stream_header_size, 0x01, Result::data_error},
		{"block header CRC", data_start() - 2, 0x04, Result::data_error},
		{"first LZMA2 control byte", lzma2_data, 0x7F, Result::data_error},
		{"LZMA2 properties byte", lzma2_data + 5, 0xFF, Result::data_error},
		{"range coder init byte", lzma2_data + 6, 0x01, Result::data_error},
		{"compressed data", lzma2_data + 3000, 0x10, Result::data_error},
		{"compressed data, late", index - 200, 0x01, Result::data_error},
		{"check field", index - 2, 0x80, Result::data_error},
		{"index indicator", index, 0x01, Result::data_error},
		{"index record count", index + 1, 0x01, Result::data_error},
		{"index CRC", footer - 1, 0x01, Result::data_error},
		{"footer CRC", footer, 0x01, Result::data_error},
		{"footer backward size", footer + 4, 0x01, Result::data_error},
		{"footer flags", footer + 9, 0x01, Result::data_error},
		{"footer magic", footer + 11, 0x01, Result::data_error},
	};
	for (const Row& row : rows)
		EXPECT_EQ(decode_changed(row.at, stream[row.at] ^ row.xor_mask), row.expect) << row.what;
}

// Settings this decoder does not take, in otherwise valid streams (or with
// the header CRC recomputed to match the change).
TEST_F(XzErrors, UnsupportedSettingsAreOptionsErrors)
{
	Bytes small = make_data(Kind::text, 5000);
	EXPECT_EQ(decode(lzma_encode(small, {.check = 1, .x86 = false, .delta = 4}), 5000).result,
		  Result::options_error) << "delta filter";
	EXPECT_EQ(decode(xz_tool(small, "--check=crc32 --arm --lzma2=preset=1"), 5000).result,
		  Result::options_error) << "ARM filter";
	EXPECT_EQ(decode(xz_tool(small, "--check=sha256 --lzma2=preset=1"), 5000).result,
		  Result::options_error) << "SHA-256 check";
	EXPECT_EQ(decode(xz_tool(small, "--check=crc32 --x86 --x86 --lzma2=preset=1"), 5000).result,
		  Result::options_error) << "two x86 filters";

	Bytes s = stream;
	s[7] |= 0x20; // reserved stream flag bit
	fix_crc32(s, 6, 8);
	EXPECT_EQ(decode(s, data.size()).result, Result::options_error) << "reserved stream flag";

	s = stream;
	s[stream_header_size + 6] = 41; // LZMA2 dictionary size beyond 4 GiB
	fix_crc32(s, stream_header_size, data_start() - 4);
	EXPECT_EQ(decode(s, data.size()).result, Result::options_error) << "dictionary size";

	s = stream;
	s[stream_header_size + 1] |= 0x08; // reserved block flag bit
	fix_crc32(s, stream_header_size, data_start() - 4);
	EXPECT_EQ(decode(s, data.size()).result, Result::options_error) << "reserved block flag";
}

// Fields whose CRC is right but whose value disagrees with the stream.
TEST_F(XzErrors, InconsistentSizesAreDataErrors)
{
	const size_t index = index_start();
	const size_t footer = stream.size() - footer_size;

	Bytes s = stream;
	s[index + 2] ^= 0x04; // the block's unpadded size in the index
	fix_crc32(s, index, footer - 4);
	EXPECT_EQ(decode(s, data.size()).result, Result::data_error) << "index record";

	s = stream;
	s[footer + 4] ^= 0x01; // backward size
	fix_crc32(s, footer + 4, footer + 10, footer);
	EXPECT_EQ(decode(s, data.size()).result, Result::data_error) << "backward size";
}

TEST_F(XzErrors, TruncatedInputIsBufError)
{
	Bytes small_data = make_data(Kind::text, 3000);
	Bytes small = xz_tool(small_data, "--check=crc64 --x86 --lzma2=preset=6");
	for (size_t len = 0; len < small.size(); ++len) {
		Bytes cut(small.begin(), small.begin() + ptrdiff_t(len));
		EXPECT_EQ(decode(cut, small_data.size()).result, Result::buf_error) << len;
	}
	// The same for a large stream, at a few places inside the data.
	for (size_t len : {data_start() + 10, stream.size() / 2, index_start(), stream.size() - 1}) {
		Bytes cut(stream.begin(), stream.begin() + ptrdiff_t(len));
		EXPECT_EQ(decode(cut, data.size()).result, Result::buf_error) << len;
	}
}

TEST_F(XzErrors, SmallOutputIsBufError)
{
	for (size_t len : {size_t(0), size_t(1), data.size() / 2, data.size() - 1})
		EXPECT_EQ(decode(stream, len).result, Result::buf_error) << len;
	// Stored chunks take the same check.
	Bytes noise = make_data(Kind::random, 100000);
	EXPECT_EQ(decode(xz_tool(noise, "--check=crc32 --lzma2=preset=0"), noise.size() - 1).result,
		  Result::buf_error);
}

TEST_F(XzErrors, RefusedAllocationIsMemError)
{
	CountingHeap heap;
	heap.refuse = true;
	tarvo::xz::Allocator a = heap.allocator();
	EXPECT_EQ(decode(stream, data.size(), &a).result, Result::mem_error);
}

// Random damage anywhere: any result but a crash or a read or write out of
// bounds (the sanitizers watch). A successful decode must still be right
// in size.
TEST_F(XzErrors, RandomCorruptionNeverCrashes)
{
	Bytes small_data = make_data(Kind::code, 20000);
	const Bytes streams[] = {
		xz_tool(small_data, "--check=crc32 --x86 --lzma2=preset=6"),
		xz_tool(small_data, "--check=none --lzma2=lc=4,lp=0,pb=0"),
		lzma_encode_blocks(small_data, 3000, 4),
	};
	std::mt19937 rng(42);
	int counts[6] = {};
	for (const Bytes& good : streams) {
		for (int iter = 0; iter < 1500; ++iter) {
			Bytes s = good;
			int flips = 1 + int(rng() % 4);
			for (int i = 0; i < flips; ++i)
				s[rng() % s.size()] ^= uint8_t(1 + rng() % 255);
			if (rng() % 8 == 0)
				s.resize(rng() % s.size());
			size_t out_len = rng() % 4 == 0 ? rng() % (small_data.size() + 1) : small_data.size() + 64;
			Decoded d = decode(s, out_len);
			counts[int(d.result)]++;
			if (d.result == Result::stream_end) {
				EXPECT_LE(d.out.size(), out_len);
			}
		}
	}
	EXPECT_GT(counts[int(Result::data_error)], 0);
}

} // namespace
