// Printing into the kernel log.
//
// A message's level is a prefix of the byte 0x01 and a digit from '0'
// (emergency) to '7' (debug), or 'c' for the continuation of the previous
// record of the same writer. Any context may print: the message is stored
// in the log ring at once and reaches the consoles directly or later.
#pragma once

#include <tarvo/compiler.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) ::tarvo::_printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::tarvo::_printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::tarvo::_printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) ::tarvo::_printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::tarvo::_printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::tarvo::_printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) ::tarvo::_printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) ::tarvo::_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::tarvo::_printk(KERN_CONT fmt, ##__VA_ARGS__)
#define printk(fmt, ...) ::tarvo::_printk(fmt, ##__VA_ARGS__)

// Prints the first time only.
#define printk_once(fmt, ...)                                  \
	({                                                     \
		static bool __print_once;                      \
		if (unlikely(!__print_once)) {                 \
			__print_once = true;                   \
			printk(fmt, ##__VA_ARGS__);            \
		}                                              \
		unlikely(__print_once);                        \
	})
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

// Stores now, prints on the consoles later from deferred work: for
// callers that must not drive consoles (scheduler, lock internals).
#define printk_deferred(fmt, ...) ::tarvo::printk_sched_deferred(fmt, ##__VA_ARGS__)

namespace tarvo {

// Level arguments of vprintk_emit instead of a level.
constexpr int level_default = -1;
constexpr int level_deferred = -2;

// Longest text of one record.
constexpr unsigned int LOG_LINE_MAX = 1024;

// What a device's messages carry about the device (subsystem, identifier).
struct log_device_tags {
	char subsystem_name[16];
	char device_name[48];
};

int _printk(const char* format, ...) __printf(1, 2);
int vprintk(const char* format, va_list args) __printf(1, 0);
int vprintk_default(const char* format, va_list args) __printf(1, 0);
int vprintk_sched_deferred(const char* format, va_list args) __printf(1, 0);
int printk_sched_deferred(const char* format, ...) __printf(1, 2);
int printk_emit_text(int facility, int level, const char* text);
int vprintk_emit(int facility, int level, const log_device_tags* tags, const char* format, va_list args)
	__printf(4, 0);

// console_level, default_message_level, minimum_console_level,
// default_console_level.
extern int console_printk[4];
#define console_level (::tarvo::console_printk[0])
#define default_message_level (::tarvo::console_printk[1])
#define minimum_console_level (::tarvo::console_printk[2])
#define default_console_level (::tarvo::console_printk[3])

extern bool ignore_loglevel;
extern bool console_no_auto_verbose;
extern bool print_time_stamps;
extern int printk_delay_msec;

void console_verbose();

int __printk_ratelimit(const char* caller);
#define printk_ratelimit() ::tarvo::__printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs);

// The CPU-serialisation lock for multi-line reports.
int __printk_cpu_sync_try_get();
void __printk_cpu_sync_wait();
void __printk_cpu_sync_put();

// Writes straight to the early console, bypassing the log.
void early_console_print(const char* format, ...) __printf(1, 2);

// Start-up steps of the log.
void log_buffer_setup(bool early);
void log_boot_params(const char* command_line);
char* log_text_area_address();
u32 log_text_area_length();

} // namespace tarvo
