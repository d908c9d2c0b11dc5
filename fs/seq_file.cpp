// Sequential files: opening, and the read and seek algorithms that run the
// iterator into the record buffer and restart it at any byte position.
// Sequential reads continue from the buffered tail (sf_from, sf_count at
// sf_read_pos) and never restart the iterator; random reads and seeks do.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/minmax.h>
#include <tarvo/file.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/uio.h>
#include <tarvo/util.h>


namespace tarvo {

namespace {

constexpr size_t SEQ_FIRST_BUF = 4096;

int err_or_zero(const void* p) { return IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : 0; }

char* seq_buf_alloc(size_t size)
{
	if (size > SEQ_BUF_LIMIT)
		return nullptr;
	return static_cast<char*>(kvmalloc(size, GFP_KERNEL_ACCOUNT));
}

// The first buffer, if there is none yet: 0 or -ENOMEM.
int seq_buf_ensure(seq_file* m)
{
	if (m->sf_buf)
		return 0;
	if (!m->sf_size)
		m->sf_size = SEQ_FIRST_BUF;
	m->sf_buf = seq_buf_alloc(m->sf_size);
	return m->sf_buf ? 0 : -ENOMEM;
}

// After an overflow: a buffer twice the size, empty. 0 or -ENOMEM.
int seq_buf_grow(seq_file* m)
{
	kvfree(m->sf_buf);
	m->sf_count = 0;
	m->sf_size *= 2;
	m->sf_buf = seq_buf_alloc(m->sf_size);
	return m->sf_buf ? 0 : -ENOMEM;
}

void seq_reset(seq_file* m)
{
	m->sf_index = 0;
	m->sf_count = 0;
	m->sf_from = 0;
}

// Runs the iterator up to byte `offset`, leaving the rest of the record
// that holds it in the buffer. -EAGAIN: the buffer was grown, call again.
int seq_traverse(seq_file* m, s64 offset)
{
	int err = seq_buf_ensure(m);
	if (err)
		return err;
	s64 pos = 0;
	void* p = m->sf_op->start(m, &m->sf_index);
	while (p) {
		err = err_or_zero(p);
		if (err)
			break;
		int shown = m->sf_op->show(m, p);
		if (shown < 0) {
			err = shown;
			break;
		}
		if (shown)
			m->sf_count = 0;
		if (seq_has_overflowed(m)) {
			m->sf_op->stop(m, p);
			return seq_buf_grow(m) ?: -EAGAIN;
		}
		p = m->sf_op->next(m, p, &m->sf_index);
		if (pos + static_cast<s64>(m->sf_count) > offset) {
			m->sf_from = static_cast<size_t>(offset - pos);
			m->sf_count -= m->sf_from;
			break;
		}
		pos += static_cast<s64>(m->sf_count);
		m->sf_count = 0;
		if (pos == offset)
			break;
	}
	m->sf_op->stop(m, p);
	return err;
}

int seq_traverse_retrying(seq_file* m, s64 offset)
{
	int err;
	do {
		err = seq_traverse(m, offset);
	} while (err == -EAGAIN);
	return err;
}

// Copies n bytes from the buffer at `from`; the bytes copied.
size_t seq_copy_out(seq_file* m, size_t from, size_t n, iov_iter* iter)
{
	if (WARN_ON(n > 0x7fffffff))
		return 0;
	return copy_to_iter(m->sf_buf + from, n, iter);
}

rate_limit_state seq_next_ratelimit = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Produces at least one non-empty record into the empty buffer. Returns the
// record to continue from (> 0 result), or finishes with err.
void* seq_first_record(seq_file* m, int* err)
{
	m->sf_from = 0;
	void* p = m->sf_op->start(m, &m->sf_index);
	for (;;) {
		if (!p || IS_ERR(p)) {
			*err = err_or_zero(p);
			break;
		}
		int shown = m->sf_op->show(m, p);
		if (shown < 0) {
			*err = shown;
			break;
		}
		if (shown)
			m->sf_count = 0;
		if (!m->sf_count) {
			p = m->sf_op->next(m, p, &m->sf_index);
			continue;
		}
		if (!seq_has_overflowed(m))
			return p;
		m->sf_op->stop(m, p);
		if (seq_buf_grow(m)) {
			*err = -ENOMEM;
			return nullptr;
		}
		p = m->sf_op->start(m, &m->sf_index);
	}
	m->sf_op->stop(m, p);
	m->sf_count = 0;
	return nullptr;
}

// Adds records after the first until the destination's room is used.
void* seq_fill(seq_file* m, void* p, size_t room)
{
	for (;;) {
		size_t offs = m->sf_count;
		s64 pos = m->sf_index;
		p = m->sf_op->next(m, p, &m->sf_index);
		if (pos == m->sf_index) {
			if (___ratelimit(&seq_next_ratelimit, "seq_read_iter"))
				pr_info("seq_file: buggy .next function %ps did not update position index\n",
					reinterpret_cast<void*>(m->sf_op->next));
			m->sf_index++;
		}
		if (!p || IS_ERR(p) || m->sf_count >= room)
			return p;
		int shown = m->sf_op->show(m, p);
		if (shown > 0) {
			m->sf_count = offs;
		} else if (shown < 0 || seq_has_overflowed(m)) {
			m->sf_count = offs;
			return p;
		}
	}
}

} // namespace

int seq_open(file* f, const seq_operations* op)
{
	WARN_ON(f->f_private);
	auto* m = static_cast<seq_file*>(kzalloc(sizeof(seq_file), GFP_KERNEL));
	if (!m)
		return -ENOMEM;
	__mutex_init(&m->sf_lock, "&p->lock", nullptr);
	m->sf_file = f;
	m->sf_op = op;
	f->f_private = m;
	f->f_open_mode &= ~FM_PWRITE;
	return 0;
}

int seq_release(inode*, file* f)
{
	auto* m = static_cast<seq_file*>(f->f_private);
	kvfree(m->sf_buf);
	kfree(m);
	return 0;
}

void* __seq_open_private(file* f, const seq_operations* op, int size)
{
	void* priv = kzalloc(static_cast<size_t>(size), GFP_KERNEL_ACCOUNT);
	if (!priv)
		return nullptr;
	if (seq_open(f, op)) {
		kfree(priv);
		return nullptr;
	}
	static_cast<seq_file*>(f->f_private)->sf_private = priv;
	return priv;
}

int seq_open_private(file* f, const seq_operations* op, int size)
{
	return __seq_open_private(f, op, size) ? 0 : -ENOMEM;
}

int seq_release_private(inode* node, file* f)
{
	kfree(static_cast<seq_file*>(f->f_private)->sf_private);
	return seq_release(node, f);
}

ssize_t seq_read_iter(kiocb* iocb, iov_iter* iter)
{
	auto* m = static_cast<seq_file*>(iocb->ki_file->f_private);
	if (!iov_iter_count(iter))
		return 0;

	MutexGuard guard(m->sf_lock);
	if (iocb->ki_offset == 0) {
		m->sf_index = 0;
		m->sf_count = 0;
	}
	if (iocb->ki_offset != m->sf_read_pos) {
		seq_reset(m);
		int err = iocb->ki_offset ? seq_traverse_retrying(m, iocb->ki_offset) : 0;
		if (err) {
			m->sf_read_pos = 0;
			m->sf_index = 0;
			m->sf_count = 0;
			return err;
		}
		m->sf_read_pos = iocb->ki_offset;
	}
	int err = seq_buf_ensure(m);
	if (err)
		return err;

	size_t copied = 0;
	if (m->sf_count) {
		size_t n = seq_copy_out(m, m->sf_from, m->sf_count, iter);
		m->sf_count -= n;
		m->sf_from += n;
		copied += n;
		if (m->sf_count)
			goto done; // the destination is full
	}

	{
		void* p = seq_first_record(m, &err);
		if (p) {
			p = seq_fill(m, p, iov_iter_count(iter));
			m->sf_op->stop(m, p);
			size_t n = seq_copy_out(m, 0, m->sf_count, iter);
			copied += n;
			m->sf_count -= n;
			m->sf_from = n;
		}
	}
done:
	if (!copied)
		return m->sf_count ? -EFAULT : err;
	iocb->ki_offset += static_cast<s64>(copied);
	m->sf_read_pos += static_cast<s64>(copied);
	return static_cast<ssize_t>(copied);
}

ssize_t seq_read(file* f, char* ubuf, size_t count, s64* ppos)
{
	kiocb kio;
	iov_iter iter;
	init_sync_kiocb(&kio, f);
	kio.ki_offset = *ppos;
	int err = import_ubuf(ITER_DEST, ubuf, count, &iter);
	if (err)
		return err;
	ssize_t ret = seq_read_iter(&kio, &iter);
	*ppos = kio.ki_offset;
	return ret;
}

s64 seq_lseek(file* f, s64 offset, int whence)
{
	auto* m = static_cast<seq_file*>(f->f_private);
	MutexGuard guard(m->sf_lock);
	if (whence == SEEK_CUR)
		offset += f->f_position;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	if (offset != m->sf_read_pos) {
		seq_reset(m);
		int err = offset ? seq_traverse_retrying(m, offset) : 0;
		if (err) {
			f->f_position = 0;
			m->sf_read_pos = 0;
			m->sf_index = 0;
			m->sf_count = 0;
			return err;
		}
		m->sf_read_pos = offset;
	}
	f->f_position = offset;
	return offset;
}

// --- Single-record files ---

namespace {

void* single_start(seq_file*, s64* pos) { return *pos ? nullptr : SEQ_HEADER_TOKEN; }

void* single_next(seq_file*, void*, s64* pos)
{
	++*pos;
	return nullptr;
}

void single_stop(seq_file*, void*) {}

} // namespace

int single_open(file* f, int (*show)(seq_file* m, void* v), void* data)
{
	auto* op = static_cast<seq_operations*>(kmalloc(sizeof(seq_operations), GFP_KERNEL_ACCOUNT));
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int err = seq_open(f, op);
	if (err) {
		kfree(op);
		return err;
	}
	static_cast<seq_file*>(f->f_private)->sf_private = data;
	return 0;
}

int single_open_size(file* f, int (*show)(seq_file* m, void* v), void* data, size_t size)
{
	char* buf = seq_buf_alloc(size);
	if (!buf)
		return -ENOMEM;
	int err = single_open(f, show, data);
	if (err) {
		kvfree(buf);
		return err;
	}
	auto* m = static_cast<seq_file*>(f->f_private);
	m->sf_buf = buf;
	m->sf_size = size;
	return 0;
}

int single_release(inode* node, file* f)
{
	const seq_operations* op = static_cast<seq_file*>(f->f_private)->sf_op;
	int res = seq_release(node, f);
	kfree(op);
	return res;
}

int seq_file_path(seq_file* m, file* f, const char* esc) { return seq_path(m, &f->f_location, esc); }

} // namespace tarvo
