// Reading and writing the log from user space: the reader logic of
// /dev/kmsg (one extended record per read) and of the syslog call
// (console-style text and the console level). The device file and the
// system call pass user memory through these once they exist.
#pragma once

#include <tarvo/console.h>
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
	u64 next_seq;
	rate_limit_state write_limit;
	console_print_buffers buffers;
};

void kmsg_reader_init(kmsg_reader* reader);
// One record into buf: its length, -EPIPE (records were lost; the next
// read returns the next one), -EINVAL (buf too small; the record is
// consumed). With nothing to read: -EAGAIN when nonblock, else it sleeps
// until a record is stored (-ERESTARTSYS on a signal).
[[nodiscard]] long kmsg_read_record(kmsg_reader* reader, char* buf, size_t count, bool nonblock);
// Stores a written message ("<N>text" sets facility and level); returns
// count or a negative error.
[[nodiscard]] long kmsg_write_text(kmsg_reader* reader, const char* data, size_t count, const char* comm);
[[nodiscard]] int kmsg_seek(kmsg_reader* reader, long long offset, int whence);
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

// Runs an action on a kernel buffer of len bytes.
[[nodiscard]] long syslog_action_run(int action, char* buf, int len, int source);

} // namespace tarvo
