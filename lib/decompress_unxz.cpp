// XZ streams through the kernel's single-call XZ decoder (lib/xz). That
// decoder wants the whole input and an output buffer that holds all of
// the output, so the output buffer starts at four times the input and
// doubles until the stream fits (each try decodes from the start). A
// damaged stream still hands on the whole chunks decoded before the damage.
// Input through a fill function is not supported: the archive unpacker
// always has the whole buffer.
#include <tarvo/decompress.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>

#include "decompress_internal.h"
#include "xz/xz.h"

namespace tarvo {

using namespace decompress_detail;

namespace {

constexpr size_t MIN_OUTPUT = 0x100000;
constexpr size_t MAX_OUTPUT = size_t{1} << 32;

void* xz_alloc(size_t size, void*) { return kmalloc(size, GFP_KERNEL); }
void xz_free(void* p, void*) { kfree(p); }

const char* result_text(xz::Result r)
{
	switch (r) {
	case xz::Result::mem_error:
		return "XZ decompressor ran out of memory";
	case xz::Result::format_error:
		return "Input is not in the XZ format";
	case xz::Result::options_error:
		return "Unsupported options in the XZ headers";
	case xz::Result::buf_error:
		return "XZ-compressed data is truncated";
	default:
		return "XZ-compressed data is corrupt";
	}
}

// Hands the decoded bytes to flush in window-sized pieces.
bool flush_all(const decompress_io& io, const u8* out, size_t len)
{
	if (!io.flush)
		return true;
	while (len) {
		size_t piece = len < 0x10000 ? len : 0x10000;
		long n = io.flush(io.ctx, out, piece);
		if (n < 0 || static_cast<size_t>(n) != piece)
			return false;
		out += piece;
		len -= piece;
	}
	return true;
}

} // namespace

int unxz(const u8* in, size_t in_len, const decompress_io& io, size_t* consumed)
{
	if (consumed)
		*consumed = 0;
	if (io.fill || !in) {
		report(io, "XZ decoding needs the whole input");
		return -EINVAL;
	}
	xz::crc32_table_init();
	const xz::Allocator alloc = {xz_alloc, xz_free, nullptr};
	size_t out_len = io.out ? io.out_len : (in_len < MIN_OUTPUT / 4 ? MIN_OUTPUT : in_len * 4);
	// A stream that makes no progress over two doublings is stalled, not
	// big: by then at least 3 MiB are free, more than any one chunk needs.
	size_t last_in = 0, last_out = 0;
	int attempts = 0, idle_growths = 0;
	for (;;) {
		u8* out = io.out ? io.out : static_cast<u8*>(big_alloc(out_len));
		if (!out) {
			report(io, "XZ decompressor ran out of memory");
			return -ENOMEM;
		}
		size_t in_used = 0, out_used = 0;
		xz::Result r = xz::decode_single(in, in_len, &in_used, out, out_len, &out_used, alloc);
		// Out of room, not out of input: the decoder stops short of a
		// full buffer when the next piece does not fit.
		bool grow = r == xz::Result::buf_error && in_used < in_len && !io.out && out_len < MAX_OUTPUT;
		if (grow) {
			bool idle = attempts++ && in_used == last_in && out_used == last_out;
			idle_growths = idle ? idle_growths + 1 : 0;
			grow = idle_growths < 2;
		}
		last_in = in_used;
		last_out = out_used;
		if (grow) {
			big_free(out);
			out_len *= 2;
			continue;
		}
		int ret = 0;
		if (r != xz::Result::stream_end) {
			// The whole chunks decoded before the damage still go
			// out, as the streaming decoders' output does: a cut
			// archive keeps the members they hold.
			(void)flush_all(io, out, out_used);
			report(io, result_text(r));
			ret = r == xz::Result::mem_error ? -ENOMEM : -EINVAL;
		} else if (!flush_all(io, out, out_used)) {
			report(io, "write error");
			ret = -EIO;
		}
		if (consumed)
			*consumed = in_used;
		if (!io.out)
			big_free(out);
		return ret;
	}
}

} // namespace tarvo
