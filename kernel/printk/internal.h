// Shared state of the log's own files: printing, consoles, readers.
#pragma once

#include <tarvo/console.h>
#include <tarvo/printk.h>
#include <tarvo/sched_clock.h>
#include <tarvo/wait.h>

#include "log_ring.h"

namespace tarvo {

// --- What the log needs to know about the running context ------------------
// The scheduler and the interrupt entry code provide these as they arrive;
// until then every writer is the boot task in task context. Time stamps are
// the scheduler's clock (local_clock, <tarvo/sched_clock.h>).

// Process id of the current task when in task context.
bool log_in_task_context();
u32 log_current_pid();
bool log_in_nmi();
// Whether the system may schedule (system state past booting).
bool log_may_schedule();

// Writer identity of a record: the pid in task context, else 0x80000000
// plus the CPU number.
u32 log_writer_id();

// --- Per-CPU state of the printing path -------------------------------------

// Set by the late log set-up: per-CPU counters and deferred work are used.
extern bool log_percpu_ready;
// Readers of /dev/kmsg and the syslog call sleep here until a record is
// stored; the per-CPU log work wakes them.
extern waitqueue_head log_readers_wait;

// Console drivers must not be called while non-zero on this CPU.
void deferred_context_enter();
void deferred_context_exit();
bool legacy_print_must_defer();

// Scoped form of the above, with interrupts off for its duration.
class DeferredSection {
public:
	DeferredSection();
	~DeferredSection();
	DeferredSection(const DeferredSection&) = delete;
	DeferredSection& operator=(const DeferredSection&) = delete;

private:
	unsigned long flags_;
};

// --- Flush plan -------------------------------------------------------------

struct console_flush_plan {
	bool flush_nbcon_atomic;
	bool flush_nbcon_thread;
	bool flush_legacy_direct;
	bool flush_legacy_deferred;
};

// Which kinds of consoles are registered (console list lock to change).
extern bool have_legacy_console;
extern bool have_boot_console;
extern bool have_nbcon_console;
extern bool printer_threads_running;
extern bool legacy_allow_panic_sync;

console_flush_plan get_console_flush_plan();
void allow_legacy_panic_print();

// Log work: wake readers, and flush consoles from deferred work.
void wake_log_readers();
void defer_console_flush();
void log_work_run(); // the work item's handler

// --- Printing priority and emergency sections ---------------------------------

enum class print_prio : u32 { none = 0, normal = 1, emergency = 2, panic = 3 };
print_prio log_print_priority();
void nbcon_emergency_enter();
void nbcon_emergency_exit();

// --- Formatting -----------------------------------------------------------

enum class console_line_format_kind { plain = 0, syslog = 1 };
extern console_line_format_kind console_line_format;

constexpr u32 LOG_PREFIX_MAX = 32;

// Writes the line prefix ("<%u>" in syslog form, "[%5lu.%06lu] " with
// time stamps) into buf; returns its length.
u32 log_line_prefix(const log_record_info& info, bool syslog, bool time, char* buf);
// Turns the record text in buf (text_len bytes, buffer of size bytes) into
// console lines in place; returns the formatted length.
u32 log_format_console_lines(char* buf, u32 size, const log_record_info& info, bool syslog, bool time);
// Size of a record as console lines, for readers that size a buffer.
u32 log_console_lines_size(const log_record_info& info, unsigned int line_count, bool syslog, bool time);
// The extended record (/dev/kmsg, extended consoles) into out.
u32 log_format_extended(char* out, u32 size, const log_record_info& info, const char* text, u32 text_len);
// Puts a note (a format) in front of the message in buffers->outbuf.
void console_prepend_note(console_print_buffers* buffers, u32* len, const char* format, ...) __printf(3, 4);

// The next record for a console: length 0 when it is suppressed.
struct console_message {
	console_print_buffers* buffers;
	u32 outbuf_len;
	u64 seq;
	unsigned long dropped;
};
[[nodiscard]] bool log_get_next_message(console_message* message, bool extended, bool may_suppress);

// --- Consoles -------------------------------------------------------------

bool console_flush_pass(bool may_schedule, u64* next_seq, bool* handed_over);
void console_list_wait_readers();
bool console_is_usable(const console* con, short flags, bool use_atomic);
bool console_trylock_spinning();
// The spinning hand-over around a console write.
void console_owner_publish();
bool console_owner_release();
extern int console_may_sleep;

// --- Readers --------------------------------------------------------------

extern u64 syslog_next_seq;
u64 syslog_clear_seq_read();

// --- Non-blocking consoles --------------------------------------------------

void nbcon_flush_all_atomic();
void nbcon_flush_all_unsafe();
void nbcon_set_position(console* con, u64 seq);
u64 nbcon_get_position(const console* con);
bool nbcon_legacy_print_one(console* con, bool* handed_over, bool use_atomic);
bool nbcon_setup_console(console* con);
void nbcon_teardown_console(console* con);

} // namespace tarvo
