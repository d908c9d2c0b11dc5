// Sequence buffers: a bounded text built piece by piece in caller-owned
// storage. Every writer adds its whole piece or marks the buffer
// overflowed, which it then stays; the owner tests that once at the end.
//
// No lock: the owner serialises all use.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

struct path;
struct seq_file;

struct seq_buf {
	char* buffer;    // caller-owned storage, never allocated or freed here
	size_t capacity; // bytes in buffer
	size_t length;   // bytes written; capacity + 1 means overflowed
};

inline void seq_buf_clear(seq_buf* s)
{
	s->length = 0;
	if (s->capacity)
		s->buffer[0] = '\0';
}

inline void seq_buf_init(seq_buf* s, char* buf, size_t capacity)
{
	s->buffer = buf;
	s->capacity = capacity;
	seq_buf_clear(s);
}

inline bool seq_buf_has_overflowed(const seq_buf* s) { return s->length > s->capacity; }

inline void seq_buf_set_overflow(seq_buf* s) { s->length = s->capacity + 1; }

// What is really in the buffer.
inline size_t seq_buf_used(const seq_buf* s) { return s->length < s->capacity ? s->length : s->capacity; }

inline size_t seq_buf_room(const seq_buf* s) { return seq_buf_has_overflowed(s) ? 0 : s->capacity - s->length; }

// The text as a C string (the last byte is given up when full).
const char* seq_buf_str(seq_buf* s);

int seq_buf_putc(seq_buf* s, unsigned char c);
int seq_buf_puts(seq_buf* s, const char* str);
int seq_buf_put_bytes(seq_buf* s, const void* mem, unsigned int len);
int seq_buf_format_list(seq_buf* s, const char* fmt, va_list args) __printf(2, 0);
int seq_buf_printf(seq_buf* s, const char* fmt, ...) __printf(2, 3);
int seq_buf_format_captured(seq_buf* s, const char* fmt, const u32* binary);
int seq_buf_put_hex_words(seq_buf* s, const void* mem, unsigned int len);
int seq_buf_put_path(seq_buf* s, const path* p, const char* esc);
int seq_buf_dump_hex_rows(seq_buf* s, const char* prefix_str, int prefix_type, int rowsize, int groupsize,
			  const void* buf, size_t len, bool ascii);
int seq_buf_emit_to_seq_file(seq_file* m, seq_buf* s);
// ubuf is a user address. Returns the bytes copied, -EBUSY when start is
// at or past the used text, -EFAULT when nothing could be copied.
int seq_buf_copy_out(seq_buf* s, char* ubuf, size_t start, int count);
void seq_buf_do_printk(seq_buf* s, const char* lvl);

} // namespace tarvo
