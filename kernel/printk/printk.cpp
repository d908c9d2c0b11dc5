// Printing into the log: every message enters through vprintk_emit, which
// stores it as one record and then decides how the consoles get it.
#include <tarvo/delay.h>
#include <tarvo/irq_work.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/percpu.h>
#include <tarvo/ratelimit.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/wait.h>

#include <asm/processor.h>

#include "internal.h"

namespace tarvo {

int console_printk[4] = { 7, 4, 1, 7 };
bool ignore_loglevel;
bool console_no_auto_verbose;
bool print_time_stamps = true;
int printk_delay_msec;
int log_suppressed;
bool log_percpu_ready;

DECLARE_WAIT_QUEUE_HEAD(log_readers_wait);

rate_limit_state log_ratelimit = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

namespace {

// Per CPU; touched only by the owning CPU, and on every message (the
// recursion count): a cache line each, so that CPUs printing at once do not
// take the line from each other.
struct alignas(64) log_cpu_state {
	u8 recursion_depth[2]; // [0] normal context, [1] non-maskable interrupt
	int deferred_context_depth;
	int pending_log_work; // LOG_WORK_* bits, atomic
	irq_work wake_work;
};

constexpr int LOG_WORK_WAKE = 1;
constexpr int LOG_WORK_FLUSH = 2;
constexpr u8 LOG_RECURSION_MAX = 3;

void log_wake_work_func(irq_work*) { log_work_run(); }

log_cpu_state cpu_state[NR_CPUS];
// Before the per-CPU data is ready, one global pair serves all CPUs.
u8 early_recursion_depth[2];

log_cpu_state& this_cpu_state() { return cpu_state[raw_smp_processor_id()]; }

u8* recursion_counter()
{
	int nmi = log_in_nmi() ? 1 : 0;
	if (!log_percpu_ready)
		return &early_recursion_depth[nmi];
	return &this_cpu_state().recursion_depth[nmi];
}

// The CPU-serialisation lock.
int cpu_sync_owner = -1;
int cpu_sync_nested;

bool cpu_sync_held_here()
{
	return __atomic_load_n(&cpu_sync_owner, __ATOMIC_RELAXED) == static_cast<int>(raw_smp_processor_id());
}

// --- Level prefixes ---------------------------------------------------------

// Parses the 0x01-pairs at the start of text; returns their length.
u32 parse_prefix(const char* text, u32 len, int* level, u8* flags)
{
	u32 pos = 0;
	while (pos + 1 < len && text[pos] == KERN_SOH_ASCII) {
		char c = text[pos + 1];
		if (c >= '0' && c <= '7') {
			if (level && *level == level_default)
				*level = c - '0';
		} else if (c == 'c') {
			if (flags)
				*flags |= rec_flag_cont;
		} else {
			break;
		}
		pos += 2;
	}
	return pos;
}

// Formats into space bytes at text (result at most space - 1); drops a
// final newline (setting rec_flag_newline) and, for kernel messages, the
// level prefix.
u16 log_format_text(char* text, u32 space, int facility, u8* flags, const char* format, va_list args)
{
	u32 len = static_cast<u32>(vscnprintf(text, space, format, args));
	if (len && text[len - 1] == '\n') {
		len--;
		*flags |= rec_flag_newline;
	}
	if (facility == 0) {
		u32 prefix = parse_prefix(text, len, nullptr, nullptr);
		if (prefix) {
			len -= prefix;
			memmove(text, text + prefix, len);
		}
	}
	return static_cast<u16>(len);
}

void fill_info(log_record_info* info, u16 text_len, int facility, int level, u8 flags, u64 ts, u32 writer,
	       const log_device_tags* tags)
{
	info->text_len = text_len;
	info->facility = static_cast<u8>(facility);
	info->level = static_cast<u8>(level & 7);
	info->flags = static_cast<u8>(flags & 0x1f);
	info->time_ns = ts;
	info->writer_id = writer;
	if (tags)
		memcpy(&info->device_tags, tags, sizeof(*tags));
}

void commit_record(log_reservation* res, u8 flags)
{
	if (flags & rec_flag_newline)
		log_ring_final_commit(res);
	else
		log_ring_commit(res);
}

// Appends to this writer's unterminated newest record; false when that
// record cannot be extended. *added receives the bytes appended.
bool store_continuation(log_ring* ring, u32 reserve_size, u32 writer, const char* format, va_list args, int* added)
{
	log_reservation res;
	log_record rec{ nullptr, nullptr, reserve_size };
	if (!log_ring_reserve_in_last(&res, ring, &rec, writer, LOG_LINE_MAX))
		return false;
	u16 old_len = rec.info->text_len;
	u8 new_flags = 0;
	u16 len = log_format_text(rec.text + old_len, reserve_size, 0, &new_flags, format, args);
	rec.info->text_len = static_cast<u16>(old_len + len);
	if (new_flags & rec_flag_newline) {
		rec.info->flags = static_cast<u8>(rec.info->flags | rec_flag_newline);
		log_ring_final_commit(&res);
	} else {
		log_ring_commit(&res);
	}
	*added = len;
	return true;
}

constexpr char TRUNCATED_MARK[] = "<truncated>";
constexpr u32 TRUNCATED_LEN = sizeof(TRUNCATED_MARK) - 1;

int log_store_record_locked(int facility, int level, const log_device_tags* tags, const char* format,
			    va_list args)
{
	u64 ts = local_clock();
	u32 writer = log_writer_id();
	log_ring* ring = log_current_ring;

	char probe[8];
	va_list copy;
	va_copy(copy, args);
	u32 len = static_cast<u32>(vsnprintf(probe, sizeof(probe), format, copy));
	va_end(copy);
	u32 reserve_size = len + 1 < LOG_LINE_MAX ? len + 1 : LOG_LINE_MAX;

	u8 flags = 0;
	if (facility == 0)
		parse_prefix(probe, len < sizeof(probe) - 1 ? len : sizeof(probe) - 1, &level, &flags);
	if (level == level_default)
		level = default_message_level;
	if (tags)
		flags |= rec_flag_newline;

	if (flags & rec_flag_cont) {
		int added;
		va_copy(copy, args);
		bool appended = store_continuation(ring, reserve_size, writer, format, copy, &added);
		va_end(copy);
		if (appended)
			return added;
	}

	log_reservation res;
	log_record rec{ nullptr, nullptr, reserve_size };
	bool truncated = false;
	if (!log_ring_reserve(&res, ring, &rec)) {
		// The ring is full of unfinished records: try a shorter form.
		u32 quarter = static_cast<u32>(log_text_size(ring) / 4);
		reserve_size = reserve_size < quarter ? reserve_size : quarter;
		if (reserve_size >= TRUNCATED_LEN) {
			truncated = true;
			reserve_size -= TRUNCATED_LEN;
		}
		rec = log_record{ nullptr, nullptr, reserve_size + (truncated ? TRUNCATED_LEN : 0) };
		if (!log_ring_reserve(&res, ring, &rec))
			return 0;
	}

	u16 text_len = log_format_text(rec.text, reserve_size, facility, &flags, format, args);
	if (truncated) {
		memcpy(rec.text + text_len, TRUNCATED_MARK, TRUNCATED_LEN);
		text_len = static_cast<u16>(text_len + TRUNCATED_LEN);
	}
	fill_info(rec.info, text_len, facility, level, flags, ts, writer, tags);
	commit_record(&res, flags);
	return text_len;
}

int log_store_record(int facility, int level, const log_device_tags* tags, const char* format, va_list args)
{
	unsigned long irq_flags;
	local_irq_save(irq_flags);
	u8* depth = recursion_counter();
	if (*depth > LOG_RECURSION_MAX) {
		local_irq_restore(irq_flags);
		return 0;
	}
	(*depth)++;
	int len = log_store_record_locked(facility, level, tags, format, args);
	(*depth)--;
	local_irq_restore(irq_flags);
	return len;
}

// Set by the panic path around its request for backtraces of all CPUs.
bool panic_triggering_all_cpu_backtrace;

void queue_log_work(int bits)
{
	if (!log_percpu_ready)
		return;
	// Pairs with the sleeper's barrier between joining the queue and
	// looking at the log: either it sees the record or this sees it.
	smp_mb();
	if (!(bits & LOG_WORK_FLUSH) && !waitqueue_active(&log_readers_wait))
		return;
	preempt_disable();
	log_cpu_state& state = this_cpu_state();
	__atomic_fetch_or(&state.pending_log_work, bits, __ATOMIC_SEQ_CST);
	if (!state.wake_work.func)
		init_irq_work(&state.wake_work, log_wake_work_func);
	irq_work_queue(&state.wake_work);
	preempt_enable();
}

} // namespace

// --- Deferred sections ------------------------------------------------------

void deferred_context_enter() { this_cpu_state().deferred_context_depth++; }
void deferred_context_exit() { this_cpu_state().deferred_context_depth--; }

DeferredSection::DeferredSection()
{
	local_irq_save(flags_);
	deferred_context_enter();
}

DeferredSection::~DeferredSection()
{
	deferred_context_exit();
	local_irq_restore(flags_);
}

bool legacy_print_must_defer()
{
	return this_cpu_state().deferred_context_depth != 0 || log_in_nmi() || cpu_sync_held_here();
}

u32 log_writer_id()
{
	if (log_in_task_context() && !log_in_nmi())
		return log_current_pid();
	return 0x80000000U + raw_smp_processor_id();
}

// --- Flush plan -------------------------------------------------------------

console_flush_plan get_console_flush_plan()
{
	console_flush_plan plan{};
	bool nbcon = READ_ONCE(have_nbcon_console) && !READ_ONCE(have_boot_console);
	bool legacy = READ_ONCE(have_legacy_console) || READ_ONCE(have_boot_console);
	bool defer = legacy_print_must_defer();

	switch (log_print_priority()) {
	case print_prio::none:
	case print_prio::normal:
		if (nbcon) {
			if (READ_ONCE(printer_threads_running))
				plan.flush_nbcon_thread = true;
			else
				plan.flush_nbcon_atomic = true;
		}
		break;
	case print_prio::emergency:
	case print_prio::panic:
		if (nbcon)
			plan.flush_nbcon_atomic = true;
		break;
	}
	if (legacy) {
		if (log_print_priority() == print_prio::panic) {
			plan.flush_legacy_direct = !defer;
			if (plan.flush_nbcon_atomic && !READ_ONCE(legacy_allow_panic_sync))
				plan.flush_legacy_direct = false;
		} else if (defer) {
			plan.flush_legacy_deferred = true;
		} else {
			plan.flush_legacy_direct = true;
		}
	}
	return plan;
}

// --- Log work ---------------------------------------------------------------

void wake_log_readers() { queue_log_work(LOG_WORK_WAKE); }
void defer_console_flush() { queue_log_work(LOG_WORK_WAKE | LOG_WORK_FLUSH); }
void trigger_console_flush() { defer_console_flush(); }

void log_work_run()
{
	int pending = __atomic_exchange_n(&this_cpu_state().pending_log_work, 0, __ATOMIC_SEQ_CST);
	if ((pending & LOG_WORK_FLUSH) && console_trylock())
		console_unlock();
	if (pending & LOG_WORK_WAKE)
		wake_up_interruptible_all(&log_readers_wait);
}

// --- Printing -------------------------------------------------------------

int vprintk_emit(int facility, int level, const log_device_tags* tags, const char* format, va_list args)
{
	if (READ_ONCE(log_suppressed))
		return 0;
	if (panic_on_other_cpu() && !READ_ONCE(panic_triggering_all_cpu_backtrace))
		return 0;

	console_flush_plan plan = get_console_flush_plan();
	if (level == level_deferred) {
		level = level_default;
		if (plan.flush_legacy_direct) {
			plan.flush_legacy_direct = false;
			plan.flush_legacy_deferred = true;
		}
	}

	// A set print delay slows every message so a reader can follow it.
	for (int ms = READ_ONCE(printk_delay_msec); ms > 0; ms--)
		mdelay(1);

	int len = log_store_record(facility, level, tags, format, args);

	if (plan.flush_nbcon_atomic)
		nbcon_flush_all_atomic();
	if (plan.flush_legacy_direct) {
		preempt_disable();
		if (console_trylock_spinning())
			console_unlock();
		preempt_enable();
	}
	if (plan.flush_legacy_deferred)
		defer_console_flush();
	else
		wake_log_readers();
	return len;
}

int vprintk_default(const char* format, va_list args) { return vprintk_emit(0, level_default, nullptr, format, args); }

int vprintk_sched_deferred(const char* format, va_list args)
{
	return vprintk_emit(0, level_deferred, nullptr, format, args);
}

int vprintk(const char* format, va_list args)
{
	if (legacy_print_must_defer())
		return vprintk_sched_deferred(format, args);
	return vprintk_default(format, args);
}

int _printk(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int len = vprintk(format, args);
	va_end(args);
	return len;
}

int printk_sched_deferred(const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int len = vprintk_sched_deferred(format, args);
	va_end(args);
	return len;
}

static int emit_text(int facility, int level, const char* format, ...) __printf(3, 4);
static int emit_text(int facility, int level, const char* format, ...)
{
	va_list args;
	va_start(args, format);
	int len = vprintk_emit(facility, level, nullptr, format, args);
	va_end(args);
	return len;
}

int printk_emit_text(int facility, int level, const char* text) { return emit_text(facility, level, "%s", text); }

void console_verbose()
{
	if (console_level && !console_no_auto_verbose)
		console_level = 15;
}

int __printk_ratelimit(const char* caller) { return ___ratelimit(&log_ratelimit, caller); }

bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs)
{
	unsigned long now = READ_ONCE(jiffies);
	unsigned long interval = (interval_msecs * HZ + 999) / 1000;
	if (*caller_jiffies == 0 || static_cast<long>(now - (*caller_jiffies + interval)) > 0) {
		*caller_jiffies = now;
		return true;
	}
	return false;
}

// --- The CPU-serialisation lock ---------------------------------------------

int __printk_cpu_sync_try_get()
{
	int cpu = static_cast<int>(raw_smp_processor_id());
	int old = -1;
	if (__atomic_compare_exchange_n(&cpu_sync_owner, &old, cpu, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return 1;
	if (old == cpu) {
		cpu_sync_nested++;
		return 1;
	}
	return 0;
}

void __printk_cpu_sync_wait()
{
	while (__atomic_load_n(&cpu_sync_owner, __ATOMIC_RELAXED) != -1)
		cpu_relax();
}

void __printk_cpu_sync_put()
{
	if (cpu_sync_nested) {
		cpu_sync_nested--;
		return;
	}
	__atomic_store_n(&cpu_sync_owner, -1, __ATOMIC_RELEASE);
}

// --- Early console ------------------------------------------------------------

console* early_boot_console;

void early_console_print(const char* format, ...)
{
	console* con = early_boot_console;
	if (!con)
		return;
	char buf[512];
	va_list args;
	va_start(args, format);
	int len = vscnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	con->write(con, buf, static_cast<u32>(len));
}

} // namespace tarvo
