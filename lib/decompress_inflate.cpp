// gzip members through the installed zlib (raw inflate): the framing of
// RFC 1952 is checked here, header flags and the CRC-32/ISIZE trailer
// included, so a damaged archive is refused instead of unpacked.
#include <tarvo/crc32.h>
#include <tarvo/decompress.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>

#include "decompress_internal.h"
#include "zlib/zglue.h"

#ifdef TARVO_KERNEL
#include <asm/fpu.h>
#include <asm/msr.h>
#include <tarvo/irqflags.h>
#endif

namespace tarvo {

using namespace decompress_detail;

namespace {

constexpr size_t WINDOW_SIZE = 0x10000;

enum gzip_flag : u8 {
	FHCRC = 0x02,
	FEXTRA = 0x04,
	FNAME = 0x08,
	FCOMMENT = 0x10,
	FRESERVED = 0xe0,
};

#ifdef TARVO_KERNEL
// zlib is the host's build: it keeps its stack canary at %fs:0x28, may
// use the red zone below the stack pointer and uses the vector registers.
// Each call therefore runs with interrupts off (no interrupt frame lands
// in the red zone, no preemption), in a kernel FPU section, with FS
// pointing at a scratch block for the canary. Calls are short: one
// window of output at most.
class foreign_call {
public:
	foreign_call()
	{
		local_irq_save(flags_);
		kernel_fpu_begin();
		saved_fs_ = native_read_msr(MSR_FS_BASE);
		native_write_msr(MSR_FS_BASE, reinterpret_cast<u64>(block_));
	}
	~foreign_call()
	{
		native_write_msr(MSR_FS_BASE, saved_fs_);
		kernel_fpu_end();
		local_irq_restore(flags_);
	}

private:
	unsigned long flags_;
	u64 saved_fs_;
	u64 block_[8] = {};
};
#else
struct foreign_call {
	foreign_call() {}
	~foreign_call() {}
};
#endif

// zlib's state and window come from an arena allocated beforehand: its
// calls run with interrupts off, where no allocation may sleep. Both fit
// with room to spare (about 7 KiB of state and the 32 KiB window).
constexpr size_t ARENA_SIZE = 0xc000;

struct arena {
	u8* base;
	size_t used;
};

void* z_alloc(void* opaque, unsigned items, unsigned size)
{
	auto* a = static_cast<arena*>(opaque);
	size_t want = (static_cast<size_t>(items) * size + 15) & ~size_t{15};
	if (want > ARENA_SIZE - a->used)
		return nullptr;
	void* p = a->base + a->used;
	a->used += want;
	return p;
}

void z_free(void*, void*) {}

// Reads one byte of the framing, folding it into the header CRC.
bool next_byte(input& in, u8* b, u32* hcrc)
{
	if (!in.more())
		return false;
	*b = *in.cursor();
	in.take(1);
	*hcrc = crc32_le(*hcrc, b, 1);
	return true;
}

// The member header after the magic and method; false: "header error".
bool skip_header(input& in, u8 flags, u32* hcrc)
{
	u8 b;
	// Modification time, extra flags, operating system.
	for (int i = 0; i < 6; i++)
		if (!next_byte(in, &b, hcrc))
			return false;
	if (flags & FRESERVED)
		return false;
	if (flags & FEXTRA) {
		u8 lo, hi;
		if (!next_byte(in, &lo, hcrc) || !next_byte(in, &hi, hcrc))
			return false;
		for (unsigned n = lo | (hi << 8); n; n--)
			if (!next_byte(in, &b, hcrc))
				return false;
	}
	const u8 text_flags[] = {FNAME, FCOMMENT};
	for (u8 text_flag : text_flags) {
		if (!(flags & text_flag))
			continue;
		do {
			if (!next_byte(in, &b, hcrc))
				return false;
		} while (b != 0);
	}
	if (flags & FHCRC) {
		u16 want = static_cast<u16>(~*hcrc);
		u32 ignored = 0;
		u8 lo, hi;
		if (!next_byte(in, &lo, &ignored) || !next_byte(in, &hi, &ignored))
			return false;
		if ((lo | (hi << 8)) != want)
			return false;
	}
	return true;
}

bool read_le32(input& in, u32* v)
{
	u32 ignored = 0;
	*v = 0;
	for (int i = 0; i < 4; i++) {
		u8 b;
		if (!next_byte(in, &b, &ignored))
			return false;
		*v |= static_cast<u32>(b) << (8 * i);
	}
	return true;
}

struct inflate_run {
	input in;
	output out;
	void* stream = nullptr;
	bool stream_live = false;
	arena mem = {};
	u32 crc = 0xffffffff;
	u32 isize = 0;
};

// Inflates the deflate data; returns the failure text or null.
const char* inflate_body(inflate_run& r)
{
	for (;;) {
		if (r.in.avail() == 0 && !r.in.more())
			return r.in.fill_failed ? "read error" : "uncompression error";
		const u8* src = r.in.cursor();
		size_t src_left = r.in.avail();
		u8* dst = r.out.win + r.out.used;
		size_t dst_left = r.out.room();
		int rc;
		{
			foreign_call section;
			rc = zglue_inflate(r.stream, &src, &src_left, &dst, &dst_left);
		}
		size_t made = r.out.room() - dst_left;
		r.crc = crc32_le(r.crc, r.out.win + r.out.used, made);
		r.isize += static_cast<u32>(made);
		r.out.used += made;
		r.in.take(r.in.avail() - src_left);
		if (rc < 0)
			return rc == -2 ? "Out of memory while allocating workspace" : "uncompression error";
		if ((rc == 1 || r.out.room() == 0) && !r.out.drain())
			return "write error";
		if (rc == 1)
			return nullptr;
	}
}

const char* gunzip_member(inflate_run& r)
{
	input& in = r.in;
	// The fixed part must be there before anything is believed.
	if (!in.more())
		return "Not a gzip file";
	if (in.avail() <= 9 || in.cursor()[0] != 0x1f || in.cursor()[1] != 0x8b || in.cursor()[2] != 8)
		return "Not a gzip file";
	u32 hcrc = 0xffffffff;
	u8 b, flags;
	next_byte(in, &b, &hcrc);
	next_byte(in, &b, &hcrc);
	next_byte(in, &b, &hcrc);
	next_byte(in, &flags, &hcrc);
	if (!skip_header(in, flags, &hcrc))
		return "header error";

	r.stream = kmalloc(zglue_stream_size(), GFP_KERNEL | __GFP_ZERO);
	if (!r.stream)
		return "Out of memory while allocating z_stream";
	r.mem.base = static_cast<u8*>(kmalloc(ARENA_SIZE, GFP_KERNEL));
	if (!r.mem.base)
		return "Out of memory while allocating workspace";
	int rc;
	{
		foreign_call section;
		rc = zglue_inflate_init(r.stream, z_alloc, z_free, &r.mem);
	}
	if (rc < 0)
		return "Out of memory while allocating workspace";
	r.stream_live = true;

	if (const char* err = inflate_body(r))
		return err;

	u32 want_crc, want_size;
	if (!read_le32(in, &want_crc) || !read_le32(in, &want_size))
		return in.fill_failed ? "read error" : "uncompression error";
	if (want_crc != ~r.crc)
		return "crc error";
	if (want_size != r.isize)
		return "length error";
	return nullptr;
}

} // namespace

int gunzip(const u8* in, size_t in_len, const decompress_io& io, size_t* consumed)
{
	inflate_run r;
	if (consumed)
		*consumed = 0;
	if (!r.out.open(io, WINDOW_SIZE)) {
		report(io, "Out of memory while allocating output buffer");
		return -ENOMEM;
	}
	if (!r.in.open(io, in, in_len, 4096)) {
		r.out.close();
		report(io, "Out of memory while allocating input buffer");
		return -ENOMEM;
	}
	const char* err = gunzip_member(r);
	if (r.stream_live) {
		foreign_call section;
		zglue_inflate_end(r.stream);
	}
	kfree(r.stream);
	kfree(r.mem.base);
	if (consumed)
		*consumed = r.in.taken;
	r.in.close();
	r.out.close();
	if (err) {
		report(io, err);
		return -EINVAL;
	}
	return 0;
}

} // namespace tarvo
