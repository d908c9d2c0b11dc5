// The text forms of a record: console lines (with the time stamp and the
// optional syslog prefix) and the extended form of /dev/kmsg and extended
// consoles.
#include <tarvo/bug.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "internal.h"

namespace tarvo {

console_line_format_kind console_line_format = console_line_format_kind::plain;

u32 log_line_prefix(const log_record_info& info, bool syslog, bool time, char* buf)
{
	u32 len = 0;
	if (syslog)
		len += static_cast<u32>(
			scnprintf(buf, LOG_PREFIX_MAX, "<%u>", static_cast<unsigned int>(info.facility * 8 + info.level)));
	if (time) {
		unsigned long sec = static_cast<unsigned long>(info.time_ns / 1000000000ULL);
		unsigned long usec = static_cast<unsigned long>(info.time_ns % 1000000000ULL / 1000);
		len += static_cast<u32>(scnprintf(buf + len, LOG_PREFIX_MAX - len, "[%5lu.%06lu] ", sec, usec));
	}
	return len;
}

u32 log_console_lines_size(const log_record_info& info, unsigned int line_count, bool syslog, bool time)
{
	char prefix[LOG_PREFIX_MAX];
	return log_line_prefix(info, syslog, time, prefix) * line_count + info.text_len + 1;
}

u32 log_format_console_lines(char* buf, u32 size, const log_record_info& info, bool syslog, bool time)
{
	char prefix[LOG_PREFIX_MAX];
	u32 prefix_len = log_line_prefix(info, syslog, time, prefix);
	// The text that is not yet formatted starts at buf + out.
	u32 remaining = info.text_len < size ? info.text_len : size;
	u32 out = 0;

	for (;;) {
		char* line = buf + out;
		const char* newline = static_cast<const char*>(memchr(line, '\n', remaining));
		u32 line_len = newline ? static_cast<u32>(newline - line) : remaining;
		bool last = !newline;
		// Room for prefix, line, newline and terminator.
		if (out + prefix_len + line_len + 2 > size) {
			if (out + prefix_len + 2 > size)
				break;
			line_len = size - out - prefix_len - 2;
			last = true;
		}
		// Make room for the prefix; text pushed past the end is lost.
		u32 keep = remaining;
		if (out + prefix_len + keep > size - 1)
			keep = size - 1 - out - prefix_len;
		memmove(line + prefix_len, line, keep);
		memcpy(line, prefix, prefix_len);
		out += prefix_len + line_len;
		buf[out++] = '\n';
		if (last)
			break;
		remaining = keep - line_len - 1;
	}
	buf[out] = '\0';
	return out;
}

namespace {

// Writes c while room remains.
void append_char(char** pos, char* end, char c)
{
	if (*pos < end)
		*(*pos)++ = c;
}

// Bytes below 0x20, above 0x7e and the backslash are written as \xNN.
void append_escaped(char** pos, char* end, const char* text, u32 len, char end_char)
{
	for (u32 i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < ' ' || c >= 127 || c == '\\')
			*pos += scnprintf(*pos, static_cast<size_t>(end - *pos), "\\x%02x", c);
		else
			append_char(pos, end, static_cast<char>(c));
	}
	append_char(pos, end, end_char);
}

void append_tag(char** pos, char* end, const char* key, const char* value, size_t value_size)
{
	u32 len = static_cast<u32>(strnlen(value, value_size));
	if (!len)
		return;
	append_char(pos, end, ' ');
	append_escaped(pos, end, key, static_cast<u32>(strlen(key)), '=');
	append_escaped(pos, end, value, len, '\n');
}

} // namespace

u32 log_format_extended(char* out, u32 size, const log_record_info& info, const char* text, u32 text_len)
{
	char* pos = out;
	char* end = out + size;
	pos += scnprintf(out, size, "%u,%llu,%llu,%c%s;", static_cast<unsigned int>(info.facility * 8 + info.level),
			 static_cast<unsigned long long>(info.seq), static_cast<unsigned long long>(info.time_ns / 1000),
			 (info.flags & rec_flag_cont) ? 'c' : '-', "");
	append_escaped(&pos, end, text, text_len, '\n');
	append_tag(&pos, end, "SUBSYSTEM", info.device_tags.subsystem_name, sizeof(info.device_tags.subsystem_name));
	append_tag(&pos, end, "DEVICE", info.device_tags.device_name, sizeof(info.device_tags.device_name));
	return static_cast<u32>(pos - out);
}

void console_prepend_note(console_print_buffers* buffers, u32* len, const char* format, ...)
{
	va_list args;
	va_start(args, format);
	u32 note_len = static_cast<u32>(vscnprintf(buffers->scratchbuf, sizeof(buffers->scratchbuf), format, args));
	va_end(args);
	if (WARN_ON_ONCE(note_len + LOG_PREFIX_MAX >= sizeof(buffers->outbuf)))
		return;
	if (*len + note_len >= sizeof(buffers->outbuf))
		*len = sizeof(buffers->outbuf) - note_len - 1;
	memmove(buffers->outbuf + note_len, buffers->outbuf, *len);
	memcpy(buffers->outbuf, buffers->scratchbuf, note_len);
	*len += note_len;
	buffers->outbuf[*len] = '\0';
}

static bool suppress_message_printing(int level) { return level >= console_level && !ignore_loglevel; }

bool log_get_next_message(console_message* message, bool extended, bool may_suppress)
{
	console_print_buffers* buffers = message->buffers;
	log_record_info info;
	log_record rec{ &info, extended ? buffers->scratchbuf : buffers->outbuf,
			extended ? static_cast<u32>(sizeof(buffers->scratchbuf)) : static_cast<u32>(sizeof(buffers->outbuf)) };
	u64 asked = message->seq;
	if (!log_ring_read_valid(log_current_ring, asked, &rec))
		return false;
	message->seq = info.seq;
	message->dropped = static_cast<unsigned long>(info.seq - asked);

	if (may_suppress && suppress_message_printing(info.level)) {
		message->outbuf_len = 0;
		return true;
	}
	if (extended) {
		u32 text_len = info.text_len < rec.text_capacity ? info.text_len : rec.text_capacity;
		message->outbuf_len = log_format_extended(buffers->outbuf, sizeof(buffers->outbuf), info,
							  buffers->scratchbuf, text_len);
	} else {
		message->outbuf_len = log_format_console_lines(
			buffers->outbuf, sizeof(buffers->outbuf), info,
			console_line_format == console_line_format_kind::syslog, print_time_stamps);
	}
	return true;
}

} // namespace tarvo
