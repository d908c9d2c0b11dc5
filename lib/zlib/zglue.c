/* See zglue.h. Chunks are bounded to what zlib's 32-bit counters hold. */
#include <limits.h>
#include <zlib.h>

#include "zglue.h"

size_t zglue_stream_size(void) { return sizeof(z_stream); }

int zglue_inflate_init(void* stream, zglue_alloc_fn alloc, zglue_free_fn release, void* opaque)
{
	z_stream* z = (z_stream*)stream;
	z->next_in = Z_NULL;
	z->avail_in = 0;
	z->zalloc = alloc;
	z->zfree = release;
	z->opaque = opaque;
	/* Negative window bits: a raw deflate stream; the gzip framing is
	 * the caller's. */
	return inflateInit2(z, -MAX_WBITS) == Z_OK ? 0 : -2;
}

int zglue_inflate(void* stream, const unsigned char** in, size_t* in_left,
		  unsigned char** out, size_t* out_left)
{
	z_stream* z = (z_stream*)stream;
	uInt in_chunk = *in_left > UINT_MAX ? UINT_MAX : (uInt)*in_left;
	uInt out_chunk = *out_left > UINT_MAX ? UINT_MAX : (uInt)*out_left;
	z->next_in = (Bytef*)*in;
	z->avail_in = in_chunk;
	z->next_out = *out;
	z->avail_out = out_chunk;
	int rc = inflate(z, Z_NO_FLUSH);
	*in += in_chunk - z->avail_in;
	*in_left -= in_chunk - z->avail_in;
	*out += out_chunk - z->avail_out;
	*out_left -= out_chunk - z->avail_out;
	switch (rc) {
	case Z_OK:
		return 0;
	case Z_STREAM_END:
		return 1;
	case Z_MEM_ERROR:
		return -2;
	case Z_BUF_ERROR:
		return -3;
	default:
		return -1;
	}
}

void zglue_inflate_end(void* stream) { inflateEnd((z_stream*)stream); }
