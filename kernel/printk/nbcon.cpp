// Non-blocking consoles: a per-console ownership word that any context on
// any CPU can try to take with a priority.
//
// States of the word: free (owner priority 0) -> owned -> released. A
// higher priority may post itself as waiter; the owner hands over at its
// next safe point (leaving an unsafe section, or asking whether it may
// proceed). At panic priority a context may take the console even from an
// owner inside an unsafe section; the console then stays marked unsafe
// (taken_over) until it is unregistered. Every change is a compare-exchange
// of the whole word from the value last read.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/panic.h>
#include <tarvo/percpu.h>
#include <tarvo/slab.h>
#include <tarvo/smp.h>

#include <asm/processor.h>

#include "internal.h"
#include "nbcon_state.h"

namespace tarvo {

namespace {

// Emergency nesting per CPU (before per-CPU data is ready, one global).
int emergency_nesting[NR_CPUS];
int early_emergency_nesting;

int* emergency_counter()
{
	return log_percpu_ready ? &emergency_nesting[raw_smp_processor_id()] : &early_emergency_nesting;
}

// Reserved for the CPU that handles a panic.
console_print_buffers panic_print_buffers;
console_print_buffers boot_nbcon_buffers;

u32 this_cpu() { return raw_smp_processor_id(); }

nbcon_state state_read(const console* con)
{
	return nbcon_state{ __atomic_load_n(&con->owner_state, __ATOMIC_ACQUIRE) };
}

// On failure *cur receives the value found.
bool state_exchange(console* con, nbcon_state* cur, nbcon_state desired)
{
	return __atomic_compare_exchange_n(&con->owner_state, &cur->word, desired.word, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_ACQUIRE);
}

// Roughly a microsecond of waiting; precise delays arrive with the clocks.
void delay_us()
{
	for (int i = 0; i < 64; i++)
		cpu_relax();
}

int acquire_direct(nbcon_context* ctxt, nbcon_state* cur, bool reacquire)
{
	console* con = ctxt->ctx_console;
	nbcon_state next;
	do {
		if (panic_on_other_cpu() && (!reacquire || cur->taken_over()))
			return -EPERM;
		if (ctxt->ctx_prio <= cur->owner_prio() || ctxt->ctx_prio <= cur->waiter_prio())
			return -EPERM;
		if (cur->in_unsafe())
			return -EBUSY;
		WARN_ON_ONCE(cur->taken_over());
		next = *cur;
		next.set_owner_prio(ctxt->ctx_prio);
		next.set_waiter_prio(0);
		next.set_in_unsafe(cur->taken_over());
		next.set_owner_cpu(this_cpu());
	} while (!state_exchange(con, cur, next));
	return 0;
}

// Takes the console after the owner handed it over; -EBUSY while it still
// owns it, -EPERM when the request is gone for good.
int acquire_requested(nbcon_context* ctxt, nbcon_state* cur)
{
	if (panic_on_other_cpu())
		return -EPERM;
	if (cur->waiter_prio() != ctxt->ctx_prio)
		return -EPERM;
	if (cur->owner_prio() != 0)
		return -EBUSY;
	WARN_ON_ONCE(cur->in_unsafe());
	nbcon_state next = *cur;
	next.set_owner_cpu(this_cpu());
	next.set_owner_prio(ctxt->ctx_prio);
	next.set_in_unsafe(cur->in_unsafe() || cur->taken_over());
	next.set_waiter_prio(0);
	if (!state_exchange(ctxt->ctx_console, cur, next))
		return -EPERM; // a higher priority took over
	return 0;
}

int acquire_handover(nbcon_context* ctxt, nbcon_state* cur)
{
	console* con = ctxt->ctx_console;
	if (panic_on_other_cpu())
		return -EPERM;
	if (cur->owner_cpu() == this_cpu() || cur->taken_over() || !ctxt->handover_wait_us)
		return -EBUSY;

	nbcon_state next = *cur;
	next.set_waiter_prio(ctxt->ctx_prio);
	if (!state_exchange(con, cur, next))
		return -EAGAIN;
	*cur = next;

	int err = -ETIMEDOUT;
	for (u32 wait = 0; wait <= ctxt->handover_wait_us; wait++) {
		err = acquire_requested(ctxt, cur);
		if (!err)
			return 0;
		if (err == -EPERM)
			break;
		delay_us();
		*cur = state_read(con);
	}
	// Withdraw the request, or take the console if it became free.
	do {
		if (cur->waiter_prio() != ctxt->ctx_prio)
			return -EPERM;
		next = *cur;
		next.set_waiter_prio(0);
		if (state_exchange(con, cur, next))
			return err == -EPERM ? -EPERM : -EBUSY;
	} while (acquire_requested(ctxt, cur));
	return 0;
}

int acquire_hostile(nbcon_context* ctxt, nbcon_state* cur)
{
	if (!(ctxt->ctx_flags & NBCON_CTX_MAY_TAKE_OVER))
		return -EPERM;
	if (WARN_ON_ONCE(ctxt->ctx_prio != static_cast<u32>(print_prio::panic)))
		return -EPERM;
	nbcon_state next;
	do {
		next = *cur;
		next.set_owner_cpu(this_cpu());
		next.set_owner_prio(ctxt->ctx_prio);
		next.set_in_unsafe(cur->in_unsafe() || cur->taken_over());
		next.set_taken_over(cur->taken_over() || cur->in_unsafe());
	} while (!state_exchange(ctxt->ctx_console, cur, next));
	return 0;
}

bool context_try_acquire(nbcon_context* ctxt, bool reacquire)
{
	console* con = ctxt->ctx_console;
	nbcon_state cur = state_read(con);
	int err;
	for (;;) {
		err = acquire_direct(ctxt, &cur, reacquire);
		if (err != -EBUSY)
			break;
		err = acquire_handover(ctxt, &cur);
		if (err == -EAGAIN)
			continue;
		if (err == -EBUSY)
			err = acquire_hostile(ctxt, &cur);
		break;
	}
	if (err)
		return false;
	ctxt->ctx_buffers = panic_on_this_cpu() ? &panic_print_buffers : con->print_buffers;
	ctxt->ctx_seq = nbcon_get_position(con);
	return true;
}

bool owner_matches(const nbcon_state& cur, u32 prio) { return cur.owner_cpu() == this_cpu() && cur.owner_prio() == prio; }

void context_release(nbcon_context* ctxt)
{
	console* con = ctxt->ctx_console;
	nbcon_state cur = state_read(con);
	nbcon_state next;
	do {
		if (!owner_matches(cur, ctxt->ctx_prio))
			break;
		next = cur;
		next.set_owner_prio(0);
		next.set_in_unsafe(cur.taken_over());
	} while (!state_exchange(con, &cur, next));
	ctxt->ctx_buffers = nullptr;
}

// Whether the owner may go on; hands over to a waiter at a safe point.
bool context_can_proceed(nbcon_context* ctxt, const nbcon_state& cur)
{
	if (!owner_matches(cur, ctxt->ctx_prio))
		return false;
	if (cur.waiter_prio() == 0 || cur.in_unsafe())
		return true;
	WARN_ON_ONCE(cur.waiter_prio() <= cur.owner_prio());
	context_release(ctxt);
	return false;
}

bool context_update_unsafe(nbcon_context* ctxt, bool unsafe)
{
	console* con = ctxt->ctx_console;
	nbcon_state cur = state_read(con);
	nbcon_state next;
	do {
		if (!unsafe && cur.taken_over())
			return context_can_proceed(ctxt, cur);
		if (!context_can_proceed(ctxt, cur))
			return false;
		next = cur;
		next.set_in_unsafe(unsafe);
	} while (!state_exchange(con, &cur, next));
	return context_can_proceed(ctxt, next);
}

void write_context_clear(nbcon_write_context* wctxt)
{
	wctxt->outbuf = nullptr;
	wctxt->out_len = 0;
}

// Prints the record at ctx_seq; false when ownership was lost.
bool emit_next_record(nbcon_write_context* wctxt, bool use_atomic)
{
	nbcon_context* ctxt = &wctxt->ctxt;
	console* con = ctxt->ctx_console;
	if (use_atomic ? !con->atomic_write : !con->thread_write) {
		WARN_ON_ONCE(true);
		context_release(ctxt);
		return false;
	}
	if (!nbcon_enter_unsafe(wctxt))
		return false;

	console_message message{ ctxt->ctx_buffers, 0, ctxt->ctx_seq, 0 };
	bool found = log_get_next_message(&message, con->flags & CON_EXTENDED, true);
	if (found)
		ctxt->ctx_flags |= NBCON_CTX_MORE_PENDING;
	else
		ctxt->ctx_flags &= ~NBCON_CTX_MORE_PENDING;
	if (!found)
		return nbcon_exit_unsafe(wctxt);

	unsigned long dropped = con->dropped + message.dropped;
	if (dropped && !(con->flags & CON_EXTENDED))
		console_prepend_note(ctxt->ctx_buffers, &message.outbuf_len, "** %lu printk messages dropped **\n",
				     dropped);

	unsigned long started = __atomic_load_n(&con->last_started_seq, __ATOMIC_ACQUIRE);
	if (started == message.seq) {
		console_prepend_note(ctxt->ctx_buffers, &message.outbuf_len,
				     "** replaying previous printk message **\n");
	} else {
		if (!context_can_proceed(ctxt, state_read(con)))
			return false;
		__atomic_compare_exchange_n(&con->last_started_seq, &started, message.seq, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_RELAXED);
	}
	if (!nbcon_exit_unsafe(wctxt))
		return false;

	if (message.outbuf_len) {
		wctxt->outbuf = ctxt->ctx_buffers->outbuf;
		wctxt->out_len = message.outbuf_len;
		wctxt->was_taken_over = state_read(con).taken_over();
		if (use_atomic)
			con->atomic_write(con, wctxt);
		else
			con->thread_write(con, wctxt);
		if (!wctxt->outbuf) {
			// The driver lost the console and took it back to clean up.
			context_release(ctxt);
			return false;
		}
		dropped = 0;
	}

	if (!nbcon_enter_unsafe(wctxt))
		return false;
	if (dropped != con->dropped)
		con->dropped = dropped;
	unsigned long expected = ctxt->ctx_seq;
	if (!__atomic_compare_exchange_n(&con->nbcon_next_seq, &expected, message.seq + 1, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_ACQUIRE))
		ctxt->ctx_seq = expected;
	else
		ctxt->ctx_seq = message.seq + 1;
	return nbcon_exit_unsafe(wctxt);
}

bool console_print_once(nbcon_write_context* wctxt, bool use_atomic)
{
	console* con = wctxt->ctxt.ctx_console;
	unsigned long flags = 0;
	if (!use_atomic && con->lock_device)
		con->lock_device(con, &flags);
	bool more = false;
	if (context_try_acquire(&wctxt->ctxt, false)) {
		if (emit_next_record(wctxt, use_atomic)) {
			more = wctxt->ctxt.ctx_flags & NBCON_CTX_MORE_PENDING;
			context_release(&wctxt->ctxt);
		}
	}
	if (!use_atomic && con->unlock_device)
		con->unlock_device(con, flags);
	return more;
}

// Prints atomically up to stop_seq: 0, -EPERM (not acquired), -EAGAIN
// (ownership lost) or -ENOENT (records reserved but not yet finalized).
int flush_one_atomic(console* con, u64 stop_seq, bool allow_unsafe_takeover)
{
	nbcon_write_context wctxt{};
	wctxt.ctxt.ctx_console = con;
	wctxt.ctxt.handover_wait_us = 2000;
	wctxt.ctxt.ctx_prio = static_cast<u32>(log_print_priority());
	if (allow_unsafe_takeover)
		wctxt.ctxt.ctx_flags |= NBCON_CTX_MAY_TAKE_OVER;

	unsigned long irq_flags;
	local_irq_save(irq_flags);
	int err = 0;
	if (!context_try_acquire(&wctxt.ctxt, false)) {
		err = -EPERM;
	} else {
		while (nbcon_get_position(con) < stop_seq) {
			if (!emit_next_record(&wctxt, true)) {
				err = -EAGAIN;
				break;
			}
			if (!(wctxt.ctxt.ctx_flags & NBCON_CTX_MORE_PENDING)) {
				if (nbcon_get_position(con) < stop_seq)
					err = -ENOENT;
				break;
			}
		}
		if (err != -EAGAIN)
			context_release(&wctxt.ctxt);
	}
	local_irq_restore(irq_flags);
	return err;
}

void flush_console_atomic(console* con, u64 stop_seq, bool allow_unsafe_takeover)
{
	for (;;) {
		if (flush_one_atomic(con, stop_seq, allow_unsafe_takeover))
			return;
		// Records stored meanwhile: go on while nobody else prints them.
		log_record_info info;
		if (READ_ONCE(printer_threads_running) ||
		    !log_ring_read_valid_info(log_current_ring, nbcon_get_position(con), &info, nullptr))
			return;
		stop_seq = log_ring_next_reserve_seq(log_current_ring);
	}
}

void flush_all_atomic(bool allow_unsafe_takeover)
{
	u64 stop_seq = log_ring_next_reserve_seq(log_current_ring);
	int cookie = console_srcu_read_lock();
	for_each_console(con) {
		short flags = READ_ONCE(con->flags);
		if (!(flags & CON_NBCON) || !console_is_usable(con, flags, true))
			continue;
		if (nbcon_get_position(con) >= stop_seq)
			continue;
		flush_console_atomic(con, stop_seq, allow_unsafe_takeover);
	}
	console_srcu_read_unlock(cookie);
}

} // namespace

print_prio log_print_priority()
{
	if (panic_on_this_cpu())
		return print_prio::panic;
	if (*emergency_counter())
		return print_prio::emergency;
	return print_prio::normal;
}

void nbcon_emergency_enter()
{
	preempt_disable();
	(*emergency_counter())++;
}

void nbcon_emergency_exit()
{
	int* nesting = emergency_counter();
	if (!WARN_ON_ONCE(*nesting == 0))
		(*nesting)--;
	preempt_enable();
}

// --- Driver side ------------------------------------------------------------

bool nbcon_enter_unsafe(nbcon_write_context* wctxt)
{
	bool safe = context_update_unsafe(&wctxt->ctxt, true);
	if (!safe)
		write_context_clear(wctxt);
	return safe;
}

bool nbcon_exit_unsafe(nbcon_write_context* wctxt)
{
	bool safe = context_update_unsafe(&wctxt->ctxt, false);
	if (!safe)
		write_context_clear(wctxt);
	return safe;
}

bool nbcon_can_proceed(nbcon_write_context* wctxt)
{
	return context_can_proceed(&wctxt->ctxt, state_read(wctxt->ctxt.ctx_console));
}

void nbcon_reacquire_nobuf(nbcon_write_context* wctxt)
{
	while (!context_try_acquire(&wctxt->ctxt, true))
		cpu_relax();
	write_context_clear(wctxt);
	wctxt->was_taken_over = state_read(wctxt->ctxt.ctx_console).taken_over();
}

bool nbcon_device_try_acquire(console* con)
{
	nbcon_context* ctxt = &con->device_ctxt;
	*ctxt = nbcon_context{};
	ctxt->ctx_console = con;
	ctxt->ctx_prio = static_cast<u32>(print_prio::normal);
	if (!context_try_acquire(ctxt, false))
		return false;
	if (!context_update_unsafe(ctxt, true))
		return false;
	return true;
}

void nbcon_device_release(console* con)
{
	nbcon_context* ctxt = &con->device_ctxt;
	if (!context_update_unsafe(ctxt, false))
		return;
	context_release(ctxt);

	int cookie = console_srcu_read_lock();
	log_record_info info;
	if (console_is_usable(con, READ_ONCE(con->flags), true) && !READ_ONCE(printer_threads_running) &&
	    log_ring_read_valid_info(log_current_ring, nbcon_get_position(con), &info, nullptr)) {
		console_flush_plan plan = get_console_flush_plan();
		if (plan.flush_nbcon_atomic) {
			flush_console_atomic(con, log_ring_next_reserve_seq(log_current_ring), false);
		} else if (plan.flush_legacy_direct) {
			if (console_trylock())
				console_unlock();
		} else {
			trigger_console_flush();
		}
	}
	console_srcu_read_unlock(cookie);
}

// --- Used by the rest of the log ----------------------------------------------

void nbcon_flush_all_atomic() { flush_all_atomic(false); }
void nbcon_flush_all_unsafe() { flush_all_atomic(true); }

void nbcon_set_position(console* con, u64 seq)
{
	u64 first = log_ring_first_valid_seq(log_current_ring);
	__atomic_store_n(&con->nbcon_next_seq, seq > first ? seq : first, __ATOMIC_RELEASE);
}

u64 nbcon_get_position(const console* con) { return __atomic_load_n(&con->nbcon_next_seq, __ATOMIC_ACQUIRE); }

bool nbcon_legacy_print_one(console* con, bool* handed_over, bool use_atomic)
{
	nbcon_write_context wctxt{};
	wctxt.ctxt.ctx_console = con;
	wctxt.ctxt.ctx_prio = static_cast<u32>(log_print_priority());
	*handed_over = false;
	if (!use_atomic)
		return console_print_once(&wctxt, false);
	DeferredSection section;
	console_owner_publish();
	bool more = console_print_once(&wctxt, true);
	*handed_over = console_owner_release();
	return more;
}

bool nbcon_setup_console(console* con)
{
	if (!con->thread_write) {
		WARN_ON_ONCE(true);
		return false;
	}
	__atomic_store_n(&con->last_started_seq, ~0UL, __ATOMIC_RELAXED);
	__atomic_store_n(&con->owner_state, 0U, __ATOMIC_RELAXED);
	__atomic_store_n(&con->nbcon_next_seq, ~0UL, __ATOMIC_RELAXED);
	if (con->flags & CON_BOOT) {
		con->print_buffers = &boot_nbcon_buffers;
		return true;
	}
	con->print_buffers = static_cast<console_print_buffers*>(kmalloc(sizeof(console_print_buffers), GFP_KERNEL));
	if (!con->print_buffers) {
		pr_err("%s%sconsole [%s%d] failed to allocate printing buffer\n", "", "", con->name, con->index);
		return false;
	}
	return true;
}

void nbcon_teardown_console(console* con)
{
	__atomic_store_n(&con->owner_state, 0U, __ATOMIC_RELAXED);
	if (!(con->flags & CON_BOOT))
		kfree(con->print_buffers);
	con->print_buffers = nullptr;
}

} // namespace tarvo
