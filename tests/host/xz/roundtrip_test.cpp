// Streams made by the xz tool and by liblzma decode to the original bytes.

#include "xz_helpers.h"

#include <gtest/gtest.h>
#include <lzma.h>

using namespace xz_test;
using tarvo::xz::Result;

namespace {

class XzRoundTrip : public ::testing::Test {
protected:
	static void SetUpTestSuite() { tarvo::xz::crc32_table_init(); }
};

void expect_round_trip(const Bytes& data, const Bytes& stream)
{
	Decoded d = decode(stream, data.size());
	ASSERT_EQ(d.result, Result::stream_end);
	EXPECT_EQ(d.in_used, stream.size());
	ASSERT_EQ(d.out.size(), data.size());
	EXPECT_TRUE(d.out == data) << "decoded bytes differ";
}

struct ToolCase {
	Kind kind;
	size_t size;
	const char* args;
};

const ToolCase tool_cases[] = {
	{Kind::text, 0, "--check=crc32 --x86 --lzma2=preset=6"},
	{Kind::text, 1, "--check=crc32 --x86 --lzma2=preset=6"},
	{Kind::random, 1, "--check=crc32 --lzma2=preset=0"},
	{Kind::code, 300000, "--check=crc32 --x86 --lzma2=preset=9e"},
	{Kind::code, 6 << 20, "--check=crc32 --x86 --lzma2=preset=6"},
	{Kind::random, 3 << 20, "--check=crc32 --x86 --lzma2=preset=6"},
	{Kind::random, 100000, "--check=crc64 --lzma2=preset=0"},
	{Kind::text, 2 << 20, "--check=crc32 --lzma2=preset=9e"},
	{Kind::text, 200000, "--check=none --lzma2=preset=1"},
	{Kind::text, 200000, "--check=crc64 --lzma2=lc=4,lp=0,pb=4"},
	{Kind::text, 200000, "--check=crc32 --lzma2=lc=0,lp=4,pb=0"},
	{Kind::code, 200000, "--check=crc32 --x86 --lzma2=lc=1,lp=3,pb=1,dict=4KiB"},
	{Kind::code, 200000, "--check=crc32 --x86 --lzma2=lc=0,lp=0,pb=2,nice=273,depth=0"},
	{Kind::runs, 1 << 20, "--check=crc32 --lzma2=dict=64KiB,mf=hc3,mode=fast"},
	{Kind::runs, 1 << 20, "--check=crc32 --lzma2=preset=9e,mf=bt2"},
	{Kind::zeros, 5 << 20, "--check=crc32 --x86 --lzma2=preset=6"},
	{Kind::code, 500000, "--check=crc32 --x86=start=4096 --lzma2=preset=6"},
	{Kind::branches, 300000, "--check=crc32 --x86 --lzma2=preset=6"},
	{Kind::branches, 100000, "--check=crc32 --x86=start=123457 --lzma2=preset=1"},
	{Kind::code, 1 << 20, "--check=crc32 --x86 --lzma2=preset=6 --block-size=100000"},
	{Kind::text, 1 << 20, "--check=crc64 --lzma2=preset=3 --block-list=1000,50000,200000"},
	{Kind::random, 1 << 20, "--check=none --lzma2=preset=6 --block-size=300000"},
};

class XzToolRoundTrip : public XzRoundTrip, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(XzToolRoundTrip, DecodesToOriginal)
{
	const ToolCase& c = GetParam();
	Bytes data = make_data(c.kind, c.size);
	expect_round_trip(data, xz_tool(data, c.args));
}

std::string tool_case_name(const ::testing::TestParamInfo<ToolCase>& info)
{
	return std::string(kind_name(info.param.kind)) + "_" + std::to_string(info.param.size) +
	       "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(XzTool, XzToolRoundTrip, ::testing::ValuesIn(tool_cases), tool_case_name);

struct LibCase {
	Kind kind;
	size_t size;
	LzmaOptions opt;
};

const LibCase lib_cases[] = {
	{Kind::code, 400000, {.check = 1, .x86 = true, .preset = 6}},
	{Kind::code, 400000, {.check = 4, .x86 = true, .preset = 9 | LZMA_PRESET_EXTREME}},
	{Kind::text, 400000, {.check = 0, .x86 = false, .preset = 2}},
	{Kind::text, 400000, {.check = 1, .x86 = false, .preset = 6, .lc = 2, .lp = 2, .pb = 3}},
	{Kind::runs, 400000, {.check = 4, .x86 = true, .preset = 6, .lc = 4, .lp = 0, .pb = 0}},
	{Kind::random, 70000, {.check = 1, .x86 = true, .preset = 0}},
	{Kind::code, 400000, {.check = 1, .x86 = true, .preset = 6, .dict_size = 4096}},
	{Kind::text, 0, {.check = 4, .x86 = true, .preset = 6}},
	{Kind::branches, 200000, {.check = 1, .x86 = true, .preset = 6}},
	{Kind::branches, 5, {.check = 1, .x86 = true, .preset = 6}},
};

class XzLibRoundTrip : public XzRoundTrip, public ::testing::WithParamInterface<LibCase> {};

TEST_P(XzLibRoundTrip, DecodesToOriginal)
{
	const LibCase& c = GetParam();
	Bytes data = make_data(c.kind, c.size);
	expect_round_trip(data, lzma_encode(data, c.opt));
}

std::string lib_case_name(const ::testing::TestParamInfo<LibCase>& info)
{
	return std::string(kind_name(info.param.kind)) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Liblzma, XzLibRoundTrip, ::testing::ValuesIn(lib_cases), lib_case_name);

// Blocks ended by full flushes, each with its own dictionary, including
// blocks too small to hold an LZMA chunk's worth.
TEST_F(XzRoundTrip, ManyBlocksFromLiblzma)
{
	const struct {
		size_t block;
		size_t size;
	} rows[] = {{1, 300}, {7, 3000}, {4096, 100000}, {65536, 300000}};
	for (auto [block, size] : rows) {
		Bytes data = make_data(Kind::text, size, unsigned(block));
		for (int check : {0, 1, 4}) {
			SCOPED_TRACE("block " + std::to_string(block) + " check " + std::to_string(check));
			expect_round_trip(data, lzma_encode_blocks(data, block, check));
		}
	}
}

// The boot image hands over the stream followed by a size word; the
// decoder stops at the footer.
TEST_F(XzRoundTrip, StopsAtEndOfStream)
{
	Bytes data = make_data(Kind::code, 100000);
	Bytes stream = xz_tool(data, "--check=crc32 --x86 --lzma2=preset=9e");
	const size_t stream_size = stream.size();
	for (uint8_t b : {0x90, 0x86, 0x01, 0x00})
		stream.push_back(b);
	Decoded d = decode(stream, data.size() + 1000);
	ASSERT_EQ(d.result, Result::stream_end);
	EXPECT_EQ(d.in_used, stream_size);
	EXPECT_TRUE(d.out == data);
}

// The boot image decodes in place: the payload sits at the top of a window
// of D + D/256 + 128 KiB bytes and the output grows from the bottom over
// it. The decoder must never read input that output has overwritten.
TEST_F(XzRoundTrip, InPlaceWithBootMargin)
{
	for (Kind kind : {Kind::random, Kind::code, Kind::zeros}) {
		SCOPED_TRACE(kind_name(kind));
		Bytes data = make_data(kind, 3 << 20);
		Bytes stream = xz_tool(data, "--check=crc32 --x86 --lzma2=preset=9e");
		const size_t window = data.size() + (data.size() >> 8) + 131072;
		ASSERT_GT(window, stream.size());
		Bytes buf(window);
		const size_t in_at = window - stream.size();
		std::copy(stream.begin(), stream.end(), buf.begin() + ptrdiff_t(in_at));
		CountingHeap heap;
		size_t in_used = 0, out_used = 0;
		Result r = tarvo::xz::decode_single(buf.data() + in_at, stream.size(), &in_used,
						    buf.data(), window, &out_used, heap.allocator());
		ASSERT_EQ(r, Result::stream_end);
		ASSERT_EQ(out_used, data.size());
		EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
	}
}

} // namespace
