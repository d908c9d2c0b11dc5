// The reader logic of /dev/kmsg and of the syslog call.
#include <tarvo/ctype.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>

#include "internal.h"
#include "kmsg.h"

namespace tarvo {

unsigned int devkmsg_mode = DEVKMSG_RATELIMIT;
char devkmsg_mode_text[10] = "ratelimit";
int dmesg_restrict = 1;

// Serialises the syslog readers (the call and /proc/kmsg) and the writers
// of the clear position.
DEFINE_MUTEX(syslog_mutex);

// Syslog reader state (syslog_mutex).
u64 syslog_next_seq;
static u32 syslog_line_offset;
static bool syslog_show_times;
static int saved_console_level = -1;

// The clear position: written under the syslog mutex, read without locks
// through two copies and a counter whose low bit names the copy to read.
static struct {
	unsigned long count;
	u64 copy[2];
} clear_latch;

static void syslog_clear_seq_write(u64 seq)
{
	__atomic_fetch_add(&clear_latch.count, 1, __ATOMIC_SEQ_CST);
	__atomic_store_n(&clear_latch.copy[0], seq, __ATOMIC_RELEASE);
	__atomic_fetch_add(&clear_latch.count, 1, __ATOMIC_SEQ_CST);
	__atomic_store_n(&clear_latch.copy[1], seq, __ATOMIC_RELEASE);
}

u64 syslog_clear_seq_read()
{
	for (;;) {
		unsigned long count = __atomic_load_n(&clear_latch.count, __ATOMIC_ACQUIRE);
		u64 seq = __atomic_load_n(&clear_latch.copy[count & 1], __ATOMIC_ACQUIRE);
		if (__atomic_load_n(&clear_latch.count, __ATOMIC_ACQUIRE) == count)
			return seq;
	}
}

// --- /dev/kmsg --------------------------------------------------------------

void kmsg_reader_init(kmsg_reader* reader)
{
	reader->next_seq = log_ring_first_valid_seq(log_current_ring);
	reader->write_limit = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	reader->write_limit.flags = ratelimit_report_on_release;
	mutex_init(&reader->reader_lock);
}

namespace {

// Whether a record at seq or later can be read.
bool log_readable_from(u64 seq)
{
	log_record_info info;
	unsigned int lines;
	return log_ring_read_valid_info(log_current_ring, seq, &info, &lines);
}

} // namespace

namespace {

// The text of "<N>text" after its prefix, with the level and facility the
// prefix names; other texts keep the defaults.
const char* kmsg_parse_prefix(const char* text, int* level, int* facility)
{
	if (text[0] != '<' || !isdigit(text[1]))
		return text;
	char* end;
	unsigned long u = simple_strtoul(text + 1, &end, 10);
	if (*end != '>')
		return text;
	*level = static_cast<int>(u & 7);
	if ((u >> 3) & 255)
		*facility = static_cast<int>((u >> 3) & 255);
	return end + 1;
}

} // namespace

long kmsg_read_record(kmsg_reader* reader, size_t count, bool nonblock)
{
	console_message message{ &reader->buffers, 0, reader->next_seq, 0 };
	while (!log_get_next_message(&message, true, false)) {
		if (nonblock)
			return -EAGAIN;
		u64 seq = reader->next_seq;
		int err = wait_event_interruptible(log_readers_wait, [seq] { return log_readable_from(seq); });
		if (err)
			return err;
	}
	if (message.seq > reader->next_seq) {
		reader->next_seq = message.seq;
		return -EPIPE;
	}
	reader->next_seq = message.seq + 1;
	if (message.outbuf_len > count)
		return -EINVAL;
	return message.outbuf_len;
}

long kmsg_write_admit(kmsg_reader* reader, size_t count, const char* comm)
{
	if (count > LOG_LINE_MAX)
		return -EINVAL;
	unsigned int mode = devkmsg_mode & ~DEVKMSG_LOCKED;
	if (mode == DEVKMSG_OFF)
		return static_cast<long>(count);
	if (mode != DEVKMSG_ON && !___ratelimit(&reader->write_limit, comm))
		return static_cast<long>(count);
	return 0;
}

void kmsg_store_text(const char* text)
{
	int level = default_message_level;
	int facility = 1; // user
	const char* body = kmsg_parse_prefix(text, &level, &facility);
	printk_emit_text(facility, level, body);
}

int kmsg_seek(kmsg_reader* reader, long long offset, int whence)
{
	if (offset)
		return -ESPIPE;
	switch (whence) {
	case 0: // start
		reader->next_seq = log_ring_first_valid_seq(log_current_ring);
		return 0;
	case 3: // data: where "read and clear" left
		reader->next_seq = syslog_clear_seq_read();
		return 0;
	case 2: // end
		reader->next_seq = log_ring_next_seq(log_current_ring);
		return 0;
	default:
		return -EINVAL;
	}
}

kmsg_ready kmsg_poll_state(const kmsg_reader* reader)
{
	u64 seq = READ_ONCE(reader->next_seq);
	log_record_info info;
	unsigned int lines;
	if (!log_ring_read_valid_info(log_current_ring, seq, &info, &lines))
		return { false, false };
	return { true, info.seq > seq };
}

void kmsg_reader_release(kmsg_reader* reader, const char* comm)
{
	if (reader->write_limit.missed) {
		pr_warn("printk: %s: %d output lines suppressed due to ratelimiting\n", comm, reader->write_limit.missed);
		reader->write_limit.missed = 0;
	}
}

int devkmsg_mode_parse(const char* text, unsigned int* mode)
{
	static constexpr struct {
		const char* word;
		unsigned int mode;
	} words[] = { { "on", DEVKMSG_ON }, { "off", DEVKMSG_OFF }, { "ratelimit", DEVKMSG_RATELIMIT } };
	if (!text)
		return -EINVAL;
	for (const auto& w : words) {
		size_t len = strlen(w.word);
		if (!strncmp(text, w.word, len)) {
			*mode = w.mode;
			return static_cast<int>(len);
		}
	}
	return -EINVAL;
}

int devkmsg_param(const char* value)
{
	unsigned int mode;
	if (devkmsg_mode_parse(value, &mode) < 0) {
		pr_warn("printk: printk.devkmsg: bad option string '%s'\n", value ? value : "");
		return 1;
	}
	devkmsg_mode = mode | DEVKMSG_LOCKED;
	if (mode != DEVKMSG_RATELIMIT)
		(void)strscpy(devkmsg_mode_text, mode == DEVKMSG_ON ? "on" : "off");
	return 1;
}

// --- The syslog call ----------------------------------------------------------

namespace {

u32 record_lines_size(const log_record_info& info, unsigned int lines, bool time)
{
	return log_console_lines_size(info, lines, true, time);
}

// The first record from which everything up to the newest fits in size.
u64 find_first_fitting_seq(u64 start, u32 size, bool time)
{
	log_record_info info;
	unsigned int lines;
	u64 len = 0;
	for (u64 seq = start; log_ring_read_valid_info(log_current_ring, seq, &info, &lines); seq = info.seq + 1)
		len += record_lines_size(info, lines, time);
	u64 seq = start;
	for (; log_ring_read_valid_info(log_current_ring, seq, &info, &lines); seq = info.seq + 1) {
		if (len <= size)
			break;
		len -= record_lines_size(info, lines, time);
	}
	return seq;
}

long syslog_read_all(char* buf, int size, bool clear)
{
	char* text = static_cast<char*>(kmalloc(CONSOLE_EXT_LOG_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	bool time = print_time_stamps;
	u64 seq = find_first_fitting_seq(syslog_clear_seq_read(), static_cast<u32>(size), time);
	long len = 0;
	log_record_info info;
	log_record rec{ &info, text, CONSOLE_LOG_MAX };
	while (log_ring_read_valid(log_current_ring, seq, &rec)) {
		u32 text_len = log_format_console_lines(text, CONSOLE_EXT_LOG_MAX, info, true, time);
		// The clear position becomes the first record not copied, so
		// that the next read does not repeat the last one copied.
		if (len + text_len > size) {
			seq = info.seq;
			break;
		}
		memcpy(buf + len, text, text_len);
		len += text_len;
		seq = info.seq + 1;
	}
	if (clear) {
		MutexGuard guard(syslog_mutex);
		syslog_clear_seq_write(seq);
	}
	kfree(text);
	return len;
}

// Waits, syslog_mutex held, until a record is readable at the reading
// position; the mutex is dropped while asleep. 0, or the wait's error with
// the mutex released.
int syslog_wait_readable()
{
	for (;;) {
		u64 seq = syslog_next_seq;
		mutex_unlock(&syslog_mutex);
		int err = wait_event_interruptible(log_readers_wait, [seq] { return log_readable_from(seq); });
		if (err)
			return err;
		mutex_lock(&syslog_mutex);
		// Another reader may have taken the record meanwhile.
		if (syslog_next_seq == seq)
			return 0;
	}
}

// Action 2: what is readable at the reading position, whole records and,
// when the first does not fit, part of it.
long syslog_read_locked(char* buf, int size, char* text)
{
	long copied = 0;
	log_record_info info;
	log_record rec{ &info, text, CONSOLE_LOG_MAX };
	while (copied < size && log_ring_read_valid(log_current_ring, syslog_next_seq, &rec)) {
		if (info.seq != syslog_next_seq) {
			syslog_next_seq = info.seq;
			syslog_line_offset = 0;
		}
		if (!syslog_line_offset)
			syslog_show_times = print_time_stamps;
		u32 text_len = log_format_console_lines(text, CONSOLE_EXT_LOG_MAX, info, true, syslog_show_times);
		u32 rest = text_len - syslog_line_offset;
		if (rest <= static_cast<u32>(size - copied)) {
			memcpy(buf + copied, text + syslog_line_offset, rest);
			copied += rest;
			syslog_next_seq++;
			syslog_line_offset = 0;
		} else if (!copied) {
			memcpy(buf, text + syslog_line_offset, static_cast<size_t>(size));
			syslog_line_offset += static_cast<u32>(size);
			copied = size;
			break;
		} else {
			break;
		}
	}
	return copied;
}

long syslog_read(char* buf, int size)
{
	char* text = static_cast<char*>(kmalloc(CONSOLE_EXT_LOG_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	mutex_lock(&syslog_mutex);
	long ret = syslog_wait_readable();
	if (!ret) {
		ret = syslog_read_locked(buf, size, text);
		mutex_unlock(&syslog_mutex);
	}
	kfree(text);
	return ret;
}

long syslog_unread_size(int source)
{
	log_record_info info;
	unsigned int lines;
	if (!log_ring_read_valid_info(log_current_ring, syslog_next_seq, &info, &lines))
		return 0;
	if (info.seq != syslog_next_seq) {
		syslog_next_seq = info.seq;
		syslog_line_offset = 0;
	}
	if (source == SYSLOG_FROM_PROC)
		return static_cast<long>(log_ring_next_seq(log_current_ring) - syslog_next_seq);
	long size = 0;
	bool time = syslog_line_offset ? syslog_show_times : print_time_stamps;
	for (u64 seq = syslog_next_seq; log_ring_read_valid_info(log_current_ring, seq, &info, &lines);
	     seq = info.seq + 1) {
		size += record_lines_size(info, lines, time);
		time = print_time_stamps;
	}
	return size - syslog_line_offset;
}

} // namespace

long syslog_action_run(int action, char* buf, int len, int source)
{
	switch (action) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
		if (!buf || len < 0)
			return -EINVAL;
		return len ? syslog_read(buf, len) : 0;
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (!buf || len < 0)
			return -EINVAL;
		return len ? syslog_read_all(buf, len, action == SYSLOG_ACTION_READ_CLEAR) : 0;
	case SYSLOG_ACTION_CLEAR: {
		MutexGuard guard(syslog_mutex);
		syslog_clear_seq_write(log_ring_next_seq(log_current_ring));
		return 0;
	}
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_level == -1)
			saved_console_level = console_level;
		console_level = minimum_console_level;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_level != -1) {
			console_level = saved_console_level;
			saved_console_level = -1;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		console_level = len < minimum_console_level ? minimum_console_level : len;
		saved_console_level = -1;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD: {
		MutexGuard guard(syslog_mutex);
		return syslog_unread_size(source);
	}
	case SYSLOG_ACTION_SIZE_BUFFER:
		return static_cast<long>(log_text_size(log_current_ring));
	default:
		return -EINVAL;
	}
}

} // namespace tarvo
