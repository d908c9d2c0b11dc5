// Printing a sequence buffer to the kernel log, one record per line.
#include <tarvo/printk.h>
#include <tarvo/seq_buf.h>
#include <tarvo/string.h>

namespace tarvo {

void seq_buf_do_printk(seq_buf* s, const char* lvl)
{
	if (s->capacity == 0 || s->length == 0)
		return;
	const char* start = seq_buf_str(s);
	const char* end = s->buffer + seq_buf_used(s);
	const char* lf;
	while ((lf = strnchr(start, static_cast<size_t>(end - start), '\n'))) {
		int len = static_cast<int>(lf - start + 1);
		_printk("%s%.*s", lvl, len, start);
		start = lf + 1;
	}
	// The last line has no newline of its own.
	if (start < end && *start)
		_printk("%s%s\n", lvl, start);
}

} // namespace tarvo
