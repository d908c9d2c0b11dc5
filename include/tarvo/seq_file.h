// Sequential text files: an iterator formats one record at a time into a
// kernel buffer, and reads copy from that buffer, restarting the iterator
// at any byte position. The buffer only grows (doubling) until a record
// fits, and is kept across reads.
//
// Overflow: a buffer is overflowed when sf_count == sf_size. Every append
// helper marks overflow when its output does not fit; the reader then
// discards the record, doubles the buffer and runs the record again.
#pragma once

#include <tarvo/hlist.h>
#include <tarvo/list.h>
#include <tarvo/mutex.h>
#include <tarvo/types.h>

namespace tarvo {

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct path;
struct dentry;
struct seq_operations;

struct seq_file {
	char* sf_buf;
	size_t sf_size;
	size_t sf_from;
	size_t sf_count;
	size_t sf_pad_until;
	s64 sf_index;
	s64 sf_read_pos;
	mutex sf_lock; // serialises reads and seeks of one open file
	const seq_operations* sf_op;
	int sf_poll_event;
	const file* sf_file;
	void* sf_private;
};

struct seq_operations {
	void* (*start)(seq_file* m, s64* pos);
	void (*stop)(seq_file* m, void* v);
	void* (*next)(seq_file* m, void* v, s64* pos);
	int (*show)(seq_file* m, void* v);
};

// The record that stands for the header line.
inline void* const SEQ_HEADER_TOKEN = reinterpret_cast<void*>(1);

// The largest buffer ever allocated.
constexpr size_t SEQ_BUF_LIMIT = 0x7ffff000;

[[nodiscard]] int seq_open(file* f, const seq_operations* op);
int seq_release(inode* node, file* f);
[[nodiscard]] void* __seq_open_private(file* f, const seq_operations* op, int size);
[[nodiscard]] int seq_open_private(file* f, const seq_operations* op, int size);
int seq_release_private(inode* node, file* f);
[[nodiscard]] int single_open(file* f, int (*show)(seq_file* m, void* v), void* data);
[[nodiscard]] int single_open_size(file* f, int (*show)(seq_file* m, void* v), void* data, size_t size);
int single_release(inode* node, file* f);

ssize_t seq_read_iter(kiocb* iocb, iov_iter* iter);
ssize_t seq_read(file* f, char* ubuf, size_t count, s64* ppos);
s64 seq_lseek(file* f, s64 offset, int whence);

inline bool seq_has_overflowed(const seq_file* m) { return m->sf_count == m->sf_size; }

void seq_putc(seq_file* m, char c);
int seq_write(seq_file* m, const void* data, size_t len);
void __seq_puts(seq_file* m, const char* s);
inline void seq_puts(seq_file* m, const char* s) { __seq_puts(m, s); }
void seq_vprintf(seq_file* m, const char* fmt, va_list args);
__attribute__((format(printf, 2, 3))) void seq_printf(seq_file* m, const char* fmt, ...);
void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num);
void seq_put_decimal_ull_width(seq_file* m, const char* delimiter, unsigned long long num, unsigned int width);
void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num);
void seq_put_hex_ll(seq_file* m, const char* delimiter, unsigned long long v, unsigned int width);
void seq_pad(seq_file* m, char c);

// Direct access to the free space; a commit of -1 marks overflow.
size_t seq_get_buf(seq_file* m, char** bufp);
void seq_commit(seq_file* m, int num);

// Copies `s` to `p` (at or before it in the same buffer), escaping the
// characters of `esc` as a backslash and three octal digits; the end of the
// output, or null when the output would overtake the unread input.
char* mangle_path(char* p, const char* s, const char* esc);
int seq_path(seq_file* m, const path* p, const char* esc);
int seq_file_path(seq_file* m, file* f, const char* esc);
void seq_escape_mem(seq_file* m, const char* src, size_t len, unsigned int flags, const char* esc);
void seq_hex_dump(seq_file* m, const char* prefix_str, int prefix_type, int rowsize, int groupsize, const void* buf,
		  size_t len, bool ascii);

// Iteration helpers.
list_links* seq_list_start(list_links* head, s64 pos);
list_links* seq_list_start_head(list_links* head, s64 pos);
list_links* seq_list_next(void* v, list_links* head, s64* ppos);
hlist_node* seq_hlist_start(hlist_head* head, s64 pos);
void* seq_hlist_start_head(hlist_head* head, s64 pos);
hlist_node* seq_hlist_next(void* v, hlist_head* head, s64* ppos);

} // namespace tarvo
