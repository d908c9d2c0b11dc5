// bzip2 streams, decoded after the published format: a stream header
// "BZh1".."BZh9", blocks of up to 900 000 bytes (Huffman-coded
// move-to-front symbols with zero runs, the Burrows-Wheeler transform and
// a final run-length coding), each with its CRC, and an end marker with
// the combined CRC.
#include <tarvo/crc32.h>
#include <tarvo/decompress.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "decompress_internal.h"

namespace tarvo {

using namespace decompress_detail;

namespace {

constexpr int MAX_GROUPS = 6;
constexpr int MAX_ALPHA = 258;
constexpr int MAX_SELECTORS = 18002;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_CODE_LEN = 20;
constexpr size_t WINDOW_SIZE = 0x10000;
constexpr u64 BLOCK_MAGIC = 0x314159265359;
constexpr u64 END_MAGIC = 0x177245385090;

constexpr const char* ENDS_EARLY = "Compressed file ends unexpectedly";
constexpr const char* CORRUPT = "Data integrity error when decompressing.";

// Canonical Huffman decoding of one coding group.
struct huffman_group {
	u16 perm[MAX_ALPHA];
	u32 first_code[MAX_CODE_LEN + 1];
	u16 first_index[MAX_CODE_LEN + 1];
	u16 count[MAX_CODE_LEN + 1];
	int max_len;
};

struct bz_state {
	input in;
	output out;
	u64 bits;
	int nbits;
	u32* tt;
	u32 block_max;
	u32 stream_crc;
	u32 block_crc;
	size_t crc_from;
	u8 selectors[MAX_SELECTORS];
	huffman_group groups[MAX_GROUPS];
	const char* err;

	// n <= 32 bits, most significant first.
	bool get(int n, u32* v)
	{
		while (nbits < n) {
			if (!in.more()) {
				err = ENDS_EARLY;
				return false;
			}
			bits = (bits << 8) | *in.cursor();
			in.take(1);
			nbits += 8;
		}
		nbits -= n;
		*v = static_cast<u32>((bits >> nbits) & ((u64{1} << n) - 1));
		return true;
	}

	bool fail(const char* msg)
	{
		if (!err)
			err = msg;
		return false;
	}
};

void build_group(huffman_group& g, const u8* lengths, int alpha)
{
	memset(g.count, 0, sizeof(g.count));
	g.max_len = 0;
	for (int s = 0; s < alpha; s++) {
		g.count[lengths[s]]++;
		if (lengths[s] > g.max_len)
			g.max_len = lengths[s];
	}
	u32 code = 0;
	u16 index = 0;
	for (int len = 1; len <= MAX_CODE_LEN; len++) {
		g.first_code[len] = code;
		g.first_index[len] = index;
		for (int s = 0; s < alpha; s++)
			if (lengths[s] == len)
				g.perm[index++] = static_cast<u16>(s);
		code = (code + g.count[len]) << 1;
	}
}

bool decode_symbol(bz_state& st, const huffman_group& g, int* sym)
{
	u32 code = 0;
	for (int len = 1; len <= g.max_len; len++) {
		u32 bit;
		if (!st.get(1, &bit))
			return false;
		code = (code << 1) | bit;
		u32 offset = code - g.first_code[len];
		if (offset < g.count[len]) {
			*sym = g.perm[g.first_index[len] + offset];
			return true;
		}
	}
	return st.fail(CORRUPT);
}

// The table part of a block: symbol map, groups, selectors, code lengths.
bool read_tables(bz_state& st, u8* symbol_to_byte, int* in_use, int* groups, int* selector_count)
{
	u32 used16, word, v;
	*in_use = 0;
	if (!st.get(16, &used16))
		return false;
	for (int i = 0; i < 16; i++) {
		if (!(used16 & (0x8000 >> i)))
			continue;
		if (!st.get(16, &word))
			return false;
		for (int j = 0; j < 16; j++)
			if (word & (0x8000 >> j))
				symbol_to_byte[(*in_use)++] = static_cast<u8>(i * 16 + j);
	}
	if (*in_use == 0)
		return st.fail(CORRUPT);
	if (!st.get(3, &v))
		return false;
	*groups = static_cast<int>(v);
	if (*groups < 2 || *groups > MAX_GROUPS)
		return st.fail(CORRUPT);
	if (!st.get(15, &v))
		return false;
	if (v < 1)
		return st.fail(CORRUPT);
	u8 order[MAX_GROUPS];
	for (int i = 0; i < *groups; i++)
		order[i] = static_cast<u8>(i);
	int kept = 0;
	for (u32 i = 0; i < v; i++) {
		int j = 0;
		for (;;) {
			u32 bit;
			if (!st.get(1, &bit))
				return false;
			if (!bit)
				break;
			if (++j >= *groups)
				return st.fail(CORRUPT);
		}
		// Move-to-front of the group numbers; selectors past the
		// limit are read and dropped, as the format's encoder never
		// needs them.
		u8 g = order[j];
		for (; j > 0; j--)
			order[j] = order[j - 1];
		order[0] = g;
		if (kept < MAX_SELECTORS)
			st.selectors[kept++] = g;
	}
	*selector_count = kept;
	int alpha = *in_use + 2;
	for (int t = 0; t < *groups; t++) {
		u8 lengths[MAX_ALPHA];
		u32 cur;
		if (!st.get(5, &cur))
			return false;
		for (int s = 0; s < alpha; s++) {
			for (;;) {
				if (cur < 1 || cur > MAX_CODE_LEN)
					return st.fail(CORRUPT);
				u32 bit;
				if (!st.get(1, &bit))
					return false;
				if (!bit)
					break;
				if (!st.get(1, &bit))
					return false;
				cur = bit ? cur - 1 : cur + 1;
			}
			lengths[s] = static_cast<u8>(cur);
		}
		build_group(st.groups[t], lengths, alpha);
	}
	return true;
}

// Huffman and move-to-front decoding into tt; *count gets the block size.
bool read_symbols(bz_state& st, u32* count, u32* byte_counts)
{
	u8 symbol_to_byte[256];
	int in_use, groups, selector_count;
	if (!read_tables(st, symbol_to_byte, &in_use, &groups, &selector_count))
		return false;
	u8 mtf[256];
	memcpy(mtf, symbol_to_byte, sizeof(mtf));
	const int end_of_block = in_use + 1;
	u32 n = 0, run = 0, run_weight = 1;
	int group_left = 0, selector = -1;
	const huffman_group* g = nullptr;
	for (;;) {
		if (group_left == 0) {
			if (++selector >= selector_count)
				return st.fail(CORRUPT);
			g = &st.groups[st.selectors[selector]];
			group_left = GROUP_SIZE;
		}
		group_left--;
		int sym;
		if (!decode_symbol(st, *g, &sym))
			return false;
		if (sym <= 1) {
			// RUNA and RUNB: a bijective base-2 count of repeats of
			// the front byte.
			if (run_weight > st.block_max)
				return st.fail(CORRUPT);
			run += (sym + 1) * run_weight;
			run_weight <<= 1;
			continue;
		}
		if (run) {
			if (run > st.block_max - n)
				return st.fail(CORRUPT);
			byte_counts[mtf[0]] += run;
			for (; run; run--)
				st.tt[n++] = mtf[0];
			run_weight = 1;
		}
		if (sym == end_of_block)
			break;
		if (n >= st.block_max)
			return st.fail(CORRUPT);
		int pos = sym - 1;
		u8 b = mtf[pos];
		memmove(mtf + 1, mtf, pos);
		mtf[0] = b;
		byte_counts[b]++;
		st.tt[n++] = b;
	}
	*count = n;
	return true;
}

// Puts one byte in the output window; the window's bytes are folded into
// the block CRC before each drain.
bool put_byte(bz_state& st, u8 b)
{
	if (st.out.room() == 0) {
		st.block_crc = crc32_be(st.block_crc, st.out.win + st.crc_from, st.out.used - st.crc_from);
		st.crc_from = 0;
		if (!st.out.drain())
			return st.fail("write error");
	}
	st.out.win[st.out.used++] = b;
	return true;
}

// Inverts the transform and the final run-length coding; checks the CRC.
bool emit_block(bz_state& st, u32 count, u32 origin, const u32* byte_counts, u32 want_crc)
{
	if (origin >= count)
		return st.fail(CORRUPT);
	u32 next[257];
	next[0] = 0;
	for (int i = 0; i < 256; i++)
		next[i + 1] = next[i] + byte_counts[i];
	for (u32 i = 0; i < count; i++) {
		u8 b = static_cast<u8>(st.tt[i]);
		st.tt[next[b]++] |= i << 8;
	}
	st.block_crc = 0xffffffff;
	st.crc_from = st.out.used;
	u32 pos = st.tt[origin] >> 8;
	int last = -1, same = 0;
	for (u32 k = 0; k < count; k++) {
		u32 e = st.tt[pos];
		pos = e >> 8;
		u8 b = static_cast<u8>(e);
		if (same == 4) {
			// The byte after four equal ones counts further repeats.
			for (u32 r = 0; r < b; r++)
				if (!put_byte(st, static_cast<u8>(last)))
					return false;
			same = 0;
			continue;
		}
		same = b == last ? same + 1 : 1;
		last = b;
		if (!put_byte(st, b))
			return false;
	}
	st.block_crc = ~crc32_be(st.block_crc, st.out.win + st.crc_from, st.out.used - st.crc_from);
	if (st.block_crc != want_crc)
		return st.fail(CORRUPT);
	st.stream_crc = ((st.stream_crc << 1) | (st.stream_crc >> 31)) ^ st.block_crc;
	return true;
}

bool read_u48(bz_state& st, u64* v)
{
	u32 hi, lo;
	if (!st.get(24, &hi) || !st.get(24, &lo))
		return false;
	*v = (u64{hi} << 24) | lo;
	return true;
}

// One block after its magic: CRC, flags, origin pointer, the symbols.
bool decode_block(bz_state& st)
{
	u32 want_crc, randomised, origin, count;
	if (!st.get(32, &want_crc) || !st.get(1, &randomised) || !st.get(24, &origin))
		return false;
	// Randomised blocks are an obsolete encoder option no current tool
	// writes: refused as corrupt.
	if (randomised)
		return st.fail(CORRUPT);
	u32 byte_counts[256] = {};
	if (!read_symbols(st, &count, byte_counts))
		return false;
	return emit_block(st, count, origin, byte_counts, want_crc);
}

bool decode_stream(bz_state& st)
{
	u32 magic, level;
	if (!st.get(24, &magic) || !st.get(8, &level))
		return false;
	if (magic != 0x425a68 || level < '1' || level > '9')
		return st.fail(CORRUPT);
	st.block_max = (level - '0') * 100000;
	st.tt = static_cast<u32*>(big_alloc(st.block_max * sizeof(u32)));
	if (!st.tt)
		return st.fail("Could not allocate output buffer");
	for (;;) {
		u64 block_magic;
		if (!read_u48(st, &block_magic))
			return false;
		if (block_magic == END_MAGIC)
			break;
		if (block_magic != BLOCK_MAGIC)
			return st.fail(CORRUPT);
		if (!decode_block(st))
			return false;
	}
	u32 want;
	if (!st.get(32, &want))
		return false;
	if (want != st.stream_crc)
		return st.fail(CORRUPT);
	if (!st.out.drain())
		return st.fail("write error");
	return true;
}

} // namespace

int bunzip2(const u8* in, size_t in_len, const decompress_io& io, size_t* consumed)
{
	if (consumed)
		*consumed = 0;
	auto* st = static_cast<bz_state*>(kmalloc(sizeof(bz_state), GFP_KERNEL | __GFP_ZERO));
	if (!st) {
		report(io, "Could not allocate output buffer");
		return -ENOMEM;
	}
	int ret = -EINVAL;
	if (!st->out.open(io, WINDOW_SIZE)) {
		report(io, "Could not allocate output buffer");
		ret = -ENOMEM;
	} else if (!st->in.open(io, in, in_len, 4096)) {
		report(io, "Could not allocate input buffer");
		ret = -ENOMEM;
	} else {
		if (decode_stream(*st))
			ret = 0;
		else
			report(io, st->err);
		if (consumed)
			*consumed = st->in.taken;
	}
	st->in.close();
	st->out.close();
	big_free(st->tt);
	kfree(st);
	return ret;
}

} // namespace tarvo
