// I/O iterators over user buffers, user and kernel segment vectors, page
// segments and the discarding sink.
//
// Every transfer clamps the request to what remains and walks the segments
// with one step function for user memory (range check, then a copy that
// stops at a fault) and one for kernel memory; the cursor is updated once
// at the end of the walk, by exactly the bytes moved.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/page.h>
#include <tarvo/preempt.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/uio.h>

#include <asm/uaccess.h>

namespace tarvo {

namespace {

constexpr size_t PAGE = 4096;

unsigned int checked_direction(unsigned int direction)
{
	if (WARN_ON_ONCE(direction > ITER_SOURCE))
		return ITER_SOURCE;
	return direction;
}

void iter_setup(iov_iter* i, iter_kind kind, unsigned int direction, const void* segs, unsigned long nr_segs,
		size_t count)
{
	*i = iov_iter{};
	i->kind = kind;
	i->is_source = static_cast<u8>(checked_direction(direction));
	i->segs = reinterpret_cast<u64>(segs);
	i->seg_count = nr_segs;
	i->remaining = count;
}

// Step functions: copy `len` bytes at `addr`, `progress` bytes into the
// transfer; return the bytes left undone.
struct copy_out {
	const char* from;
	size_t user(u64 addr, size_t len, size_t progress) const
	{
		return copy_to_user(reinterpret_cast<void*>(addr), from + progress, len);
	}
	size_t kernel(u64 addr, size_t len, size_t progress) const
	{
		memcpy(reinterpret_cast<void*>(addr), from + progress, len);
		return 0;
	}
};

struct copy_in {
	char* to;
	size_t user(u64 addr, size_t len, size_t progress) const
	{
		return copy_from_user(to + progress, reinterpret_cast<const void*>(addr), len);
	}
	size_t kernel(u64 addr, size_t len, size_t progress) const
	{
		memcpy(to + progress, reinterpret_cast<const void*>(addr), len);
		return 0;
	}
};

struct zero_fill {
	size_t user(u64 addr, size_t len, size_t) const
	{
		static const char zeros[256] = {};
		size_t done = 0;
		while (done < len) {
			const size_t n = min(len - done, sizeof(zeros));
			const size_t left = copy_to_user(reinterpret_cast<void*>(addr + done), zeros, n);
			done += n - left;
			if (left)
				break;
		}
		return len - done;
	}
	size_t kernel(u64 addr, size_t len, size_t) const
	{
		memset(reinterpret_cast<void*>(addr), 0, len);
		return 0;
	}
};

// Walks io_segment vectors (user or kernel) from the cursor; stops at a
// short step. Returns the bytes done and moves the cursor.
template <typename Step, bool User>
size_t walk_segments(iov_iter* i, size_t len, const Step& step)
{
	auto* seg = reinterpret_cast<const io_segment*>(i->segs);
	size_t skip = i->seg_offset;
	size_t progress = 0;
	while (len) {
		const size_t part = min<size_t>(seg->length - skip, len);
		if (part) {
			const size_t left = User ? step.user(seg->base + skip, part, progress)
						 : step.kernel(seg->base + skip, part, progress);
			const size_t done = part - left;
			progress += done;
			skip += done;
			len -= done;
			if (skip < seg->length)
				break;
		}
		seg++;
		skip = 0;
	}
	i->seg_count -= static_cast<u64>(seg - reinterpret_cast<const io_segment*>(i->segs));
	i->segs = reinterpret_cast<u64>(seg);
	i->seg_offset = skip;
	return progress;
}

template <typename Step>
size_t walk_pages(iov_iter* i, size_t len, const Step& step)
{
	auto* seg = reinterpret_cast<const page_segment*>(i->segs);
	size_t skip = i->seg_offset;
	size_t progress = 0;
	while (len) {
		const size_t pos = seg->offset + skip;
		const size_t part = min(min<size_t>(seg->length - skip, len), PAGE - pos % PAGE);
		page* p = seg->pg + pos / PAGE;
		const u64 addr = reinterpret_cast<u64>(page_address(p)) + pos % PAGE;
		(void)step.kernel(addr, part, progress);
		progress += part;
		skip += part;
		len -= part;
		if (skip >= seg->length) {
			seg++;
			skip = 0;
		}
	}
	i->seg_count -= static_cast<u64>(seg - reinterpret_cast<const page_segment*>(i->segs));
	i->segs = reinterpret_cast<u64>(seg);
	i->seg_offset = skip;
	return progress;
}

template <typename Step>
size_t iterate(iov_iter* i, size_t len, const Step& step)
{
	len = min<size_t>(len, i->remaining);
	if (!len)
		return 0;
	size_t done;
	switch (i->kind) {
	case iter_user_buf:
		done = len - step.user(i->segs + i->seg_offset, len, 0);
		i->seg_offset += done;
		break;
	case iter_user_vec:
		done = walk_segments<Step, true>(i, len, step);
		break;
	case iter_kernel_vec:
		done = walk_segments<Step, false>(i, len, step);
		break;
	case iter_page_vec:
		done = walk_pages(i, len, step);
		break;
	case iter_discard:
		done = len;
		break;
	default:
		WARN_ON_ONCE(true);
		return 0;
	}
	i->remaining -= done;
	return done;
}

// offset + bytes must lie in the page (or the folio it heads).
bool page_copy_sane(const page* p, size_t offset, size_t bytes)
{
	size_t v = offset + bytes;
	if (v >= offset && v <= PAGE)
		return true;
	const page* head = compound_head(p);
	v += static_cast<size_t>(p - head) * PAGE;
	if (v >= offset && v <= (PAGE << compound_order(head)))
		return true;
	WARN_ON_ONCE(true);
	return false;
}

template <typename Copy>
size_t copy_page_chunks(page* p, size_t offset, size_t bytes, Copy copy)
{
	if (!page_copy_sane(p, offset, bytes))
		return 0;
	p += offset / PAGE;
	offset %= PAGE;
	size_t res = 0;
	while (bytes) {
		const size_t n = copy(static_cast<char*>(page_address(p)) + offset, min(bytes, PAGE - offset));
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PAGE) {
			offset = 0;
			p++;
		}
	}
	return res;
}

} // namespace

// ---- Constructors ----------------------------------------------------------------------------

void iov_iter_init(iov_iter* i, unsigned int direction, const io_segment* segs, unsigned long nr_segs, size_t count)
{
	iter_setup(i, iter_user_vec, direction, segs, nr_segs, count);
}

void iov_iter_kvec(iov_iter* i, unsigned int direction, const io_segment* segs, unsigned long nr_segs, size_t count)
{
	iter_setup(i, iter_kernel_vec, direction, segs, nr_segs, count);
}

void iov_iter_bvec(iov_iter* i, unsigned int direction, const page_segment* segs, unsigned long nr_segs,
		   size_t count)
{
	iter_setup(i, iter_page_vec, direction, segs, nr_segs, count);
}

void iov_iter_discard(iov_iter* i, unsigned int direction, size_t count)
{
	BUG_ON(direction != ITER_DEST);
	iter_setup(i, iter_discard, direction, nullptr, 0, count);
}

void iov_iter_kbuf(iov_iter* i, unsigned int direction, io_segment* seg, void* buf, size_t len)
{
	seg->base = reinterpret_cast<u64>(buf);
	seg->length = len;
	iov_iter_kvec(i, direction, seg, 1, len);
}

int import_ubuf(unsigned int direction, void* buf, size_t len, iov_iter* i)
{
	len = min(len, RW_COUNT_LIMIT);
	if (!access_ok(buf, len))
		return -EFAULT;
	iter_setup(i, iter_user_buf, direction, buf, 1, len);
	return 0;
}

ssize_t import_iovec(unsigned int direction, const io_segment* uvec, unsigned int nr_segs, unsigned int fast_segs,
		     io_segment** iovp, iov_iter* i)
{
	io_segment* fast = *iovp;
	if (nr_segs == 1) {
		*iovp = nullptr;
		if (!access_ok(uvec, sizeof(*uvec)) || copy_from_user(fast, uvec, sizeof(*uvec)))
			return -EFAULT;
		if (static_cast<s64>(fast->length) < 0)
			return -EINVAL;
		if (import_ubuf(direction, reinterpret_cast<void*>(fast->base), fast->length, i))
			return -EFAULT;
		return static_cast<ssize_t>(i->remaining);
	}
	io_segment* segs = fast;
	if (nr_segs > UIO_MAXIOV) {
		*iovp = nullptr;
		return -EINVAL;
	}
	if (nr_segs > fast_segs) {
		segs = static_cast<io_segment*>(kmalloc_array(nr_segs, sizeof(io_segment), GFP_KERNEL));
		if (!segs) {
			*iovp = nullptr;
			return -ENOMEM;
		}
	}
	auto fail = [&](ssize_t err) {
		if (segs != fast)
			kfree(segs);
		*iovp = nullptr;
		return err;
	};
	const size_t bytes = static_cast<size_t>(nr_segs) * sizeof(io_segment);
	if (nr_segs && (!access_ok(uvec, bytes) || copy_from_user(segs, uvec, bytes)))
		return fail(-EFAULT);
	for (unsigned int k = 0; k < nr_segs; k++)
		if (static_cast<s64>(segs[k].length) < 0)
			return fail(-EINVAL);
	size_t total = 0;
	for (unsigned int k = 0; k < nr_segs; k++) {
		if (!access_ok(reinterpret_cast<void*>(segs[k].base), segs[k].length))
			return fail(-EFAULT);
		if (segs[k].length > RW_COUNT_LIMIT - total)
			segs[k].length = RW_COUNT_LIMIT - total;
		total += segs[k].length;
	}
	iov_iter_init(i, direction, segs, nr_segs, total);
	*iovp = (segs == fast) ? nullptr : segs;
	return static_cast<ssize_t>(total);
}

// ---- Transfers -------------------------------------------------------------------------------

size_t _copy_to_iter(const void* from, size_t bytes, iov_iter* i)
{
	if (WARN_ON_ONCE(i->is_source))
		return 0;
	return iterate(i, bytes, copy_out{static_cast<const char*>(from)});
}

size_t _copy_from_iter(void* to, size_t bytes, iov_iter* i)
{
	if (WARN_ON_ONCE(!i->is_source))
		return 0;
	return iterate(i, bytes, copy_in{static_cast<char*>(to)});
}

size_t iov_iter_zero(size_t bytes, iov_iter* i) { return iterate(i, bytes, zero_fill{}); }

size_t copy_page_to_iter(page* p, size_t offset, size_t bytes, iov_iter* i)
{
	if (WARN_ON_ONCE(i->is_source))
		return 0;
	return copy_page_chunks(p, offset, bytes, [i](char* addr, size_t n) { return _copy_to_iter(addr, n, i); });
}

size_t copy_page_from_iter(page* p, size_t offset, size_t bytes, iov_iter* i)
{
	return copy_page_chunks(p, offset, bytes, [i](char* addr, size_t n) { return _copy_from_iter(addr, n, i); });
}

size_t copy_page_from_iter_atomic(page* p, size_t offset, size_t bytes, iov_iter* i)
{
	if (WARN_ON_ONCE(!i->is_source))
		return 0;
	if (!page_copy_sane(p, offset, bytes))
		return 0;
	// With preemption off the fault handler refuses to resolve the fault
	// and the copy stops short: the caller may hold the folio's lock, and
	// the source may be a mapping of that very folio.
	preempt_disable();
	const size_t n = _copy_from_iter(static_cast<char*>(page_address(p)) + offset, bytes, i);
	preempt_enable();
	return n;
}

// ---- Cursor ----------------------------------------------------------------------------------

void iov_iter_advance(iov_iter* i, size_t bytes)
{
	bytes = min<size_t>(bytes, i->remaining);
	switch (i->kind) {
	case iter_user_buf:
		i->seg_offset += bytes;
		break;
	case iter_user_vec:
	case iter_kernel_vec: {
		if (!i->remaining)
			return;
		auto* seg = reinterpret_cast<const io_segment*>(i->segs);
		size_t pos = i->seg_offset + bytes;
		while (i->seg_count && pos >= seg->length) {
			pos -= seg->length;
			seg++;
			i->seg_count--;
		}
		i->segs = reinterpret_cast<u64>(seg);
		i->seg_offset = pos;
		break;
	}
	case iter_page_vec: {
		if (!i->remaining)
			return;
		auto* seg = reinterpret_cast<const page_segment*>(i->segs);
		size_t pos = i->seg_offset + bytes;
		while (i->seg_count && pos >= seg->length) {
			pos -= seg->length;
			seg++;
			i->seg_count--;
		}
		i->segs = reinterpret_cast<u64>(seg);
		i->seg_offset = pos;
		break;
	}
	default:
		break;
	}
	i->remaining -= bytes;
}

void iov_iter_revert(iov_iter* i, size_t bytes)
{
	if (!bytes)
		return;
	if (WARN_ON_ONCE(bytes > RW_COUNT_LIMIT))
		return;
	i->remaining += bytes;
	if (i->kind == iter_discard)
		return;
	if (bytes <= i->seg_offset) {
		i->seg_offset -= bytes;
		return;
	}
	size_t rest = bytes - i->seg_offset;
	BUG_ON(i->kind == iter_user_buf);
	if (i->kind == iter_page_vec) {
		auto* seg = reinterpret_cast<const page_segment*>(i->segs);
		for (;;) {
			seg--;
			i->seg_count++;
			if (rest <= seg->length) {
				i->seg_offset = seg->length - rest;
				break;
			}
			rest -= seg->length;
		}
		i->segs = reinterpret_cast<u64>(seg);
		return;
	}
	auto* seg = reinterpret_cast<const io_segment*>(i->segs);
	for (;;) {
		seg--;
		i->seg_count++;
		if (rest <= seg->length) {
			i->seg_offset = seg->length - rest;
			break;
		}
		rest -= seg->length;
	}
	i->segs = reinterpret_cast<u64>(seg);
}

void iov_iter_state_restore(iov_iter* i, const iter_state* s)
{
	if (WARN_ON_ONCE(i->kind > iter_kernel_vec))
		return;
	i->seg_offset = s->seg_offset;
	i->remaining = s->remaining;
	if (i->kind == iter_user_buf)
		return;
	const size_t elem = (i->kind == iter_page_vec) ? sizeof(page_segment) : sizeof(io_segment);
	i->segs -= (s->seg_count - i->seg_count) * elem;
	i->seg_count = s->seg_count;
}

size_t iov_iter_single_seg_count(const iov_iter* i)
{
	if (i->seg_count > 1) {
		if (i->kind == iter_user_vec || i->kind == iter_kernel_vec)
			return min<size_t>(i->remaining, iter_iovec(i)->length - i->seg_offset);
		if (i->kind == iter_page_vec)
			return min<size_t>(i->remaining, iter_bvec(i)->length - i->seg_offset);
	}
	return i->remaining;
}

// Calls fn(start, length) for each remaining part of a vector; fn returns
// false to stop.
template <typename Fn>
static void for_each_part(const iov_iter* i, Fn fn)
{
	size_t left = i->remaining;
	size_t skip = i->seg_offset;
	for (unsigned long k = 0; left && k < i->seg_count; k++, skip = 0) {
		u64 start;
		size_t len;
		if (i->kind == iter_page_vec) {
			const page_segment* s = iter_bvec(i) + k;
			start = s->offset + skip;
			len = s->length - skip;
		} else {
			const io_segment* s = iter_iovec(i) + k;
			start = s->base + skip;
			len = s->length - skip;
		}
		len = min(len, left);
		if (!len)
			continue;
		left -= len;
		if (!fn(start, len))
			return;
	}
}

unsigned long iov_iter_alignment(const iov_iter* i)
{
	switch (i->kind) {
	case iter_user_buf:
		return i->remaining ? (i->segs + i->seg_offset) | i->remaining : 0;
	case iter_user_vec:
	case iter_kernel_vec:
	case iter_page_vec: {
		unsigned long res = 0;
		for_each_part(i, [&](u64 start, size_t len) {
			res |= start | len;
			return true;
		});
		return res;
	}
	default:
		return 0;
	}
}

bool iov_iter_is_aligned(const iov_iter* i, unsigned int addr_mask, unsigned int len_mask)
{
	switch (i->kind) {
	case iter_user_buf:
		if (i->remaining & len_mask)
			return false;
		return !((i->segs + i->seg_offset) & addr_mask);
	case iter_user_vec:
	case iter_kernel_vec:
	case iter_page_vec: {
		bool ok = true;
		for_each_part(i, [&](u64 start, size_t len) {
			ok = !(len & len_mask) && !(start & addr_mask);
			return ok;
		});
		return ok;
	}
	default:
		return true;
	}
}

int iov_iter_npages(const iov_iter* i, int maxpages)
{
	if (!i->remaining)
		return 0;
	auto span = [](u64 start, size_t len) { return static_cast<long>((start % PAGE + len + PAGE - 1) / PAGE); };
	switch (i->kind) {
	case iter_user_buf:
		return static_cast<int>(min<long>(span(i->segs + i->seg_offset, i->remaining), maxpages));
	case iter_user_vec:
	case iter_kernel_vec:
	case iter_page_vec: {
		long npages = 0;
		for_each_part(i, [&](u64 start, size_t len) {
			npages += span(start, len);
			return npages <= maxpages;
		});
		return static_cast<int>(min<long>(npages, maxpages));
	}
	default:
		return 0;
	}
}

// Touches each page of a user range; the bytes that could not be reached.
static size_t fault_in_user(u64 addr, size_t len, bool write)
{
	const u64 end = addr + len;
	if (!access_ok(reinterpret_cast<void*>(addr), len))
		return len;
	for (u64 a = addr; a < end; a = (a & ~(PAGE - 1)) + PAGE) {
		char c;
		bool fail;
		// A read touch only: writing a byte back could undo a concurrent
		// writer's store. Write faults are resolved by the copy itself.
		(void)write;
		fail = copy_from_user(&c, reinterpret_cast<void*>(a), 1);
		if (fail)
			return end - a;
	}
	return 0;
}

static size_t fault_in_iter(const iov_iter* i, size_t size, bool write)
{
	if (i->kind == iter_user_buf) {
		const size_t n = min<size_t>(size, i->remaining);
		return (size - n) + fault_in_user(i->segs + i->seg_offset, n, write);
	}
	if (i->kind != iter_user_vec)
		return 0;
	size_t done = 0;
	size_t skip = i->seg_offset;
	for (unsigned long k = 0; done < size && k < i->seg_count; k++, skip = 0) {
		const io_segment* s = iter_iovec(i) + k;
		const size_t len = min<size_t>(s->length - skip, size - done);
		if (!len)
			continue;
		const size_t left = fault_in_user(s->base + skip, len, write);
		done += len - left;
		if (left)
			break;
	}
	return size - done;
}

size_t fault_in_iov_iter_readable(const iov_iter* i, size_t size) { return fault_in_iter(i, size, false); }
size_t fault_in_iov_iter_writeable(const iov_iter* i, size_t size) { return fault_in_iter(i, size, true); }

} // namespace tarvo
