// The decoder table and the input/output plumbing of the decoders.
#include <tarvo/decompress.h>
#include <tarvo/slab.h>
#include <tarvo/vmalloc.h>

#include "decompress_internal.h"

namespace tarvo {

namespace decompress_detail {

bool input::open(const decompress_io& dio, const u8* in, size_t in_len, size_t fill_size)
{
	io = &dio;
	pos = taken = 0;
	fill_failed = false;
	owned = nullptr;
	if (!dio.fill) {
		buf = in;
		len = in_len;
		return true;
	}
	owned = static_cast<u8*>(kmalloc(fill_size, GFP_KERNEL));
	buf = owned;
	len = 0;
	return owned != nullptr;
}

void input::close()
{
	kfree(owned);
	owned = nullptr;
}

static constexpr size_t FILL_SIZE = 4096;

bool input::more()
{
	if (pos < len)
		return true;
	if (!io->fill)
		return false;
	long n = io->fill(io->ctx, owned, FILL_SIZE);
	if (n < 0)
		fill_failed = true;
	if (n <= 0)
		return false;
	buf = owned;
	len = static_cast<size_t>(n);
	pos = 0;
	return true;
}

bool output::open(const decompress_io& dio, size_t win_size)
{
	io = &dio;
	used = 0;
	if (dio.out) {
		win = dio.out;
		size = dio.out_len;
		owned = false;
		return true;
	}
	win = static_cast<u8*>(big_alloc(win_size));
	size = win_size;
	owned = true;
	return win != nullptr;
}

void output::close()
{
	if (owned)
		big_free(win);
	win = nullptr;
}

bool output::drain()
{
	if (used == 0)
		return true;
	if (!io->flush) {
		// A caller's buffer without a sink: full is the end of room.
		return used < size;
	}
	long n = io->flush(io->ctx, win, used);
	bool all = n >= 0 && static_cast<size_t>(n) == used;
	used = 0;
	return all;
}

void report(const decompress_io& io, const char* msg)
{
	if (io.error)
		io.error(io.ctx, msg);
}

void* big_alloc(size_t size)
{
#ifdef TARVO_HOST
	return kmalloc(size, GFP_KERNEL);
#else
	return vmalloc(size);
#endif
}

void big_free(void* p)
{
#ifdef TARVO_HOST
	kfree(p);
#else
	vfree(p);
#endif
}

} // namespace decompress_detail

namespace {

struct decoder_entry {
	u8 magic[2];
	const char* name;
	decompress_fn decode;
};

// 1f 9e is an old gzip variant: the gzip decoder refuses it by name.
const decoder_entry decoder_table[] = {
	{{0x1f, 0x8b}, "gzip", gunzip},
	{{0x1f, 0x9e}, "gzip", gunzip},
	{{0x42, 0x5a}, "bzip2", bunzip2},
	{{0x5d, 0x00}, "lzma", nullptr},
	{{0x6d, 0x00}, "lzma-velmora", nullptr},
	{{0xfd, 0x37}, "xz", unxz},
	{{0x89, 0x4c}, "lzo", nullptr},
	{{0x02, 0x21}, "lz4", nullptr},
	{{0x28, 0xb5}, "zstd", nullptr},
};

} // namespace

decompress_fn decoder_lookup(const u8* in, size_t len, const char** name)
{
	if (name)
		*name = nullptr;
	if (len < 2)
		return nullptr;
	for (const decoder_entry& e : decoder_table) {
		if (in[0] == e.magic[0] && in[1] == e.magic[1]) {
			if (name)
				*name = e.name;
			return e.decode;
		}
	}
	return nullptr;
}

} // namespace tarvo
