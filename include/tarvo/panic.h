// The last-resort paths: panic, the taint mask, warning reports and the
// bracket around an oops.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/compiler.h>

namespace tarvo {

struct pt_regs;

// Taint flags: bit numbers of the taint mask.
enum : unsigned int {
	TAINT_FORCED_MODULE = 1,
	TAINT_CPU_OUT_OF_SPEC = 2,
	TAINT_FORCED_RMMOD = 3,
	TAINT_MACHINE_CHECK = 4,
	TAINT_BAD_PAGE = 5,
	TAINT_USER = 6,
	TAINT_DIE = 7,
	TAINT_OVERRIDDEN_ACPI_TABLE = 8,
	TAINT_WARN = 9,
	TAINT_CRAP = 10,
	TAINT_FIRMWARE_WORKAROUND = 11,
	TAINT_OOT_MODULE = 12,
	TAINT_UNSIGNED_MODULE = 13,
	TAINT_SOFTLOCKUP = 14,
	TAINT_LIVEPATCH = 15,
	TAINT_AUX = 16,
	TAINT_RANDSTRUCT = 17,
	TAINT_TEST = 18,
	TAINT_FLAGS_COUNT = 19,
};

// Settings ("panic", "panic_on_warn", "oops=panic", "panic_print").
extern int panic_timeout;
extern int panic_on_warn;
extern int panic_on_oops;
extern unsigned long panic_print;
extern int warn_limit;
extern atomic_t warn_count;
// "pause_on_oops": seconds an oops pauses before its end line.
extern int pause_on_oops;
// "crash_kexec_post_notifiers": run the panic notifiers before a crash
// kernel starts.
extern bool crash_kexec_post_notifiers;
// The reboot mode a panic restarts with (-1: the ordinary reboot mode).
extern int panic_restart_mode;
// Raised while an oops or panic is reported: consoles then bypass locks.
extern atomic_t oops_in_progress;
// Set by the panic path: every later message is dropped.
extern int log_suppressed;

[[noreturn]] void panic(const char* format, ...) __printf(1, 2);

// The CPU that owns the panic (-1: none).
extern int panic_owner_cpu;
// A panic from NMI context: panics when no CPU owns the panic, stops this
// CPU when another one does, and returns when this CPU owns it already.
void nmi_panic(pt_regs* regs, const char* message);
bool panic_try_start();
void panic_reset();
bool panic_in_progress();
bool panic_on_this_cpu();
bool panic_on_other_cpu();

void add_taint(unsigned int flag, bool lockdep_ok);
// "panic_on_taint": the first taint in mask panics.
void set_panic_on_taint(unsigned long mask);
bool test_taint(unsigned int flag);
unsigned long taint_mask_get();
// "Not tainted" or "Tainted: " with one column per flag; static buffer.
const char* taint_text();
const char* taint_text_verbose();

// The body of every warning report. file may be null (no line then).
void report_warning(const char* file, int line, void* caller, unsigned int taint, pt_regs* regs,
		    const char* format, va_list* args);
void warn_escalate_check(const char* origin);

void oops_begin_common();
void oops_end_common();
bool oops_print_allowed();

// A function a keyboard driver may install to blink its LEDs while the
// panicked machine waits; returns the milliseconds it spent.
extern long (*panic_blink)(int state);

} // namespace tarvo
