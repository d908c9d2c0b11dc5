// Sequence buffers: the writers that need nothing but memory.
#include <tarvo/bug.h>
#include <tarvo/hexdump.h>
#include <tarvo/seq_buf.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

// A buffer without capacity is a caller error: warn, end as an overflow.
bool refuse_empty(seq_buf* s)
{
	if (WARN_ON(s->capacity == 0)) {
		seq_buf_set_overflow(s);
		return true;
	}
	return false;
}

// Commits a formatted piece that must end before the last byte.
int commit_formatted(seq_buf* s, int len)
{
	if (len >= 0 && s->length + static_cast<size_t>(len) < s->capacity) {
		s->length += static_cast<size_t>(len);
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

} // namespace

const char* seq_buf_str(seq_buf* s)
{
	if (WARN_ON(s->capacity == 0))
		return "";
	if (s->length < s->capacity)
		s->buffer[s->length] = '\0';
	else
		s->buffer[s->capacity - 1] = '\0';
	return s->buffer;
}

int seq_buf_putc(seq_buf* s, unsigned char c)
{
	if (refuse_empty(s))
		return -1;
	if (s->length + 1 <= s->capacity) {
		s->buffer[s->length++] = static_cast<char>(c);
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(seq_buf* s, const char* str)
{
	if (refuse_empty(s))
		return -1;
	size_t len = strlen(str);
	// The NUL is copied too but not counted, so the text stays terminated.
	if (!seq_buf_has_overflowed(s) && s->length + len + 1 <= s->capacity) {
		memcpy(s->buffer + s->length, str, len + 1);
		s->length += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_put_bytes(seq_buf* s, const void* mem, unsigned int len)
{
	if (refuse_empty(s))
		return -1;
	if (!seq_buf_has_overflowed(s) && s->length + len <= s->capacity) {
		memcpy(s->buffer + s->length, mem, len);
		s->length += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_format_list(seq_buf* s, const char* fmt, va_list args)
{
	if (refuse_empty(s))
		return -1;
	if (s->length < s->capacity) {
		va_list ap;
		va_copy(ap, args);
		int len = vsnprintf(s->buffer + s->length, s->capacity - s->length, fmt, ap);
		va_end(ap);
		return commit_formatted(s, len);
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(seq_buf* s, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = seq_buf_format_list(s, fmt, args);
	va_end(args);
	return ret;
}

int seq_buf_format_captured(seq_buf* s, const char* fmt, const u32* binary)
{
	if (refuse_empty(s))
		return -1;
	if (s->length < s->capacity) {
		int len = bstr_printf(s->buffer + s->length, s->capacity - s->length, fmt, binary);
		return commit_formatted(s, len);
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_put_hex_words(seq_buf* s, const void* mem, unsigned int len)
{
	constexpr unsigned int GROUP = 8;
	auto* data = static_cast<const u8*>(mem);
	char hex[2 * GROUP + 1];

	if (refuse_empty(s))
		return -1;
	while (len) {
		unsigned int n = len < GROUP ? len : GROUP;
		// The group read as one little-endian number: last byte first.
		char* p = hex;
		for (unsigned int i = n; i-- > 0;)
			p = bin2hex(p, data + i, 1);
		*p++ = ' ';
		seq_buf_put_bytes(s, hex, static_cast<unsigned int>(p - hex));
		if (seq_buf_has_overflowed(s))
			return -1;
		data += n;
		len -= n;
	}
	return 0;
}

int seq_buf_dump_hex_rows(seq_buf* s, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
			  const void* buf, size_t len, bool ascii)
{
	// Rows already appended stay when a later one does not fit.
	return for_each_hex_dump_row(buf, len, rowsize, groupsize, ascii,
				     [&](size_t offset, const u8* row, const char* line) {
					     switch (prefix_type) {
					     case DUMP_PREFIX_ADDRESS:
						     return seq_buf_printf(s, "%s%p: %s\n", prefix_str, row, line);
					     case DUMP_PREFIX_OFFSET:
						     return seq_buf_printf(s, "%s%.8x: %s\n", prefix_str,
									   static_cast<unsigned int>(offset), line);
					     default:
						     return seq_buf_printf(s, "%s%s\n", prefix_str, line);
					     }
				     });
}

} // namespace tarvo
