// The index: one record per block, checked against the blocks decoded.

#include "crc.h"
#include "stream.h"

namespace tarvo::xz {

namespace {

// Inside the index a VLI cut off by the end of input means truncation.
Result index_vli(Input& in, u64* value)
{
	VliStatus st = vli_decode(in.buf, in.size, &in.pos, value);
	if (st == VliStatus::truncated)
		return Result::buf_error;
	return st == VliStatus::ok ? ok : Result::data_error;
}

Result index_records(Input& in, const BlockTally& blocks, BlockTally* listed)
{
	u64 count;
	Result r = index_vli(in, &count);
	if (r != ok)
		return r;
	if (count != blocks.count)
		return Result::data_error;
	for (u64 i = 0; i < count; ++i) {
		u64 unpadded, uncompressed;
		r = index_vli(in, &unpadded);
		if (r == ok)
			r = index_vli(in, &uncompressed);
		if (r != ok)
			return r;
		tally_add(listed, unpadded, uncompressed);
	}
	return ok;
}

} // namespace

Result index_decode(Input& in, const BlockTally& blocks, size_t* index_size)
{
	const size_t start = in.pos;
	++in.pos; // the indicator byte, zero
	BlockTally listed = {};
	Result r = index_records(in, blocks, &listed);
	if (r != ok)
		return r;
	for (; (in.pos - start) & 3; ++in.pos) {
		if (in.left() == 0)
			return Result::buf_error;
		if (in.buf[in.pos] != 0)
			return Result::data_error;
	}
	if (in.left() < 4)
		return Result::buf_error;
	if (crc32(in.buf + start, in.pos - start, 0) != get_le32(in.here()))
		return Result::data_error;
	in.pos += 4;
	*index_size = in.pos - start;
	return tally_equal(blocks, listed) ? ok : Result::data_error;
}

} // namespace tarvo::xz
