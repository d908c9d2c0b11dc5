// Sequence buffers meeting files and user memory: paths, sequential files
// and copies out. These may sleep.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fmt_services.h>
#include <tarvo/seq_buf.h>
#include <tarvo/seq_file.h>
#include <tarvo/usercopy.h>

namespace tarvo {

int seq_buf_put_path(seq_buf* s, const path* p, const char* esc)
{
	size_t room = 0;
	if (s->length < s->capacity)
		room = s->capacity - s->length;
	else
		WARN_ON(s->length > s->capacity + 1);

	int res = -1;
	if (!room) {
		WARN_ON(s->capacity == 0);
	} else if (d_path) {
		char* buf = s->buffer + s->length;
		char* name = d_path(p, buf, static_cast<int>(room));
		if (!IS_ERR(name)) {
			char* end = mangle_path(buf, name, esc);
			if (end)
				res = static_cast<int>(end - buf);
		}
	}
	if (res < 0)
		seq_buf_set_overflow(s);
	else
		s->length += static_cast<size_t>(res);
	return res;
}

int seq_buf_emit_to_seq_file(seq_file* m, seq_buf* s)
{
	return seq_write(m, s->buffer, seq_buf_used(s));
}

int seq_buf_copy_out(seq_buf* s, char* ubuf, size_t start, int count)
{
	if (!count)
		return 0;
	size_t used = seq_buf_used(s);
	if (start >= used)
		return -EBUSY;
	int avail = static_cast<int>(used - start);
	int n = count < avail ? count : avail;
	if (WARN_ON(n < 0))
		return -EFAULT;
	__check_object_size(s->buffer + start, static_cast<unsigned long>(n), true);
	unsigned long left = _copy_to_user ? _copy_to_user(ubuf, s->buffer + start, static_cast<unsigned long>(n))
					   : static_cast<unsigned long>(n);
	if (left == static_cast<unsigned long>(n))
		return -EFAULT;
	return n - static_cast<int>(left);
}

} // namespace tarvo
