// The backwards text buffer of path-name building.
//
// Names are read with a fault-tolerant copy: a dentry renamed or freed
// (after its grace period) under a lock-free reader yields 'x' bytes and a
// failure, never a fault.
#include <asm/uaccess.h>
#include <tarvo/d_path.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/string.h>

namespace tarvo {

bool pb_prepend_char(path_text_buffer* b, char c)
{
	if (b->pb_left <= 0) {
		b->pb_left = -1;
		return false;
	}
	b->pb_left--;
	*--b->pb_pos = c;
	return true;
}

namespace {

// Copies n name bytes to dst; unreadable bytes become 'x'.
[[nodiscard]] bool copy_name_bytes(char* dst, const char* src, int n)
{
	if (copy_from_kernel_nofault(dst, src, static_cast<size_t>(n)) == 0)
		return true;
	memset(dst, 'x', static_cast<size_t>(n));
	return false;
}

} // namespace

bool pb_prepend(path_text_buffer* b, const char* bytes, int n)
{
	if (b->pb_left < 0)
		return false;
	if (b->pb_left < n) {
		// Keep the tail that fits, so that a caller printing what it
		// has still sees the deepest components.
		int fits = b->pb_left;
		b->pb_pos -= fits;
		(void)copy_name_bytes(b->pb_pos, bytes + (n - fits), fits);
		b->pb_left = -1;
		return false;
	}
	b->pb_left -= n;
	b->pb_pos -= n;
	return copy_name_bytes(b->pb_pos, bytes, n);
}

bool pb_prepend_name(path_text_buffer* b, const char* const* name_ptr, const u32* name_len)
{
	const char* chars = __atomic_load_n(name_ptr, __ATOMIC_ACQUIRE);
	u32 len = __atomic_load_n(name_len, __ATOMIC_RELAXED);
	if (!pb_prepend(b, chars, static_cast<int>(len)))
		return false;
	return pb_prepend_char(b, '/');
}

char* pb_extract(const path_text_buffer* b)
{
	if (b->pb_left < 0)
		return ERR_PTR<char>(-ENAMETOOLONG);
	return b->pb_pos;
}

} // namespace tarvo
