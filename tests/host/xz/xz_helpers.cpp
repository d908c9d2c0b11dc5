#include "xz_helpers.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

namespace xz_test {

using tarvo::xz::Result;

const char* kind_name(Kind kind)
{
	switch (kind) {
	case Kind::random: return "random";
	case Kind::text: return "text";
	case Kind::runs: return "runs";
	case Kind::code: return "code";
	case Kind::zeros: return "zeros";
	case Kind::branches: return "branches";
	}
	return "?";
}

namespace {

Bytes text_data(size_t n, std::mt19937& rng)
{
	static const char* const words[] = {
		"the", "kernel", "maps", "a", "page", "for", "each", "process", "and",
		"returns", "error", "when", "memory", "is", "short", "of", "free",
		"blocks", "in", "zone", "normal", "lock", "held", "while", "walking",
	};
	Bytes out;
	out.reserve(n);
	while (out.size() < n) {
		const char* w = words[rng() % std::size(words)];
		out.insert(out.end(), w, w + strlen(w));
		out.push_back(rng() % 11 == 0 ? '\n' : ' ');
	}
	out.resize(n);
	return out;
}

Bytes runs_data(size_t n, std::mt19937& rng)
{
	Bytes out;
	out.reserve(n);
	while (out.size() < n)
		out.insert(out.end(), 1 + rng() % 300, uint8_t(rng()));
	out.resize(n);
	return out;
}

Bytes branch_data(size_t n, std::mt19937& rng)
{
	static const uint8_t common[] = {0xE8, 0xE9, 0x00, 0xFF, 0xE8, 0x00};
	Bytes out(n);
	for (auto& b : out)
		b = rng() % 4 ? common[rng() % std::size(common)] : uint8_t(rng());
	return out;
}

// Machine code: this very test binary, repeated as needed.
Bytes code_data(size_t n)
{
	std::ifstream f("/proc/self/exe", std::ios::binary);
	Bytes exe((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_FALSE(exe.empty());
	Bytes out;
	while (out.size() < n && !exe.empty())
		out.insert(out.end(), exe.begin(), exe.begin() + std::min(exe.size(), n - out.size()));
	return out;
}

struct TempDir {
	std::string path;
	TempDir()
	{
		char tmpl[] = "/tmp/xztest.XXXXXX";
		path = mkdtemp(tmpl);
	}
	~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

void write_file(const std::string& path, const Bytes& data)
{
	std::ofstream f(path, std::ios::binary);
	f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

Bytes read_file(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

} // namespace

Bytes make_data(Kind kind, size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	switch (kind) {
	case Kind::random: {
		Bytes out(n);
		for (auto& b : out)
			b = uint8_t(rng());
		return out;
	}
	case Kind::text: return text_data(n, rng);
	case Kind::runs: return runs_data(n, rng);
	case Kind::code: return code_data(n);
	case Kind::zeros: return Bytes(n, 0);
	case Kind::branches: return branch_data(n, rng);
	}
	return {};
}

Bytes xz_tool(const Bytes& data, const std::string& args)
{
	TempDir dir;
	write_file(dir.path + "/in", data);
	std::string cmd = "xz -T1 " + args + " -c " + dir.path + "/in > " + dir.path + "/in.xz";
	int rc = std::system(cmd.c_str());
	EXPECT_EQ(rc, 0) << cmd;
	return read_file(dir.path + "/in.xz");
}

Bytes lzma_encode(const Bytes& data, const LzmaOptions& opt)
{
	lzma_options_lzma lz;
	EXPECT_FALSE(lzma_lzma_preset(&lz, opt.preset));
	if (opt.lc >= 0)
		lz.lc = uint32_t(opt.lc);
	if (opt.lp >= 0)
		lz.lp = uint32_t(opt.lp);
	if (opt.pb >= 0)
		lz.pb = uint32_t(opt.pb);
	if (opt.dict_size)
		lz.dict_size = opt.dict_size;
	lzma_options_delta delta = {LZMA_DELTA_TYPE_BYTE, uint32_t(opt.delta)};

	lzma_filter filters[4];
	size_t n = 0;
	if (opt.delta)
		filters[n++] = {LZMA_FILTER_DELTA, &delta};
	if (opt.x86)
		filters[n++] = {LZMA_FILTER_X86, nullptr};
	filters[n++] = {LZMA_FILTER_LZMA2, &lz};
	filters[n] = {LZMA_VLI_UNKNOWN, nullptr};

	Bytes out(lzma_stream_buffer_bound(data.size()));
	size_t out_pos = 0;
	lzma_ret r = lzma_stream_buffer_encode(filters, lzma_check(opt.check), nullptr, data.data(),
					       data.size(), out.data(), &out_pos, out.size());
	EXPECT_EQ(r, LZMA_OK);
	out.resize(out_pos);
	return out;
}

Bytes lzma_encode_blocks(const Bytes& data, size_t block_size, int check)
{
	lzma_stream strm = LZMA_STREAM_INIT;
	EXPECT_EQ(lzma_easy_encoder(&strm, 1, lzma_check(check)), LZMA_OK);
	// Every block adds its header, padding, check and index record.
	Bytes out(lzma_stream_buffer_bound(data.size()) + (data.size() / block_size + 1) * 64);
	strm.next_out = out.data();
	strm.avail_out = out.size();
	size_t pos = 0;
	do {
		size_t n = std::min(block_size, data.size() - pos);
		strm.next_in = data.data() + pos;
		strm.avail_in = n;
		pos += n;
		lzma_action action = pos < data.size() ? LZMA_FULL_FLUSH : LZMA_FINISH;
		// Both a full flush (which ends the block) and the finish
		// report LZMA_STREAM_END when they are done.
		lzma_ret r;
		do
			r = lzma_code(&strm, action);
		while (r == LZMA_OK);
		EXPECT_EQ(r, LZMA_STREAM_END);
	} while (pos < data.size());
	out.resize(strm.total_out);
	lzma_end(&strm);
	return out;
}

tarvo::xz::Allocator CountingHeap::allocator()
{
	auto alloc = [](size_t size, void* ctx) -> void* {
		auto* h = static_cast<CountingHeap*>(ctx);
		if (h->refuse)
			return nullptr;
		auto* block = static_cast<size_t*>(std::malloc(size + sizeof(max_align_t)));
		*block = size;
		h->allocs++;
		h->in_use += size;
		h->peak = std::max(h->peak, h->in_use);
		return reinterpret_cast<uint8_t*>(block) + sizeof(max_align_t);
	};
	auto release = [](void* ptr, void* ctx) {
		auto* h = static_cast<CountingHeap*>(ctx);
		auto* block = reinterpret_cast<size_t*>(static_cast<uint8_t*>(ptr) - sizeof(max_align_t));
		h->frees++;
		h->in_use -= *block;
		std::free(block);
	};
	return {alloc, release, this};
}

BumpHeap::BumpHeap(size_t size) : area(size) {}

tarvo::xz::Allocator BumpHeap::allocator()
{
	auto alloc = [](size_t size, void* ctx) -> void* {
		auto* h = static_cast<BumpHeap*>(ctx);
		size_t start = (h->next + 3) & ~size_t(3);
		if (start + size >= h->area.size())
			return nullptr;
		h->next = start + size;
		h->high_water = std::max(h->high_water, h->next);
		h->live++;
		return h->area.data() + start;
	};
	auto release = [](void*, void* ctx) {
		auto* h = static_cast<BumpHeap*>(ctx);
		if (--h->live == 0)
			h->next = 0;
	};
	return {alloc, release, this};
}

Decoded decode(const Bytes& stream, size_t out_len, const tarvo::xz::Allocator* alloc)
{
	CountingHeap heap;
	tarvo::xz::Allocator fallback = heap.allocator();
	Decoded d;
	d.out.resize(out_len);
	size_t out_used = 0;
	d.result = tarvo::xz::decode_single(stream.data(), stream.size(), &d.in_used, d.out.data(),
					    out_len, &out_used, alloc ? *alloc : fallback);
	EXPECT_LE(out_used, out_len);
	EXPECT_LE(d.in_used, stream.size());
	EXPECT_EQ(heap.in_use, 0u) << "decoder state leaked";
	d.out.resize(out_used);
	return d;
}

void fix_crc32(Bytes& stream, size_t from, size_t to, size_t at)
{
	if (at == SIZE_MAX)
		at = to;
	uint32_t crc = lzma_crc32(stream.data() + from, to - from, 0);
	for (int i = 0; i < 4; ++i)
		stream[at + i] = uint8_t(crc >> (8 * i));
}

const char* result_name(Result r)
{
	switch (r) {
	case Result::stream_end: return "stream_end";
	case Result::mem_error: return "mem_error";
	case Result::format_error: return "format_error";
	case Result::options_error: return "options_error";
	case Result::data_error: return "data_error";
	case Result::buf_error: return "buf_error";
	}
	return "?";
}

} // namespace xz_test

namespace tarvo::xz {
void PrintTo(Result r, std::ostream* os) { *os << xz_test::result_name(r); }
} // namespace tarvo::xz
