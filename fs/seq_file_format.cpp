// Sequential files: appending to the record buffer. Every helper does
// nothing once the buffer has overflowed and marks overflow when its own
// output does not fit, so the reader retries the record with a larger
// buffer.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/hexdump.h>
#include <tarvo/minmax.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/seq_file.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

namespace {

void seq_set_overflow(seq_file* m) { m->sf_count = m->sf_size; }

// Decimal digits of num into buf (no terminator); their number.
unsigned int format_decimal(char* buf, unsigned long long num)
{
	char tmp[24];
	unsigned int n = 0;
	do {
		tmp[n++] = static_cast<char>('0' + num % 10);
		num /= 10;
	} while (num);
	for (unsigned int i = 0; i < n; i++)
		buf[i] = tmp[n - 1 - i];
	return n;
}

void seq_put_delimiter(seq_file* m, const char* delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (!delimiter[1])
		seq_putc(m, delimiter[0]);
	else
		__seq_puts(m, delimiter);
}

} // namespace

void seq_putc(seq_file* m, char c)
{
	if (m->sf_count < m->sf_size)
		m->sf_buf[m->sf_count++] = c;
}

int seq_write(seq_file* m, const void* data, size_t len)
{
	if (m->sf_count + len < m->sf_size) {
		memcpy(m->sf_buf + m->sf_count, data, len);
		m->sf_count += len;
		return 0;
	}
	seq_set_overflow(m);
	return -1;
}

void __seq_puts(seq_file* m, const char* s) { (void)seq_write(m, s, strlen(s)); }

void seq_vprintf(seq_file* m, const char* fmt, va_list args)
{
	if (m->sf_count < m->sf_size) {
		size_t room = m->sf_size - m->sf_count;
		int len = vsnprintf(m->sf_buf + m->sf_count, room, fmt, args);
		if (m->sf_count + static_cast<size_t>(len) < m->sf_size) {
			m->sf_count += static_cast<size_t>(len);
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_printf(seq_file* m, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	seq_vprintf(m, fmt, args);
	va_end(args);
}

void seq_put_decimal_ull_width(seq_file* m, const char* delimiter, unsigned long long num, unsigned int width)
{
	if (m->sf_count + 2 >= m->sf_size) {
		seq_set_overflow(m);
		return;
	}
	seq_put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->sf_count + width >= m->sf_size) {
		seq_set_overflow(m);
		return;
	}
	char digits[24];
	unsigned int n = format_decimal(digits, num);
	size_t need = max<size_t>(n, width);
	if (m->sf_count + need >= m->sf_size) {
		seq_set_overflow(m);
		return;
	}
	for (unsigned int pad = n; pad < width; pad++)
		m->sf_buf[m->sf_count++] = ' ';
	memcpy(m->sf_buf + m->sf_count, digits, n);
	m->sf_count += n;
}

void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num)
{
	if (m->sf_count + 3 >= m->sf_size) {
		seq_set_overflow(m);
		return;
	}
	seq_put_delimiter(m, delimiter);
	if (m->sf_count + 2 >= m->sf_size) {
		seq_set_overflow(m);
		return;
	}
	unsigned long long magnitude = static_cast<unsigned long long>(num);
	if (num < 0) {
		m->sf_buf[m->sf_count++] = '-';
		magnitude = 0ULL - magnitude;
	}
	if (magnitude < 10) {
		m->sf_buf[m->sf_count++] = static_cast<char>('0' + magnitude);
		return;
	}
	char digits[24];
	unsigned int n = format_decimal(digits, magnitude);
	if (m->sf_count + n >= m->sf_size) {
		seq_set_overflow(m);
		return;
	}
	memcpy(m->sf_buf + m->sf_count, digits, n);
	m->sf_count += n;
}

void seq_put_hex_ll(seq_file* m, const char* delimiter, unsigned long long v, unsigned int width)
{
	seq_put_delimiter(m, delimiter);
	unsigned int digits = 1;
	if (v)
		digits = (64 - static_cast<unsigned int>(__builtin_clzll(v)) + 3) / 4;
	digits = max(digits, width);
	if (m->sf_count + digits > m->sf_size) {
		seq_set_overflow(m);
		return;
	}
	for (unsigned int i = digits; i > 0; i--) {
		m->sf_buf[m->sf_count + i - 1] = "0123456789abcdef"[v & 0xf];
		v >>= 4;
	}
	m->sf_count += digits;
}

void seq_pad(seq_file* m, char c)
{
	if (m->sf_pad_until > m->sf_count) {
		size_t spaces = m->sf_pad_until - m->sf_count;
		if (m->sf_count + spaces >= m->sf_size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->sf_buf + m->sf_count, ' ', spaces);
		m->sf_count += spaces;
	}
	if (c)
		seq_putc(m, c);
}

size_t seq_get_buf(seq_file* m, char** bufp)
{
	BUG_ON(m->sf_count > m->sf_size);
	if (m->sf_count < m->sf_size)
		*bufp = m->sf_buf + m->sf_count;
	else
		*bufp = nullptr;
	return m->sf_size - m->sf_count;
}

void seq_commit(seq_file* m, int num)
{
	if (num < 0) {
		seq_set_overflow(m);
		return;
	}
	BUG_ON(m->sf_count + static_cast<size_t>(num) > m->sf_size);
	m->sf_count += static_cast<size_t>(num);
}

char* mangle_path(char* p, const char* s, const char* esc)
{
	while (p <= s) {
		char c = *s++;
		if (!c)
			return p;
		if (!strchr(esc, c)) {
			*p++ = c;
		} else if (p + 4 > s) {
			break;
		} else {
			*p++ = '\\';
			*p++ = static_cast<char>('0' + ((c & 0300) >> 6));
			*p++ = static_cast<char>('0' + ((c & 070) >> 3));
			*p++ = static_cast<char>('0' + (c & 07));
		}
	}
	return nullptr;
}

int seq_path(seq_file* m, const path* p, const char* esc)
{
	char* buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;
	if (size && d_path) {
		char* name = d_path(p, buf, static_cast<int>(size));
		if (!IS_ERR(name)) {
			char* end = mangle_path(buf, name, esc);
			if (end)
				res = static_cast<int>(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

void seq_escape_mem(seq_file* m, const char* src, size_t len, unsigned int flags, const char* esc)
{
	char* buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_mem(src, len, buf, size, flags, esc);
	seq_commit(m, static_cast<size_t>(ret) < size ? ret : -1);
}

void seq_hex_dump(seq_file* m, const char* prefix_str, int prefix_type, int rowsize, int groupsize, const void* buf,
		  size_t len, bool ascii)
{
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	const auto* ptr = static_cast<const u8*>(buf);
	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += static_cast<size_t>(rowsize)) {
		size_t linelen = min(len - i, static_cast<size_t>(rowsize));
		if (prefix_type == 1)
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
		else if (prefix_type == 2)
			seq_printf(m, "%s%.8x: ", prefix_str, static_cast<unsigned int>(i));
		else
			seq_printf(m, "%s", prefix_str);
		char* out;
		size_t size = seq_get_buf(m, &out);
		int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, out, size, ascii);
		seq_commit(m, static_cast<size_t>(ret) < size ? ret : -1);
		seq_putc(m, '\n');
	}
}

// --- Iteration helpers ---

list_links* seq_list_start(list_links* head, s64 pos)
{
	for (list_links* lh = head->next; lh != head; lh = lh->next)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

list_links* seq_list_start_head(list_links* head, s64 pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

list_links* seq_list_next(void* v, list_links* head, s64* ppos)
{
	list_links* lh = static_cast<list_links*>(v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}

hlist_node* seq_hlist_start(hlist_head* head, s64 pos)
{
	for (hlist_node* node = head->first; node; node = node->next)
		if (pos-- == 0)
			return node;
	return nullptr;
}

void* seq_hlist_start_head(hlist_head* head, s64 pos)
{
	if (!pos)
		return SEQ_HEADER_TOKEN;
	return seq_hlist_start(head, pos - 1);
}

hlist_node* seq_hlist_next(void* v, hlist_head* head, s64* ppos)
{
	++*ppos;
	if (v == SEQ_HEADER_TOKEN)
		return head->first;
	return static_cast<hlist_node*>(v)->next;
}

} // namespace tarvo
