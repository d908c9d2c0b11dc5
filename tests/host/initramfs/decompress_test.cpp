// The whole-buffer decoders against streams made by gzip, bzip2 and xz,
// and against damaged copies of them.
#include <gtest/gtest.h>

#include <string>
#include <tarvo/decompress.h>

#include "tool_helpers.h"

using namespace initramfs_test;
using tarvo::decompress_io;

namespace {

struct Sink {
	Bytes out;
	std::vector<std::string> errors;
	size_t accept_limit = SIZE_MAX; // flush refuses once this much arrived
	size_t fill_pos = 0;
	const Bytes* fill_src = nullptr;
	size_t fill_piece = 0;
};

long sink_flush(void* ctx, const void* buf, size_t len)
{
	auto* s = static_cast<Sink*>(ctx);
	if (s->out.size() + len > s->accept_limit)
		len = s->accept_limit - s->out.size();
	auto* p = static_cast<const uint8_t*>(buf);
	s->out.insert(s->out.end(), p, p + len);
	return static_cast<long>(len);
}

void sink_error(void* ctx, const char* msg) { static_cast<Sink*>(ctx)->errors.push_back(msg); }

long sink_fill(void* ctx, void* buf, size_t len)
{
	auto* s = static_cast<Sink*>(ctx);
	size_t n = std::min({len, s->fill_piece, s->fill_src->size() - s->fill_pos});
	memcpy(buf, s->fill_src->data() + s->fill_pos, n);
	s->fill_pos += n;
	return static_cast<long>(n);
}

decompress_io io_for(Sink& s) { return {nullptr, sink_flush, sink_error, &s, nullptr, 0}; }

struct Format {
	const char* name;
	const char* tool;
	tarvo::decompress_fn decode;
};

const Format formats[] = {
	{"gzip", "gzip -9 -n -c", tarvo::gunzip},
	{"bzip2", "bzip2 -9 -c", tarvo::bunzip2},
	{"bzip2_small_blocks", "bzip2 -1 -c", tarvo::bunzip2},
	{"xz", "xz -c", tarvo::unxz},
	{"xz_crc32", "xz -c --check=crc32", tarvo::unxz},
};

class DecoderRoundTrip : public testing::TestWithParam<Format> {};

TEST_P(DecoderRoundTrip, DecodesWhatTheToolMadeWithTrailingDataLeftAlone)
{
	const Format& f = GetParam();
	for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, size_t{350000}, size_t{3000000}}) {
		Bytes data = sample_data(size, static_cast<unsigned>(size));
		if (size == 3000000) // well compressible: the output outgrows a first guess
			std::fill(data.begin() + 1000, data.end(), 'z');
		Bytes packed = run_filter(f.tool, data);
		size_t stream_len = packed.size();
		packed.insert(packed.end(), {0, 0, 0, 0, '0', '7'});
		Sink s;
		size_t consumed = 0;
		ASSERT_EQ(f.decode(packed.data(), packed.size(), io_for(s), &consumed), 0)
			<< f.name << " size " << size << " " << (s.errors.empty() ? "" : s.errors[0]);
		EXPECT_EQ(consumed, stream_len) << f.name;
		EXPECT_EQ(s.out, data) << f.name << " size " << size;
		EXPECT_TRUE(s.errors.empty());
	}
}

TEST_P(DecoderRoundTrip, TruncatedStreamFailsWithOneMessage)
{
	const Format& f = GetParam();
	Bytes packed = run_filter(f.tool, sample_data(100000, 7));
	for (size_t cut : {packed.size() - 1, packed.size() / 2, size_t{12}}) {
		Sink s;
		size_t consumed = 0;
		EXPECT_LT(f.decode(packed.data(), cut, io_for(s), &consumed), 0) << f.name << " cut " << cut;
		EXPECT_EQ(s.errors.size(), 1u) << f.name;
	}
}

TEST_P(DecoderRoundTrip, FlushRefusingStopsTheDecoder)
{
	const Format& f = GetParam();
	Bytes packed = run_filter(f.tool, sample_data(300000, 3));
	Sink s;
	s.accept_limit = 1000;
	size_t consumed;
	EXPECT_LT(f.decode(packed.data(), packed.size(), io_for(s), &consumed), 0);
	ASSERT_EQ(s.errors.size(), 1u);
	EXPECT_EQ(s.errors[0], "write error");
}

INSTANTIATE_TEST_SUITE_P(Formats, DecoderRoundTrip, testing::ValuesIn(formats),
			 [](const auto& info) { return std::string(info.param.name); });

// A damaged byte at `pos` (from the end when negative) and the message.
struct Damage {
	const char* name;
	const char* tool;
	tarvo::decompress_fn decode;
	long pos;
	uint8_t xor_mask;
	const char* message;
};

const Damage damages[] = {
	// gzip: the trailer's CRC-32 and length are checked.
	{"gzip_crc", "gzip -c", tarvo::gunzip, -8, 0x01, "crc error"},
	{"gzip_isize", "gzip -c", tarvo::gunzip, -4, 0x01, "length error"},
	{"gzip_method", "gzip -c", tarvo::gunzip, 2, 0x01, "Not a gzip file"},
	{"gzip_magic", "gzip -c", tarvo::gunzip, 1, 0x8b ^ 0x9e, "Not a gzip file"},
	{"gzip_reserved_flag", "gzip -c", tarvo::gunzip, 3, 0x80, "header error"},
	{"gzip_data", "gzip -c", tarvo::gunzip, 20, 0xff, nullptr},
	// bzip2: a block CRC, the stream CRC, the data.
	{"bzip2_block_crc", "bzip2 -c", tarvo::bunzip2, 10, 0x01, "Data integrity error when decompressing."},
	{"bzip2_stream_crc", "bzip2 -c", tarvo::bunzip2, -2, 0x01, "Data integrity error when decompressing."},
	{"bzip2_header", "bzip2 -c", tarvo::bunzip2, 3, 0x7f, "Data integrity error when decompressing."},
	{"bzip2_data", "bzip2 -c", tarvo::bunzip2, 200, 0x10, nullptr},
	{"xz_data", "xz -c", tarvo::unxz, 100, 0x10, "XZ-compressed data is corrupt"},
	{"xz_magic", "xz -c", tarvo::unxz, 0, 0x01, "Input is not in the XZ format"},
};

class DecoderDamage : public testing::TestWithParam<Damage> {};

TEST_P(DecoderDamage, IsRefusedWithItsMessage)
{
	const Damage& d = GetParam();
	Bytes packed = run_filter(d.tool, sample_data(20000, 11));
	size_t pos = d.pos < 0 ? packed.size() + d.pos : static_cast<size_t>(d.pos);
	packed[pos] ^= d.xor_mask;
	Sink s;
	size_t consumed;
	EXPECT_LT(d.decode(packed.data(), packed.size(), io_for(s), &consumed), 0);
	ASSERT_EQ(s.errors.size(), 1u);
	if (d.message) {
		EXPECT_EQ(s.errors[0], d.message);
	}
}

INSTANTIATE_TEST_SUITE_P(Damages, DecoderDamage, testing::ValuesIn(damages),
			 [](const auto& info) { return std::string(info.param.name); });

// Header fields gzip writes rarely: a name, a comment, an extra field and
// the header CRC, built here around a raw stream from gzip itself.
TEST(Gunzip, OptionalHeaderFieldsAreSkippedAndTheHeaderCrcChecked)
{
	Bytes data = sample_data(5000, 5);
	Bytes plain = run_filter("gzip -c -n", data);
	Bytes body(plain.begin() + 10, plain.end());
	Bytes header = {0x1f, 0x8b, 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
	header.insert(header.end(), {3, 0, 'a', 'b', 'c'});
	for (const char* text : {"name.cpio", "a comment"}) {
		header.insert(header.end(), text, text + strlen(text));
		header.push_back(0);
	}
	// The header CRC: the low half of the CRC-32 of everything before it.
	Bytes crc_of_header = run_filter("python3 -c \"import sys,zlib;d=sys.stdin.buffer.read();"
					 "sys.stdout.buffer.write((zlib.crc32(d)&0xffff).to_bytes(2,'little'))\"",
					 header);
	Bytes good = header;
	good.insert(good.end(), crc_of_header.begin(), crc_of_header.end());
	good.insert(good.end(), body.begin(), body.end());
	Sink s;
	size_t consumed;
	ASSERT_EQ(tarvo::gunzip(good.data(), good.size(), io_for(s), &consumed), 0);
	EXPECT_EQ(s.out, data);
	EXPECT_EQ(consumed, good.size());

	Bytes bad = good;
	bad[header.size()] ^= 1;
	Sink s2;
	EXPECT_LT(tarvo::gunzip(bad.data(), bad.size(), io_for(s2), &consumed), 0);
	ASSERT_EQ(s2.errors.size(), 1u);
	EXPECT_EQ(s2.errors[0], "header error");
}

// Input through a fill function in small pieces gives the same output.
TEST(Decoders, FillFunctionFeedsTheStreamInPieces)
{
	Bytes data = sample_data(200000, 9);
	const std::pair<const char*, tarvo::decompress_fn> decoders[] = {{"gzip -c", tarvo::gunzip},
									   {"bzip2 -c", tarvo::bunzip2}};
	for (auto [tool, decode] : decoders) {
		Bytes packed = run_filter(tool, data);
		Sink s;
		s.fill_src = &packed;
		s.fill_piece = 777;
		decompress_io io = io_for(s);
		io.fill = sink_fill;
		size_t consumed;
		ASSERT_EQ(decode(nullptr, 0, io, &consumed), 0) << tool;
		EXPECT_EQ(s.out, data) << tool;
		EXPECT_EQ(consumed, packed.size()) << tool;
	}
}

TEST(DecoderLookup, KnowsTheTableOfMagicBytes)
{
	struct Row {
		Bytes magic;
		const char* name;
		bool decodes;
	} rows[] = {
		{{0x1f, 0x8b}, "gzip", true},   {{0x1f, 0x9e}, "gzip", true},  {{0x42, 0x5a}, "bzip2", true},
		{{0xfd, 0x37}, "xz", true},     {{0x5d, 0x00}, "lzma", false}, {{0x28, 0xb5}, "zstd", false},
		{{0x02, 0x21}, "lz4", false},   {{0x89, 0x4c}, "lzo", false},  {{0x12, 0x34}, nullptr, false},
		{{0x1f}, nullptr, false},
	};
	for (const Row& r : rows) {
		const char* name = "unset";
		tarvo::decompress_fn fn = tarvo::decoder_lookup(r.magic.data(), r.magic.size(), &name);
		EXPECT_EQ(fn != nullptr, r.decodes);
		if (r.name) {
			EXPECT_STREQ(name, r.name);
		} else {
			EXPECT_EQ(name, nullptr);
		}
	}
}

// The old second gzip magic is refused by the gzip decoder itself.
TEST(Gunzip, SecondMagicIsNotAGzipFile)
{
	Bytes packed = run_filter("gzip -c", sample_data(100, 1));
	packed[1] = 0x9e;
	Sink s;
	size_t consumed;
	EXPECT_LT(tarvo::gunzip(packed.data(), packed.size(), io_for(s), &consumed), 0);
	ASSERT_EQ(s.errors.size(), 1u);
	EXPECT_EQ(s.errors[0], "Not a gzip file");
}

} // namespace
