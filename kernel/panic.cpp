// Panic, the taint mask, warning reports and the oops bracket.
#include <tarvo/delay.h>
#include <tarvo/irqflags.h>
#include <tarvo/kmsg_dump.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/reboot.h>
#include <tarvo/smp.h>
#include <tarvo/spinlock.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include <asm/dumpstack.h>
#include <asm/processor.h>

#include "printk/internal.h"

namespace tarvo {

int panic_timeout = 1;
int panic_on_warn;
int panic_on_oops;
unsigned long panic_print;
int warn_limit;
atomic_t warn_count;
atomic_t oops_in_progress;
int panic_owner_cpu = -1;
int pause_on_oops;
// Read by the step that stops the other CPUs: with a crash kernel the panic
// notifiers run before it starts. Neither exists here yet.
bool crash_kexec_post_notifiers;
int panic_restart_mode = -1;

static long no_blink(int) { return 0; }
long (*panic_blink)(int state);

// --- Panic ownership ----------------------------------------------------------

bool panic_try_start()
{
	int old = -1;
	int cpu = static_cast<int>(raw_smp_processor_id());
	return __atomic_compare_exchange_n(&panic_owner_cpu, &old, cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

void panic_reset() { __atomic_store_n(&panic_owner_cpu, -1, __ATOMIC_SEQ_CST); }
bool panic_in_progress() { return __atomic_load_n(&panic_owner_cpu, __ATOMIC_RELAXED) != -1; }

bool panic_on_this_cpu()
{
	return __atomic_load_n(&panic_owner_cpu, __ATOMIC_RELAXED) == static_cast<int>(raw_smp_processor_id());
}

bool panic_on_other_cpu() { return panic_in_progress() && !panic_on_this_cpu(); }

// --- Taint --------------------------------------------------------------------

namespace {

struct taint_flag {
	char letter;
	const char* description;
	bool module;
};

constexpr taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{ ' ', "", false },
	{ 'F', "FORCED_MODULE", true },
	{ 'S', "CPU_OUT_OF_SPEC", false },
	{ 'R', "FORCED_RMMOD", false },
	{ 'M', "MACHINE_CHECK", false },
	{ 'B', "BAD_PAGE", false },
	{ 'U', "USER", false },
	{ 'D', "DIE", false },
	{ 'A', "OVERRIDDEN_ACPI_TABLE", false },
	{ 'W', "WARN", false },
	{ 'C', "CRAP", true },
	{ 'I', "FIRMWARE_WORKAROUND", false },
	{ 'O', "OOT_MODULE", true },
	{ 'E', "UNSIGNED_MODULE", true },
	{ 'L', "SOFTLOCKUP", false },
	{ 'K', "LIVEPATCH", true },
	{ 'X', "AUX", true },
	{ 'T', "RANDSTRUCT", true },
	{ 'N', "TEST", true },
};

constexpr unsigned long TAINT_DEFINED_MASK = ((1UL << TAINT_FLAGS_COUNT) - 1) & ~1UL;

unsigned long taint_bits;
unsigned long panic_on_taint_mask;
char taint_buf[304];

constexpr unsigned int PANIC_TEXT_SIZE = 1024;
char panic_text[PANIC_TEXT_SIZE];

} // namespace

bool test_taint(unsigned int flag) { return __atomic_load_n(&taint_bits, __ATOMIC_RELAXED) & (1UL << flag); }
unsigned long taint_mask_get() { return __atomic_load_n(&taint_bits, __ATOMIC_RELAXED); }

void add_taint(unsigned int flag, bool lockdep_ok)
{
	(void)lockdep_ok; // lock debugging is not built
	unsigned long mask = __atomic_or_fetch(&taint_bits, 1UL << flag, __ATOMIC_SEQ_CST);
	if (panic_on_taint_mask && (mask & panic_on_taint_mask)) {
		panic_on_taint_mask = 0;
		panic("panic_on_taint set ...");
	}
}

void set_panic_on_taint(unsigned long mask) { panic_on_taint_mask = mask & TAINT_DEFINED_MASK; }

static const char* taint_text_form(bool verbose)
{
	unsigned long mask = taint_mask_get();
	if (!mask)
		return "Not tainted";
	size_t len = static_cast<size_t>(scnprintf(taint_buf, sizeof(taint_buf), "Tainted: "));
	const char* separator = "";
	for (unsigned int bit = 1; bit < TAINT_FLAGS_COUNT; bit++) {
		bool set = mask & (1UL << bit);
		if (!verbose) {
			len += static_cast<size_t>(
				scnprintf(taint_buf + len, sizeof(taint_buf) - len, "%c", set ? taint_flags[bit].letter : ' '));
		} else if (set) {
			len += static_cast<size_t>(scnprintf(taint_buf + len, sizeof(taint_buf) - len, "%s[%c]=%s",
							     separator, taint_flags[bit].letter,
							     taint_flags[bit].description));
			separator = ", ";
		}
	}
	return taint_buf;
}

const char* taint_text() { return taint_text_form(false); }
const char* taint_text_verbose() { return taint_text_form(true); }

// --- Warnings -------------------------------------------------------------------

void warn_escalate_check(const char* origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);
	int count = atomic_inc_return(&warn_count);
	if (warn_limit && count >= warn_limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

void report_warning(const char* file, int line, void* caller, unsigned int taint, pt_regs* regs,
		    const char* format, va_list* args)
{
	nbcon_emergency_enter();
	int cpu = static_cast<int>(raw_smp_processor_id());
	int pid = static_cast<int>(log_current_pid());
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", cpu, pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", cpu, pid, caller);
	if (format)
		vprintk(format, *args);
	// Loadable modules are not built yet: the list is empty.
	pr_warn("Modules linked in:\n");
	if (regs)
		show_regs(regs);
	warn_escalate_check("kernel");
	if (!regs)
		dump_stack();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	add_taint(taint, true);
	nbcon_emergency_exit();
}

// --- The oops bracket ---------------------------------------------------------

static void panic_delay_ms(unsigned long ms) { mdelay(ms); }

namespace {

// "pause_on_oops": the first CPU into an oops raises the flag; the next
// arrival (the same CPU leaving its oops, or another CPU's oops) counts
// the pause down while later ones wait for it to end.
DEFINE_SPINLOCK(oops_pause_lock);
int oops_pause_flag;      // oops_pause_lock
int oops_pause_countdown; // oops_pause_lock: seconds left

void oops_pause()
{
	if (!READ_ONCE(pause_on_oops))
		return;
	SpinIrqSaveGuard guard(oops_pause_lock);
	if (!oops_pause_flag) {
		oops_pause_flag = 1;
	} else if (!oops_pause_countdown) {
		oops_pause_countdown = pause_on_oops;
		do {
			spin_unlock(&oops_pause_lock);
			panic_delay_ms(1000);
			spin_lock(&oops_pause_lock);
		} while (--oops_pause_countdown > 0);
		oops_pause_countdown = 0;
		oops_pause_flag = 0;
	} else {
		while (oops_pause_countdown) {
			spin_unlock(&oops_pause_lock);
			panic_delay_ms(1);
			spin_lock(&oops_pause_lock);
		}
	}
}

} // namespace

void oops_begin_common()
{
	nbcon_emergency_enter();
	oops_pause();
}

void oops_end_common()
{
	oops_pause();
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
	nbcon_emergency_exit();
	kmsg_dump_with_desc(KMSG_DUMP_OOPS, nullptr);
}

bool oops_print_allowed() { return !READ_ONCE(oops_pause_flag); }

// --- Panic ----------------------------------------------------------------------

// Another CPU owns the panic: this one stops for good.
[[noreturn]] static void panic_stop_this_cpu()
{
	for (;;)
		cpu_relax();
}

// Waits ms milliseconds in 100 ms steps, toggling the blink state every
// 200 ms; the blink function's own time counts toward the wait.
static void panic_wait(long ms, bool forever)
{
	int state = 0;
	long since_blink = 0;
	for (long waited = 0; forever || waited < ms;) {
		if (since_blink >= 200) {
			state ^= 1;
			long spent = panic_blink(state);
			waited += spent;
			since_blink = 0;
		}
		panic_delay_ms(100);
		waited += 100;
		since_blink += 100;
	}
}

void panic(const char* format, ...)
{
	if (panic_on_warn)
		panic_on_warn = 0;
	local_irq_disable();
	if (!panic_try_start() && !panic_on_this_cpu())
		panic_stop_this_cpu();
	console_verbose();
	atomic_inc(&oops_in_progress);

	va_list args;
	va_start(args, format);
	size_t len = static_cast<size_t>(vscnprintf(panic_text, sizeof(panic_text), format, args));
	va_end(args);
	if (len && panic_text[len - 1] == '\n')
		panic_text[len - 1] = '\0';
	pr_emerg("Kernel panic - not syncing: %s\n", panic_text);

	smp_stop_others(false);
	allow_legacy_panic_print();
	kmsg_dump_with_desc(KMSG_DUMP_PANIC, panic_text);
	unblank_consoles();
	console_flush_in_panic(0);
	if (panic_print & 0x20)
		console_flush_in_panic(1);
	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		console_flush_in_panic(0);
		panic_wait(panic_timeout * 1000L, false);
	}
	if (panic_timeout != 0) {
		if (panic_restart_mode != -1)
			reboot_mode = static_cast<reboot_mode_kind>(panic_restart_mode);
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_text);
	console_flush_in_panic(0);
	WRITE_ONCE(log_suppressed, 1);
	nbcon_flush_all_unsafe();
	local_irq_enable();
	panic_wait(0, true);
	__builtin_unreachable();
}

// The registers are for the crash-dump hand-over, which does not exist yet.
void nmi_panic(pt_regs* regs, const char* message)
{
	(void)regs;
	if (panic_try_start())
		panic("%s", message);
	if (panic_on_other_cpu())
		panic_stop_this_cpu();
	// This CPU is panicking already: the NMI interrupted its own panic.
}

} // namespace tarvo
