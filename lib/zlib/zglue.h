/* The kernel's narrow door to the installed zlib: raw-deflate inflation of
 * one stream. Compiled as C against zlib's own header; everything else in
 * the kernel sees only these functions. Results: 0 more to do, 1 stream
 * end, -1 corrupt data, -2 out of memory, -3 no progress possible. */
#ifndef TARVO_ZGLUE_H
#define TARVO_ZGLUE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*zglue_alloc_fn)(void* opaque, unsigned items, unsigned size);
typedef void (*zglue_free_fn)(void* opaque, void* ptr);

size_t zglue_stream_size(void);
int zglue_inflate_init(void* stream, zglue_alloc_fn alloc, zglue_free_fn release, void* opaque);
/* Inflates from *in (in_left bytes) into *out (out_left bytes), advancing
 * both. */
int zglue_inflate(void* stream, const unsigned char** in, size_t* in_left,
		  unsigned char** out, size_t* out_left);
void zglue_inflate_end(void* stream);

#ifdef __cplusplus
}
#endif

#endif
