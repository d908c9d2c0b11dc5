// Reading and writing the log from user space: the reader logic of
// /dev/kmsg (one extended record per read) and of the syslog call
// (console-style text and the console level). The device file, /proc/kmsg
// and the system call reach the log through these.
#pragma once

#include <tarvo/console.h>
#include <tarvo/mutex.h>
#include <tarvo/ratelimit.h>

namespace tarvo {

// /dev/kmsg write modes; bit 4 marks a mode given on the command line.
constexpr unsigned int DEVKMSG_RATELIMIT = 0;
constexpr unsigned int DEVKMSG_ON = 1;
constexpr unsigned int DEVKMSG_OFF = 2;
constexpr unsigned int DEVKMSG_LOCKED = 1 << 4;
extern unsigned int devkmsg_mode;
extern char devkmsg_mode_text[10];
extern int dmesg_restrict;
// The limit printk_ratelimit() callers share (interval and burst are settings).
extern rate_limit_state log_ratelimit;

// The state of one open /dev/kmsg.
struct kmsg_reader {
	u64 next_seq; // under reader_lock for reads
	rate_limit_state write_limit;
	mutex reader_lock; // one read at a time per open file
	console_print_buffers buffers;
};

void kmsg_reader_init(kmsg_reader* reader);
// The next record, formatted into reader->buffers.outbuf (reader_lock
// held until it is copied out): its length, -EPIPE (records were lost; the
// next read returns the next one), -EINVAL (longer than count; the record
// is consumed). With nothing to read: -EAGAIN when nonblock, else it sleeps
// until a record is stored (a signal gives the wait's error).
[[nodiscard]] long kmsg_read_record(kmsg_reader* reader, size_t count, bool nonblock);
// Whether a write of count bytes is stored: 0 when it is, else what the
// write returns (-EINVAL above the line limit; count when writes are off or
// over the rate limit, which drop it silently).
[[nodiscard]] long kmsg_write_admit(kmsg_reader* reader, size_t count, const char* comm);
// Stores a written message; "<N>text" sets facility and level.
void kmsg_store_text(const char* text);
[[nodiscard]] int kmsg_seek(kmsg_reader* reader, long long offset, int whence);
// Whether a record is readable at the reader's position, and whether
// records were lost before it.
struct kmsg_ready {
	bool readable;
	bool lost;
};
[[nodiscard]] kmsg_ready kmsg_poll_state(const kmsg_reader* reader);
void kmsg_reader_release(kmsg_reader* reader, const char* comm);

// Prefix match of "on", "off" or "ratelimit"; the length matched, or
// -EINVAL.
[[nodiscard]] int devkmsg_mode_parse(const char* text, unsigned int* mode);
// The "printk.devkmsg" boot parameter.
int devkmsg_param(const char* value);

// Syslog actions.
enum syslog_action : int {
	SYSLOG_ACTION_CLOSE = 0,
	SYSLOG_ACTION_OPEN = 1,
	SYSLOG_ACTION_READ = 2,
	SYSLOG_ACTION_READ_ALL = 3,
	SYSLOG_ACTION_READ_CLEAR = 4,
	SYSLOG_ACTION_CLEAR = 5,
	SYSLOG_ACTION_CONSOLE_OFF = 6,
	SYSLOG_ACTION_CONSOLE_ON = 7,
	SYSLOG_ACTION_CONSOLE_LEVEL = 8,
	SYSLOG_ACTION_SIZE_UNREAD = 9,
	SYSLOG_ACTION_SIZE_BUFFER = 10,
};
constexpr int SYSLOG_FROM_READER = 0;
constexpr int SYSLOG_FROM_PROC = 1;

// 0 or -EPERM: may the caller run the action? /proc/kmsg (source
// SYSLOG_FROM_PROC) is checked once, when it is opened.
[[nodiscard]] int syslog_permission_check(int action, int source);
// Runs an action on a kernel buffer of len bytes (after the caller's
// permission check).
[[nodiscard]] long syslog_action_run(int action, char* buf, int len, int source);

} // namespace tarvo
