// I/O iterators: the far side of a data transfer as a cursor over user or
// kernel memory, so that read and write paths never switch on where the
// bytes live. The iterator consumes bytes from its front; every copy moves
// the cursor by exactly the bytes it moved and lowers `remaining` by as much.
//
// Also the I/O control block (`kiocb`) that carries a transfer's file,
// position and flags to a file's read and write iterator operations.
//
// An iterator belongs to one caller and is never locked.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct file;
struct page;

// The largest single transfer: the largest page-aligned value below 2^31.
constexpr size_t RW_COUNT_LIMIT = 0x7ffff000;
// The most segments a user vector may have.
constexpr unsigned int UIO_MAXIOV = 1024;
// Inline segment array size callers of import_iovec keep on their stack.
constexpr unsigned int UIO_FASTIOV = 8;

// Directions: a destination is read into, a source is written from.
constexpr unsigned int ITER_DEST = 0;
constexpr unsigned int ITER_SOURCE = 1;

enum iter_kind : u8 {
	iter_user_buf = 0,
	iter_user_vec = 1,
	iter_page_vec = 2,
	iter_kernel_vec = 3,
	iter_folio_queue = 4, // not built: no user in this system yet
	iter_mapping = 5,     // not built: no user in this system yet
	iter_discard = 6,
};

// A segment of user or kernel memory (the user record of readv/writev).
struct io_segment {
	u64 base;
	u64 length;
};
static_assert(sizeof(io_segment) == 16);

// A range of bytes in pages: the data may run over the following pages of
// one contiguous range when offset + length passes a page end.
struct page_segment {
	page* pg;
	u32 length;
	u32 offset;
};

struct iov_iter {
	u8 kind;       // iter_kind
	u8 fault_free; // pages taken must not be faulted in
	u8 is_source;  // 1: data is read from the iterator (a write)
	u64 seg_offset; // offset into the current segment (user buffer: into the buffer)
	u64 segs;       // user buffer address or address of the current segment
	u64 remaining;  // bytes still available
	u64 seg_count;  // segments left including the current one (user buffer: 1)
};

// A saved cursor.
struct iter_state {
	u64 seg_offset;
	u64 remaining;
	u64 seg_count;
};

inline const io_segment* iter_iovec(const iov_iter* i) { return reinterpret_cast<const io_segment*>(i->segs); }
inline const page_segment* iter_bvec(const iov_iter* i) { return reinterpret_cast<const page_segment*>(i->segs); }
inline size_t iov_iter_count(const iov_iter* i) { return i->remaining; }
inline bool iter_is_ubuf(const iov_iter* i) { return i->kind == iter_user_buf; }
inline bool iter_is_iovec(const iov_iter* i) { return i->kind == iter_user_vec; }
inline bool iov_iter_is_kvec(const iov_iter* i) { return i->kind == iter_kernel_vec; }
inline bool iov_iter_is_bvec(const iov_iter* i) { return i->kind == iter_page_vec; }
inline bool iov_iter_is_discard(const iov_iter* i) { return i->kind == iter_discard; }
inline bool user_backed_iter(const iov_iter* i) { return i->kind <= iter_user_vec; }
inline unsigned int iov_iter_rw(const iov_iter* i) { return i->is_source ? ITER_SOURCE : ITER_DEST; }
// Lowers the count to at most `count` (the data beyond is left alone).
inline void iov_iter_truncate(iov_iter* i, u64 count)
{
	if (i->remaining > count)
		i->remaining = count;
}
// Gives back bytes a truncation took: the count becomes `count`.
inline void iov_iter_reexpand(iov_iter* i, u64 count) { i->remaining = count; }
inline void iov_iter_save_state(const iov_iter* i, iter_state* s)
{
	s->seg_offset = i->seg_offset;
	s->remaining = i->remaining;
	s->seg_count = i->seg_count;
}

// Constructors (direction ITER_DEST or ITER_SOURCE).
void iov_iter_init(iov_iter* i, unsigned int direction, const io_segment* segs, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter* i, unsigned int direction, const io_segment* segs, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter* i, unsigned int direction, const page_segment* segs, unsigned long nr_segs,
		   size_t count);
void iov_iter_discard(iov_iter* i, unsigned int direction, size_t count);
// A single user buffer: 0 or -EFAULT.
[[nodiscard]] int import_ubuf(unsigned int direction, void* buf, size_t len, iov_iter* i);
// A kernel buffer as a one-segment kernel vector; `seg` must outlive the iterator.
void iov_iter_kbuf(iov_iter* i, unsigned int direction, io_segment* seg, void* buf, size_t len);

// Copies and checks a user vector of nr_segs segments. *iovp is the
// caller's inline array of fast_segs entries on entry; on return it is null
// (nothing to free) or an allocated array the caller frees with kfree.
// Returns the total bytes (capped at RW_COUNT_LIMIT) or -EFAULT, -EINVAL,
// -ENOMEM.
[[nodiscard]] ssize_t import_iovec(unsigned int direction, const io_segment* uvec, unsigned int nr_segs,
				   unsigned int fast_segs, io_segment** iovp, iov_iter* i);

// Transfers: the bytes moved (short at a user fault); wrong direction: 0.
size_t _copy_to_iter(const void* from, size_t bytes, iov_iter* i);
size_t _copy_from_iter(void* to, size_t bytes, iov_iter* i);
inline size_t copy_to_iter(const void* from, size_t bytes, iov_iter* i) { return _copy_to_iter(from, bytes, i); }
inline size_t copy_from_iter(void* to, size_t bytes, iov_iter* i) { return _copy_from_iter(to, bytes, i); }
size_t iov_iter_zero(size_t bytes, iov_iter* i);
size_t copy_page_to_iter(page* p, size_t offset, size_t bytes, iov_iter* i);
size_t copy_page_from_iter(page* p, size_t offset, size_t bytes, iov_iter* i);
// Without taking page faults: a fault gives a short copy instead of a sleep.
size_t copy_page_from_iter_atomic(page* p, size_t offset, size_t bytes, iov_iter* i);

// Cursor.
void iov_iter_advance(iov_iter* i, size_t bytes);
void iov_iter_revert(iov_iter* i, size_t bytes);
void iov_iter_state_restore(iov_iter* i, const iter_state* s);
size_t iov_iter_single_seg_count(const iov_iter* i);
unsigned long iov_iter_alignment(const iov_iter* i);
int iov_iter_npages(const iov_iter* i, int maxpages);
bool iov_iter_is_aligned(const iov_iter* i, unsigned int addr_mask, unsigned int len_mask);
// The bytes of the first `size` that could not be faulted in (0: all).
size_t fault_in_iov_iter_readable(const iov_iter* i, size_t size);
size_t fault_in_iov_iter_writeable(const iov_iter* i, size_t size);

// ---- The I/O control block -------------------------------------------------------------

// `kiocb::ki_io_flags`.
constexpr int IO_HIPRI = 0x1;
constexpr int IO_DSYNC = 0x2;
constexpr int IO_SYNC = 0x4;
constexpr int IO_NOWAIT = 0x8;
constexpr int IO_APPEND = 0x10;
constexpr int IO_ATOMIC = 0x40;
constexpr int IO_DIRECT = 0x20000;
constexpr int IO_WRITE = 0x40000;
constexpr int IO_WAITQ = 0x80000; // wake asynchronously instead of sleeping
constexpr int IO_NOIO = 0x100000; // no I/O may be started
constexpr int IO_CALLER_COMPLETES = 0x400000;

struct kiocb {
	file* ki_file;
	loff_t ki_offset; // the operation advances it
	void (*ki_complete_fn)(kiocb* iocb, long ret);
	void* ki_owner_data;
	int ki_io_flags;
	u16 ki_io_priority;
	void* ki_aux;
};

inline bool iocb_is_dsync(const kiocb* iocb) { return iocb->ki_io_flags & (IO_DSYNC | IO_SYNC); }

} // namespace tarvo
