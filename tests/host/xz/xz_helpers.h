// Test data, compressors (the xz tool and liblzma) and allocators for the
// XZ decoder tests.
#pragma once

#include <xz/xz.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace xz_test {

using Bytes = std::vector<uint8_t>;

// code: machine code (this test binary). branches: bytes drawn mostly from
// E8, E9, 00 and FF, so that call/jump opcodes sit close together and
// every case of the x86 filter's look-back comes up.
enum class Kind { random, text, runs, code, zeros, branches };

const char* kind_name(Kind kind);

// n bytes of the given kind; the same seed gives the same bytes.
Bytes make_data(Kind kind, size_t n, uint32_t seed = 1);

// Compresses with the xz tool: `xz <args> -c`. Fails the test on error.
Bytes xz_tool(const Bytes& data, const std::string& args);

// Compresses with liblzma's single-call stream encoder.
struct LzmaOptions {
	int check = 1; // LZMA_CHECK_CRC32
	bool x86 = true;
	uint32_t preset = 6;
	int lc = -1, lp = -1, pb = -1; // -1 keeps the preset's value
	uint32_t dict_size = 0;        // 0 keeps the preset's value
	uint64_t delta = 0;            // non-zero puts a delta filter first
};
Bytes lzma_encode(const Bytes& data, const LzmaOptions& opt);

// Compresses with liblzma's stream encoder, starting a new block after
// every block_size input bytes.
Bytes lzma_encode_blocks(const Bytes& data, size_t block_size, int check);

// Allocator through malloc that counts bytes in use, its peak and the
// calls; `refuse` makes it fail every request.
struct CountingHeap {
	size_t in_use = 0;
	size_t peak = 0;
	size_t allocs = 0;
	size_t frees = 0;
	bool refuse = false;
	tarvo::xz::Allocator allocator();
};

// The boot image's heap: a bump pointer over a fixed area, 4-byte
// rounding, back to the start when the last block is freed.
struct BumpHeap {
	explicit BumpHeap(size_t size);
	std::vector<uint8_t> area;
	size_t next = 0;
	size_t live = 0;
	size_t high_water = 0;
	tarvo::xz::Allocator allocator();
};

struct Decoded {
	tarvo::xz::Result result;
	size_t in_used;
	Bytes out;
};

// Decodes with this decoder into an output buffer of out_len bytes (the
// buffer is resized to what was produced).
Decoded decode(const Bytes& stream, size_t out_len, const tarvo::xz::Allocator* alloc = nullptr);

// Recomputes the CRC32 that protects bytes [from, to) and stores it at
// `at` (by default right after them, as headers and the index keep it).
void fix_crc32(Bytes& stream, size_t from, size_t to, size_t at = SIZE_MAX);

const char* result_name(tarvo::xz::Result r);

} // namespace xz_test

// Makes gtest print results by name.
namespace tarvo::xz {
void PrintTo(Result r, std::ostream* os);
} // namespace tarvo::xz
