// Console registration, the console lock with its spinning hand-over, and
// the legacy printing loop.
//
// Lock order: console list lock, then the console lock. The console lock
// serialises legacy printing and the shared print buffers; it may pass
// from a printing CPU to a waiting one without being released.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/jiffies.h>
#include <tarvo/panic.h>
#include <tarvo/semaphore.h>
#include <tarvo/smp.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

#include <asm/processor.h>

#include "console_preferred.h"
#include "internal.h"

namespace tarvo {

bool have_legacy_console;
bool have_boot_console;
bool have_nbcon_console;
bool printer_threads_running;
bool legacy_allow_panic_sync;
bool console_suspend_enabled = true;
bool keep_bootcon;

int console_may_sleep;

namespace {

// The console lock: a counting semaphore of one unit.
DEFINE_SEMAPHORE(console_semaphore, 1);
int console_lock_held;

// Spinning hand-over state (console_owner_spin).
DEFINE_SPINLOCK(console_owner_spin);
int console_owner_cpu = -1; // the CPU inside a legacy console's write
bool console_waiting;

// Shared by all legacy consoles; the console lock guards it.
console_print_buffers legacy_print_buffers;

// The semaphore's own messages (none today) must not recurse into the
// consoles: its try and release run deferred, with interrupts off.
bool sem_trydown()
{
	DeferredSection section;
	unsigned long flags;
	local_irq_save(flags);
	bool taken = down_trylock(&console_semaphore) == 0;
	local_irq_restore(flags);
	return taken;
}

void sem_up()
{
	DeferredSection section;
	unsigned long flags;
	local_irq_save(flags);
	up(&console_semaphore);
	local_irq_restore(flags);
}

void console_lock_release()
{
	console_lock_held = 0;
	sem_up();
}

// --- Spinning hand-over ------------------------------------------------------

} // namespace

void console_owner_publish()
{
	if (panic_in_progress())
		return;
	SpinGuard guard(console_owner_spin);
	console_owner_cpu = static_cast<int>(raw_smp_processor_id());
}

// Clears ownership; true when a waiter took the console lock over.
bool console_owner_release()
{
	if (panic_in_progress())
		return false;
	spin_lock(&console_owner_spin);
	bool waiter = READ_ONCE(console_waiting);
	console_owner_cpu = -1;
	spin_unlock(&console_owner_spin);
	if (!waiter)
		return false;
	WRITE_ONCE(console_waiting, false);
	return true;
}

bool console_trylock_spinning()
{
	if (console_trylock())
		return true;
	if (panic_in_progress())
		return false;

	DeferredSection section;
	spin_lock(&console_owner_spin);
	int owner = console_owner_cpu;
	bool waiter = READ_ONCE(console_waiting);
	if (owner < 0 || owner == static_cast<int>(raw_smp_processor_id()) || waiter) {
		spin_unlock(&console_owner_spin);
		return false;
	}
	WRITE_ONCE(console_waiting, true);
	spin_unlock(&console_owner_spin);
	while (READ_ONCE(console_waiting))
		cpu_relax();
	// The owner handed the lock over without releasing it.
	console_lock_held = 1;
	console_may_sleep = 0;
	return true;
}

// --- The console lock ---------------------------------------------------------

void console_lock()
{
	// During another CPU's panic the lock stays with that CPU.
	while (panic_on_other_cpu()) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(static_cast<long>(HZ)); // one second
	}
	down(&console_semaphore);
	console_lock_held = 1;
	console_may_sleep = 1;
}

int console_trylock()
{
	if (panic_on_other_cpu())
		return 0;
	if (!sem_trydown())
		return 0;
	console_lock_held = 1;
	console_may_sleep = 0;
	return 1;
}

bool is_console_locked() { return console_lock_held; }

bool console_is_usable(const console* con, short flags, bool use_atomic)
{
	if (!(flags & CON_ENABLED) || (flags & CON_SUSPENDED))
		return false;
	if (flags & CON_NBCON) {
		if (use_atomic && !con->atomic_write)
			return false;
		if (!use_atomic && !con->thread_write)
			return false;
	} else if (!con->write) {
		return false;
	}
	// Every CPU that prints is online until CPU hot-plug exists.
	return true;
}

// Prints one record on a legacy console; false when nothing was printed
// or the console lock was handed over.
static bool console_emit_next_record(console* con, bool* handed_over)
{
	console_message message{ &legacy_print_buffers, 0, con->next_seq, 0 };
	*handed_over = false;
	if (!log_get_next_message(&message, con->flags & CON_EXTENDED, true))
		return false;
	con->dropped += message.dropped;
	if (message.outbuf_len == 0) {
		con->next_seq = message.seq + 1; // suppressed: progress without output
		return true;
	}
	if (con->dropped && !(con->flags & CON_EXTENDED)) {
		console_prepend_note(&legacy_print_buffers, &message.outbuf_len, "** %lu printk messages dropped **\n",
				     con->dropped);
		con->dropped = 0;
	}
	DeferredSection section;
	console_owner_publish();
	con->write(con, legacy_print_buffers.outbuf, message.outbuf_len);
	con->next_seq = message.seq + 1;
	*handed_over = console_owner_release();
	return true;
}

bool console_flush_pass(bool may_schedule, u64* next_seq, bool* handed_over)
{
	console_flush_plan plan = get_console_flush_plan();
	bool any_usable = false;
	bool progress;
	*handed_over = false;
	do {
		progress = false;
		int cookie = console_srcu_read_lock();
		for_each_console(con) {
			short flags = READ_ONCE(con->flags);
			bool nbcon = flags & CON_NBCON;
			if (nbcon && (plan.flush_nbcon_atomic || plan.flush_nbcon_thread))
				continue;
			if (!console_is_usable(con, flags, !log_may_schedule()))
				continue;
			any_usable = true;
			bool printed;
			u64 printed_seq;
			if (nbcon) {
				printed = nbcon_legacy_print_one(con, handed_over, !log_may_schedule());
				printed_seq = nbcon_get_position(con);
			} else {
				printed = console_emit_next_record(con, handed_over);
				printed_seq = con->next_seq;
			}
			if (*handed_over) {
				console_srcu_read_unlock(cookie);
				return false;
			}
			if (printed_seq > *next_seq)
				*next_seq = printed_seq;
			if (!printed)
				continue;
			progress = true;
			if (panic_on_other_cpu()) {
				console_srcu_read_unlock(cookie);
				return false;
			}
		}
		console_srcu_read_unlock(cookie);
		(void)may_schedule; // rescheduling arrives with the scheduler
	} while (progress);
	return any_usable;
}

void console_unlock()
{
	if (!get_console_flush_plan().flush_legacy_direct) {
		console_lock_release();
		return;
	}
	for (;;) {
		bool may_schedule = console_may_sleep;
		console_may_sleep = 0;
		u64 next_seq = 0;
		bool handed_over;
		bool usable = console_flush_pass(may_schedule, &next_seq, &handed_over);
		if (handed_over)
			return;
		console_lock_release();
		if (!usable)
			return;
		// A record stored after the pass but before the release would be
		// left for nobody: look once more.
		log_record_info info;
		if (!log_ring_read_valid_info(log_current_ring, next_seq, &info, nullptr) || !console_trylock())
			return;
	}
}

// --- Registration -----------------------------------------------------------

int console_call_setup(console* con, char* options)
{
	if (!con->setup)
		return 0;
	console_lock();
	int err = con->setup(con, options);
	console_lock_release();
	return err;
}

static bool console_is_registered_locked(const console* con)
{
	for_each_console(c) {
		if (c == con)
			return true;
	}
	return false;
}

static void console_kinds_recompute()
{
	bool legacy = false, boot = false, nbcon = false;
	for_each_console(c) {
		if (c->flags & CON_BOOT)
			boot = true;
		if (c->flags & CON_NBCON)
			nbcon = true;
		else
			legacy = true;
	}
	WRITE_ONCE(have_legacy_console, legacy);
	WRITE_ONCE(have_boot_console, boot);
	WRITE_ONCE(have_nbcon_console, nbcon);
}

static const char* legacy_text(const console* con) { return (con->flags & CON_NBCON) ? "" : "legacy "; }
static const char* boot_text(const console* con) { return (con->flags & CON_BOOT) ? "boot" : ""; }

static void console_link(console* con)
{
	if (!console_list) {
		con->flags |= CON_CONSDEV;
		con->next = nullptr;
		con->pprev = &console_list;
		__atomic_store_n(&console_list, con, __ATOMIC_RELEASE);
		return;
	}
	if (con->flags & CON_CONSDEV) {
		console_list->flags &= ~CON_CONSDEV;
		con->next = console_list;
		con->pprev = &console_list;
		console_list->pprev = &con->next;
		__atomic_store_n(&console_list, con, __ATOMIC_RELEASE);
		return;
	}
	console* first = console_list;
	con->next = first->next;
	con->pprev = &first->next;
	if (first->next)
		first->next->pprev = &con->next;
	__atomic_store_n(&first->next, con, __ATOMIC_RELEASE);
}

static void console_unlink(console* con)
{
	*con->pprev = con->next;
	if (con->next)
		con->next->pprev = con->pprev;
	con->next = nullptr;
	con->pprev = nullptr;
}

// Where a new console starts printing.
static u64 console_start_seq(const console* con, bool boot_registered)
{
	if (con->flags & (CON_PRINTBUFFER | CON_BOOT))
		return syslog_next_seq;
	u64 seq = log_ring_next_seq(log_current_ring);
	if (!boot_registered || keep_bootcon)
		return seq;
	// Start where the boot consoles stopped: no line twice, none lost.
	console_lock();
	u64 printed = 0;
	bool handed_over;
	bool flushed = console_flush_pass(true, &printed, &handed_over);
	if (!handed_over)
		console_lock_release();
	if (flushed)
		return printed > seq ? printed : seq;
	u64 lowest = seq;
	bool found = false;
	for_each_console(c) {
		if ((c->flags & CON_BOOT) && (c->flags & CON_ENABLED) && (!found || c->next_seq < lowest)) {
			lowest = c->next_seq;
			found = true;
		}
	}
	return lowest;
}

static int unregister_console_held(console* con);

void register_console(console* con)
{
	console_list_lock();
	if (console_is_registered_locked(con)) {
		console_list_unlock();
		(void)WARN(true, "console '%s%d' already registered\n", con->name, con->index);
		return;
	}
	bool boot_registered = false, real_registered = false;
	for_each_console(c) {
		if (c->flags & CON_BOOT)
			boot_registered = true;
		else
			real_registered = true;
	}
	if ((con->flags & CON_BOOT) && real_registered) {
		console_list_unlock();
		pr_info("printk: Too late to register bootconsole %s%d\n", con->name, con->index);
		return;
	}
	if ((con->flags & CON_NBCON) && !nbcon_setup_console(con)) {
		console_list_unlock();
		return;
	}

	if (preferred_console_index < 0 &&
	    (!console_list || !console_list->device || (console_list->flags & CON_BOOT))) {
		if (con->index < 0)
			con->index = 0;
		if (!con->setup || !console_call_setup(con, nullptr)) {
			con->flags |= CON_ENABLED;
			if (con->device)
				con->flags |= CON_CONSDEV;
		}
	}
	int err = enable_if_preferred(con, true);
	if (err == -ENOENT)
		err = enable_if_preferred(con, false);
	if (err || (con->flags & CON_BRAILLE)) {
		if (con->flags & CON_NBCON)
			nbcon_teardown_console(con);
		console_list_unlock();
		return;
	}

	if (boot_registered && (con->flags & CON_CONSDEV) && !(con->flags & CON_BOOT))
		con->flags &= ~CON_PRINTBUFFER;

	u64 seq = console_start_seq(con, boot_registered);
	con->dropped = 0;
	if (con->flags & CON_NBCON)
		nbcon_set_position(con, seq);
	else
		con->next_seq = seq;

	console_link(con);
	console_kinds_recompute();
	pr_info("printk: %s%sconsole [%s%d] enabled\n", legacy_text(con), boot_text(con), con->name, con->index);

	if (boot_registered && (con->flags & CON_CONSDEV) && !(con->flags & CON_BOOT) && !keep_bootcon) {
		for (console* c = console_list; c;) {
			console* next = c->next;
			if (c->flags & CON_BOOT)
				(void)unregister_console_held(c);
			c = next;
		}
	}
	console_list_unlock();
}

static int unregister_console_held(console* con)
{
	pr_info("printk: %s%sconsole [%s%d] disabled\n", legacy_text(con), boot_text(con), con->name, con->index);
	bool registered = console_is_registered_locked(con);
	if (registered)
		flush_consoles_wait(con, 1000, true);
	con->flags &= ~CON_ENABLED;
	if (!registered)
		return -ENODEV;

	bool was_first = con == console_list;
	console_unlink(con);
	if (was_first && console_list && (con->flags & CON_CONSDEV))
		console_list->flags |= CON_CONSDEV;
	console_list_wait_readers();
	if (con->flags & CON_NBCON)
		nbcon_teardown_console(con);
	int result = 0;
	if (con->exit)
		result = con->exit(con);
	console_kinds_recompute();
	return result;
}

int unregister_console(console* con)
{
	console_list_lock();
	int result = unregister_console_held(con);
	console_list_unlock();
	return result;
}

// --- Waiting and special flushes ---------------------------------------------

bool flush_consoles_wait(console* con, int timeout_ms, bool reset_on_progress)
{
	// Waiting needs sleep and a clock, which arrive with the scheduler.
	(void)con;
	(void)timeout_ms;
	(void)reset_on_progress;
	if (!log_may_schedule())
		return false;
	console_flush_plan plan = get_console_flush_plan();
	if (plan.flush_nbcon_atomic)
		nbcon_flush_all_atomic();
	if (plan.flush_legacy_direct) {
		console_lock();
		console_unlock();
	}
	return true;
}

bool log_flush_until_printed(int timeout_ms, bool reset_on_progress)
{
	return flush_consoles_wait(nullptr, timeout_ms, reset_on_progress);
}

void console_stop(console* con)
{
	flush_consoles_wait(con, 1000, true);
	console_list_lock();
	con->flags &= ~CON_ENABLED;
	console_list_unlock();
	console_list_wait_readers();
}

void console_start(console* con)
{
	console_list_lock();
	con->flags |= CON_ENABLED;
	console_list_unlock();
	console_list_wait_readers();
	if (get_console_flush_plan().flush_legacy_deferred)
		defer_console_flush();
	flush_consoles_wait(con, 1000, true);
}

void allow_legacy_panic_print()
{
	WRITE_ONCE(legacy_allow_panic_sync, true);
	if (get_console_flush_plan().flush_legacy_direct && console_trylock())
		console_unlock();
}

// Every console prints the whole log again from its oldest record.
static void rewind_all_consoles()
{
	u64 first = log_ring_first_valid_seq(log_current_ring);
	for_each_console(c) {
		if (c->flags & CON_NBCON)
			nbcon_set_position(c, first);
		else
			c->next_seq = first;
	}
}

void console_flush_in_panic(int mode)
{
	console_may_sleep = 0;
	if (mode == 1)
		rewind_all_consoles();
	console_flush_plan plan = get_console_flush_plan();
	if (plan.flush_nbcon_atomic)
		nbcon_flush_all_atomic();
	if (READ_ONCE(legacy_allow_panic_sync)) {
		u64 next_seq = 0;
		bool handed_over;
		console_flush_pass(false, &next_seq, &handed_over);
	}
}

void unblank_consoles()
{
	bool any = false;
	for_each_console(c) {
		if ((c->flags & CON_ENABLED) && !(c->flags & CON_SUSPENDED) && c->unblank)
			any = true;
	}
	if (!any)
		return;
	if (atomic_read(&oops_in_progress)) {
		if (log_in_nmi() || !sem_trydown())
			return;
	} else {
		while (!sem_trydown())
			cpu_relax();
	}
	console_lock_held = 1;
	console_may_sleep = 0;
	for_each_console(c) {
		if ((c->flags & CON_ENABLED) && !(c->flags & CON_SUSPENDED) && c->unblank)
			c->unblank();
	}
	console_unlock();
}

void replay_all_consoles()
{
	if (!console_trylock())
		return;
	rewind_all_consoles();
	console_flush_plan plan = get_console_flush_plan();
	if (plan.flush_nbcon_atomic)
		nbcon_flush_all_atomic();
	if (plan.flush_legacy_deferred)
		defer_console_flush();
	console_unlock();
}

tty_driver* console_tty_driver(int* index)
{
	tty_driver* driver = nullptr;
	int cookie = console_srcu_read_lock();
	for_each_console(c) {
		if (!c->device || !(c->flags & CON_ENABLED))
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_srcu_read_unlock(cookie);
	return driver;
}

} // namespace tarvo
