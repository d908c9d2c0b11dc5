// The serial core: UART drivers become tty drivers whose lines are backed
// by uart_line_state records; ports are attached, configured, started and
// shut down here, speeds become divisors, and the chip drivers' interrupt
// paths hand received characters and modem changes over.
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/delay.h>
#include <tarvo/err.h>
#include <tarvo/interrupt.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/serial_core.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include <asm/uaccess.h>

#include "../tty_internal.h"
#include "serial_internal.h"

namespace tarvo {

namespace {

DEFINE_MUTEX(port_mutex); // adding and removing ports

} // namespace

// ---- Short-lived port use ----

uart_port* uart_port_ref(uart_line_state* state)
{
	int users = atomic_read(&state->users);
	do {
		if (!users)
			return nullptr;
	} while (!atomic_try_cmpxchg(&state->users, &users, users + 1));
	return READ_ONCE(state->port);
}

void uart_port_deref(uart_line_state* state)
{
	if (atomic_dec_and_test(&state->users))
		wake_up_all(&state->removal_wait);
}


void uart_set_mctrl_locked(uart_port* port, unsigned int set, unsigned int clear)
{
	unsigned int old = port->modem_out;
	port->modem_out = (old & ~clear) | set;
	if (old != port->modem_out)
		port->ops->write_modem_outputs(port, port->modem_out);
}

void uart_update_mctrl(uart_port* port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	uart_port_lock(port, &flags);
	uart_set_mctrl_locked(port, set, clear);
	uart_port_unlock(port, flags);
}

void uart_port_dtr_rts(uart_port* port, bool raise)
{
	if (raise)
		uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
	else
		uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
}

void line_set_power(uart_line_state* state, int pm_state)
{
	uart_port* port = state->port;
	if (state->power_state != pm_state) {
		if (port && port->ops->power)
			port->ops->power(port, static_cast<unsigned int>(pm_state),
					 static_cast<unsigned int>(state->power_state));
		state->power_state = pm_state;
	}
}

bool uart_console(uart_port* port) { return port->console && port->console->index == static_cast<int>(port->line); }

// Port lock held.
void __uart_start(uart_port* port)
{
	if (port->flags & UPF_DEAD)
		return;
	if (uart_tx_stopped(port))
		return;
	port->ops->kick_tx(port);
}

void uart_start(tty* tty)
{
	(void)with_locked_port(tty, false, [](uart_line_state*, uart_port* port) {
		__uart_start(port);
		return true;
	});
}

void uart_change_line_settings(tty* tty, uart_line_state* state, const termios* old)
{
	uart_port* port = state->port;
	if (!tty || !port || port->type == 0)
		return;
	termios* t = &tty->settings;
	port->ops->apply_termios(port, t, old);

	unsigned long flags;
	uart_port_lock(port, &flags);
	if (t->c_cflag & CRTSCTS)
		port->status |= UPSTAT_CTS_ENABLE;
	else
		port->status &= ~UPSTAT_CTS_ENABLE;
	if (t->c_cflag & CLOCAL)
		port->status &= ~UPSTAT_DCD_ENABLE;
	else
		port->status |= UPSTAT_DCD_ENABLE;

	bool old_stopped = port->cts_stopped;
	bool soft_cts = (port->status & UPSTAT_CTS_ENABLE) && !(port->status & UPSTAT_AUTOCTS);
	port->cts_stopped = soft_cts && !(port->ops->read_modem_inputs(port) & TIOCM_CTS);
	if (port->cts_stopped != old_stopped) {
		if (port->cts_stopped)
			port->ops->halt_tx(port);
		else
			__uart_start(port);
	}
	uart_port_unlock(port, flags);
}

// Tty port mutex held. 0, 1 for a port of unknown type, or an error.
int uart_port_startup(tty* tty, uart_line_state* state, bool init_hw)
{
	uart_port* port = state->port;
	if (port->type == 0)
		return 1;
	line_set_power(state, power_on);

	if (tty_port_alloc_xmit_buf(&state->tport))
		return -ENOMEM;
	int retval = port->ops->startup(port);
	if (retval == 0) {
		struct console* co = port->console;
		if (uart_console(port) && co->serial_cflag) {
			tty->settings.c_cflag = static_cast<tcflag_t>(co->serial_cflag);
			tty->settings.c_ispeed = static_cast<speed_t>(co->serial_ispeed);
			tty->settings.c_ospeed = static_cast<speed_t>(co->serial_ospeed);
			co->serial_cflag = 0;
			co->serial_ispeed = 0;
			co->serial_ospeed = 0;
		}
		uart_change_line_settings(tty, state, nullptr);
		if (init_hw && (tty->settings.c_cflag & CBAUD))
			uart_port_dtr_rts(port, true);
	}
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

int uart_startup(tty* tty, uart_line_state* state, bool init_hw)
{
	if (tty_port_initialized(&state->tport))
		return 0;
	int retval = uart_port_startup(tty, state, init_hw);
	if (retval)
		set_bit(tty_io_failed, &tty->flags);
	return retval;
}

void uart_port_shutdown(tty_port* port)
{
	uart_line_state* state = entry_of(port, uart_line_state, tport);
	uart_port* uport = state->port;
	wake_up_interruptible_all(&port->delta_msr_wait);
	if (uport) {
		uport->ops->shutdown(uport);
		if (uport->irq)
			synchronize_irq(uport->irq);
	}
}

// Tty port mutex held.
void uart_shutdown(tty* tty, uart_line_state* state)
{
	uart_port* uport = state->port;
	tty_port* port = &state->tport;
	if (tty)
		set_bit(tty_io_failed, &tty->flags);
	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);
		if (uport && uart_console(uport) && tty) {
			uport->console->serial_cflag = static_cast<int>(tty->settings.c_cflag);
			uport->console->serial_ispeed = static_cast<int>(tty->settings.c_ispeed);
			uport->console->serial_ospeed = static_cast<int>(tty->settings.c_ospeed);
		}
		if (uport && (!tty || (tty->settings.c_cflag & HUPCL)))
			uart_port_dtr_rts(uport, false);
		uart_port_shutdown(port);
	}
	// The transmit page goes with the line.
	u8* page = nullptr;
	if (uport) {
		unsigned long flags;
		uart_port_lock(uport, &flags);
		page = port->tx_page;
		port->tx_page = nullptr;
		memset(&port->tx_fifo, 0, sizeof(port->tx_fifo));
		uart_port_unlock(uport, flags);
	} else {
		page = port->tx_page;
		port->tx_page = nullptr;
		memset(&port->tx_fifo, 0, sizeof(port->tx_fifo));
	}
	kfree(page);
}

// ---- Speeds ----

unsigned int uart_get_baud_rate(uart_port* port, termios* t, const termios* old, unsigned int min, unsigned int max)
{
	unsigned int altbaud;
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}
	bool hung_up = false;
	for (int tries = 0; tries < 2; tries++) {
		unsigned int baud = tty_termios_baud_rate(t);
		if (tries == 0 && baud == 38400)
			baud = altbaud;
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;
		t->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(t, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(t, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(t, max - 1, max - 1);
		}
	}
	return 0;
}

void uart_update_timeout(uart_port* port, tcflag_t cflag, unsigned int baud)
{
	u64 frame_time = static_cast<u64>(tty_get_frame_size(cflag)) * 1000000000ull;
	port->char_time_ns = static_cast<u32>((frame_time + baud - 1) / baud);
}

bool uart_match_port(const uart_port* a, const uart_port* b)
{
	if (a->io_type != b->io_type)
		return false;
	switch (a->io_type) {
	case io_port:
		return a->io_port_base == b->io_port_base;
	case io_hub6:
		return a->io_port_base == b->io_port_base && a->hub6_port == b->hub6_port;
	case io_mem8:
	case io_mem16:
	case io_mem32:
	case io_mem32be:
		return a->phys_base == b->phys_base;
	default:
		return false;
	}
}

// ---- Interrupt-side helpers ----

void uart_write_wakeup(uart_port* port)
{
	BUG_ON(!port->line_state);
	tty_port_tty_wakeup(&port->line_state->tport);
}

void uart_xchar_out(uart_port* port, int offset)
{
	port->reg_write(port, offset, port->priority_char);
	port->counters.tx_chars++;
	port->priority_char = 0;
}

void uart_insert_char(uart_port* port, unsigned int status, unsigned int overrun, u8 ch, u8 flag)
{
	tty_port* tport = &port->line_state->tport;
	if ((status & port->drop_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, ch, flag) == 0)
			port->counters.buffer_overruns++;
	if (status & ~port->drop_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			port->counters.buffer_overruns++;
}

void uart_handle_cts_change(uart_port* port, bool active)
{
	port->counters.cts_changes++;
	bool soft_cts = (port->status & UPSTAT_CTS_ENABLE) && !(port->status & UPSTAT_AUTOCTS);
	if (!soft_cts)
		return;
	if (port->cts_stopped) {
		if (active) {
			port->cts_stopped = false;
			port->ops->kick_tx(port);
			uart_write_wakeup(port);
		}
	} else if (!active) {
		port->cts_stopped = true;
		port->ops->halt_tx(port);
	}
}

void uart_handle_dcd_change(uart_port* port, bool active)
{
	tty_port* tport = &port->line_state->tport;
	tty* tty = tport->tty;
	if (tty) {
		tty_ldisc* ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->carrier_changed)
				ld->ops->carrier_changed(tty, active);
			tty_ldisc_deref(ld);
		}
	}
	port->counters.dcd_changes++;
	if (port->status & UPSTAT_DCD_ENABLE) {
		if (active)
			wake_up_interruptible(&tport->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

// ---- Tty operations ----

namespace {

int uart_install(tty_driver* driver, tty* tty)
{
	auto* drv = static_cast<uart_driver*>(driver->private_data);
	tty->driver_private = &drv->lines[tty->index];
	tty->port = &drv->lines[tty->index].tport;
	return tty_standard_install(driver, tty);
}

int uart_open(tty* tty, file* filp)
{
	uart_line_state* state = tty_state(tty);
	int retval = tty_port_open(&state->tport, tty, filp);
	return retval > 0 ? 0 : retval;
}

void uart_close(tty* tty, file* filp)
{
	uart_line_state* state = tty_state(tty);
	if (!state) {
		tty_port* port = tty->port;
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		--port->count;
		spin_unlock_irqrestore(&port->lock, flags);
		return;
	}
	tty_port_close(&state->tport, tty, filp);
}

ssize_t uart_write(tty* tty, const u8* buf, size_t count)
{
	uart_line_state* state = tty_state(tty);
	if (WARN_ON(!state))
		return -EL3HLT;
	return with_locked_port(tty, ssize_t(0), [&](uart_line_state* st, uart_port* port) {
		size_t queued = 0;
		if (st->tport.tx_page)
			queued = __kfifo_in(&st->tport.tx_fifo, buf, static_cast<unsigned int>(count));
		__uart_start(port);
		return static_cast<ssize_t>(queued);
	});
}

int uart_put_char(tty* tty, u8 ch)
{
	return with_locked_port(tty, 0, [&](uart_line_state* state, uart_port*) {
		return state->tport.tx_page ? static_cast<int>(__kfifo_in(&state->tport.tx_fifo, &ch, 1)) : 0;
	});
}

void uart_flush_chars(tty* tty) { uart_start(tty); }

unsigned int uart_write_room(tty* tty)
{
	return with_locked_port(tty, 0u, [](uart_line_state* state, uart_port*) {
		return state->tport.tx_page ? kfifo_unused(&state->tport.tx_fifo) : 0u;
	});
}

unsigned int uart_chars_in_buffer(tty* tty)
{
	return with_locked_port(tty, 0u, [](uart_line_state* state, uart_port*) {
		return state->tport.tx_page ? kfifo_len(&state->tport.tx_fifo) : 0u;
	});
}

void uart_flush_buffer(tty* tty)
{
	uart_line_state* state = tty_state(tty);
	if (WARN_ON(!state))
		return;
	bool attached = with_locked_port(tty, false, [](uart_line_state* st, uart_port* port) {
		kfifo_reset(&st->tport.tx_fifo);
		if (port->ops->discard_tx)
			port->ops->discard_tx(port);
		return true;
	});
	if (attached)
		tty_port_tty_wakeup(&state->tport);
}

void uart_send_xchar(tty* tty, u8 ch)
{
	uart_line_state* state = tty_state(tty);
	uart_port* port = uart_port_ref(state);
	if (!port)
		return;
	if (port->ops->send_priority_char) {
		port->ops->send_priority_char(port, static_cast<char>(ch));
	} else {
		unsigned long flags;
		uart_port_lock(port, &flags);
		port->priority_char = ch;
		if (ch)
			port->ops->kick_tx(port);
		uart_port_unlock(port, flags);
	}
	uart_port_deref(state);
}

void uart_throttle_common(tty* tty, bool throttle)
{
	uart_line_state* state = tty_state(tty);
	uart_port* port = uart_port_ref(state);
	if (!port)
		return;
	u32 mask = UPSTAT_SYNC_FIFO;
	if (tty->settings.c_iflag & IXOFF)
		mask |= UPSTAT_AUTOXOFF;
	if (tty->settings.c_cflag & CRTSCTS)
		mask |= UPSTAT_AUTORTS;
	if (port->status & mask) {
		if (throttle && port->ops->throttle)
			port->ops->throttle(port);
		if (!throttle && port->ops->unthrottle)
			port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & UPSTAT_AUTORTS) {
		if (throttle)
			uart_update_mctrl(port, 0, TIOCM_RTS);
		else
			uart_update_mctrl(port, TIOCM_RTS, 0);
	}
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(tty, throttle ? tty->settings.c_cc[VSTOP] : tty->settings.c_cc[VSTART]);
	uart_port_deref(state);
}

void uart_throttle(tty* tty) { uart_throttle_common(tty, true); }
void uart_unthrottle(tty* tty) { uart_throttle_common(tty, false); }

void uart_stop(tty* tty)
{
	(void)with_locked_port(tty, false, [](uart_line_state*, uart_port* port) {
		port->ops->halt_tx(port);
		return true;
	});
}

void uart_hangup(tty* tty)
{
	uart_line_state* state = tty_state(tty);
	tty_port* port = &state->tport;
	mutex_lock(&port->port_mutex);
	uart_port* uport = state->port;
	WARN(!uport, "hangup of detached port!\n");
	if (test_bit(TTY_PORT_ACTIVE, &port->state_bits)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		tty_port_set_active(port, false);
		tty_port_tty_set(port, nullptr);
		if (uport && !uart_console(uport))
			line_set_power(state, power_off);
		wake_up_interruptible_all(&port->open_wait);
		wake_up_interruptible_all(&port->delta_msr_wait);
	}
	mutex_unlock(&port->port_mutex);
}

int uart_break_ctl(tty* tty, int break_state)
{
	uart_line_state* state = tty_state(tty);
	mutex_lock(&state->tport.port_mutex);
	uart_port* port = uart_port_ref(state);
	int ret = -EIO;
	if (port) {
		if (port->type != 0 && port->ops->set_break)
			port->ops->set_break(port, break_state);
		ret = 0;
		uart_port_deref(state);
	}
	mutex_unlock(&state->tport.port_mutex);
	return ret;
}

void uart_set_ldisc(tty* tty)
{
	uart_line_state* state = tty_state(tty);
	mutex_lock(&state->tport.port_mutex);
	uart_port* port = uart_port_ref(state);
	if (port) {
		if (port->ops->ldisc_changed)
			port->ops->ldisc_changed(port, &tty->settings);
		uart_port_deref(state);
	}
	mutex_unlock(&state->tport.port_mutex);
}

void uart_wait_until_sent(tty* tty, int timeout)
{
	uart_line_state* state = tty_state(tty);
	uart_port* port = uart_port_ref(state);
	if (!port)
		return;
	if (port->type == 0 || port->tx_fifo_size == 0) {
		uart_port_deref(state);
		return;
	}
	auto ns_to_jiffies = [](u64 ns) { return static_cast<long>(ns / 10000000ull); };
	long char_time = ns_to_jiffies(port->char_time_ns / 5);
	if (char_time < 1)
		char_time = 1;
	if (timeout && timeout < char_time)
		char_time = timeout;
	if (!(port->status & UPSTAT_CTS_ENABLE)) {
		long fifo_timeout =
			ns_to_jiffies(static_cast<u64>(port->tx_fifo_size) * port->char_time_ns + 20000000ull);
		if (timeout == 0 || timeout > 2 * fifo_timeout)
			timeout = static_cast<int>(2 * fifo_timeout);
	}
	long waited = 0;
	while (!port->ops->tx_drained(port)) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule_timeout(char_time);
		waited += char_time;
		if (task_signal_pending(get_current()))
			break;
		if (timeout && waited >= timeout)
			break;
	}
	uart_port_deref(state);
}

int uart_tiocmget(tty* tty)
{
	uart_line_state* state = tty_state(tty);
	uart_port* port = uart_port_ref(state);
	if (!port)
		return -EIO;
	int result = -EIO;
	if (!tty_io_error(tty)) {
		unsigned long flags;
		uart_port_lock(port, &flags);
		result = static_cast<int>(port->modem_out | port->ops->read_modem_inputs(port));
		uart_port_unlock(port, flags);
	}
	uart_port_deref(state);
	return result;
}

int uart_tiocmset(tty* tty, unsigned int set, unsigned int clear)
{
	uart_line_state* state = tty_state(tty);
	uart_port* port = uart_port_ref(state);
	if (!port)
		return -EIO;
	int ret = -EIO;
	if (!tty_io_error(tty)) {
		uart_update_mctrl(port, set, clear);
		ret = 0;
	}
	uart_port_deref(state);
	return ret;
}

int uart_get_icount(tty* tty, serial_icounter* icount)
{
	uart_counters c;
	bool attached = with_locked_port(tty, false, [&](uart_line_state*, uart_port* port) {
		c = port->counters;
		return true;
	});
	if (!attached)
		return -EIO;
	icount->cts = static_cast<int>(c.cts_changes);
	icount->dsr = static_cast<int>(c.dsr_changes);
	icount->rng = static_cast<int>(c.ri_trailing_edges);
	icount->dcd = static_cast<int>(c.dcd_changes);
	icount->rx = static_cast<int>(c.rx_chars);
	icount->tx = static_cast<int>(c.tx_chars);
	icount->frame = static_cast<int>(c.frame_errors);
	icount->overrun = static_cast<int>(c.overruns);
	icount->parity = static_cast<int>(c.parity_errors);
	icount->brk = static_cast<int>(c.breaks);
	icount->buf_overrun = static_cast<int>(c.buffer_overruns);
	return 0;
}

void uart_set_termios(tty* tty, const termios* old)
{
	uart_line_state* state = tty_state(tty);
	mutex_lock(&state->tport.port_mutex);
	uart_port* port = state->port;
	if (!port) {
		mutex_unlock(&state->tport.port_mutex);
		return;
	}
	tcflag_t cflag = tty->settings.c_cflag;
	tcflag_t iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;
	if ((cflag ^ old->c_cflag) == 0 && tty->settings.c_ospeed == old->c_ospeed &&
	    tty->settings.c_ispeed == old->c_ispeed && ((tty->settings.c_iflag ^ old->c_iflag) & iflag_mask) == 0 &&
	    !sw_changed) {
		mutex_unlock(&state->tport.port_mutex);
		return;
	}
	uart_change_line_settings(tty, state, old);
	cflag = tty->settings.c_cflag;
	if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_update_mctrl(port, 0, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !tty_throttled(tty))
			mask |= TIOCM_RTS;
		uart_update_mctrl(port, mask, 0);
	}
	mutex_unlock(&state->tport.port_mutex);
}

const tty_driver_ops uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.write_one = uart_put_char,
	.push_output = uart_flush_chars,
	.room_left = uart_write_room,
	.queued_count = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.settings_changed = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.line_break = uart_break_ctl,
	.drop_output = uart_flush_buffer,
	.discipline_changed = uart_set_ldisc,
	.drain = uart_wait_until_sent,
	.send_priority = uart_send_xchar,
	.get_modem_lines = uart_tiocmget,
	.set_modem_lines = uart_tiocmset,
	.get_counters = uart_get_icount,
	.get_line_info = uart_get_info,
	.set_line_info = uart_set_info,
	.describe_driver = uart_proc_show,
};

// ---- Tty port hooks ----

bool uart_carrier_raised(tty_port* port)
{
	uart_line_state* state = entry_of(port, uart_line_state, tport);
	uart_port* uport = uart_port_ref(state);
	if (WARN_ON(!uport))
		return true;
	unsigned long flags;
	uart_port_lock(uport, &flags);
	if (uport->ops->enable_modem_irq)
		uport->ops->enable_modem_irq(uport);
	unsigned int mctrl = uport->ops->read_modem_inputs(uport);
	uart_port_unlock(uport, flags);
	uart_port_deref(state);
	return mctrl & TIOCM_CAR;
}

void uart_dtr_rts(tty_port* port, bool active)
{
	uart_line_state* state = entry_of(port, uart_line_state, tport);
	uart_port* uport = uart_port_ref(state);
	if (!uport)
		return;
	uart_port_dtr_rts(uport, active);
	uart_port_deref(state);
}

void uart_tty_port_shutdown(tty_port* port)
{
	uart_line_state* state = entry_of(port, uart_line_state, tport);
	uart_port* uport = state->port;
	if (WARN(!uport, "detached port still initialized!\n"))
		return;
	unsigned long flags;
	uart_port_lock(uport, &flags);
	if (uport->ops->halt_rx)
		uport->ops->halt_rx(uport);
	uart_port_unlock(uport, flags);
	uart_port_shutdown(port);
	tty_port_free_xmit_buf(port);
	line_set_power(state, power_off);
}

int uart_port_activate(tty_port* port, tty* tty)
{
	uart_line_state* state = entry_of(port, uart_line_state, tport);
	uart_port* uport = state->port;
	if (!uport || (uport->flags & UPF_DEAD))
		return -ENXIO;
	int ret = uart_startup(tty, state, false);
	if (ret > 0)
		tty_port_set_active(port, true);
	return ret;
}

const port_hooks uart_port_ops = {
	.has_carrier = uart_carrier_raised,
	.drive_dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};

// ---- Configuration at attach ----

void uart_report_port(uart_port* port)
{
	char address[64];
	switch (port->io_type) {
	case io_port:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->io_port_base);
		break;
	case io_hub6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->io_port_base, port->hub6_port);
		break;
	case io_mem8:
	case io_mem16:
	case io_mem32:
	case io_mem32be:
	case io_au:
	case io_tsi:
		snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->phys_base));
		break;
	default:
		snprintf(address, sizeof(address), "*unknown");
		break;
	}
	const char* type = port->ops->type_name ? port->ops->type_name(port) : nullptr;
	pr_info("%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n", "", "", port->name, address, port->irq,
		port->uartclk / 16, type ? type : "unknown");
}

void uart_configure_port(uart_driver* drv, uart_line_state* state, uart_port* port)
{
	if (!port->io_port_base && !port->phys_base && !port->mapped_regs)
		return;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		int flags = 0;
		if (port->flags & UPF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		if (!(port->flags & UPF_FIXED_TYPE)) {
			port->type = 0;
			flags |= UART_CONFIG_TYPE;
		}
		port->ops->configure(port, flags);
	}
	if (port->type != 0) {
		uart_report_port(port);
		line_set_power(state, power_on);
		unsigned long flags;
		uart_port_lock(port, &flags);
		port->modem_out &= TIOCM_DTR;
		port->ops->write_modem_outputs(port, port->modem_out);
		uart_port_unlock(port, flags);
		if (port->console && !(port->console->flags & CON_ENABLED) && uart_console(port))
			register_console(port->console);
		if (!uart_console(port))
			line_set_power(state, power_off);
	}
	(void)drv;
}

} // namespace

// ---- Drivers and ports ----

int uart_register_driver(uart_driver* drv)
{
	BUG_ON(drv->lines);
	drv->lines = static_cast<uart_line_state*>(
		kcalloc(static_cast<size_t>(drv->line_count), sizeof(uart_line_state), GFP_KERNEL));
	if (!drv->lines)
		return -ENOMEM;
	tty_driver* normal = __tty_alloc_driver(static_cast<unsigned int>(drv->line_count), drv->owner,
						tty_driver_raw_only | tty_driver_own_nodes);
	if (IS_ERR(normal)) {
		kfree(drv->lines);
		drv->lines = nullptr;
		return static_cast<int>(PTR_ERR(normal));
	}
	drv->tty_drv = normal;
	normal->long_name = drv->tty_driver_name;
	normal->node_stem = drv->device_prefix;
	normal->major = drv->major;
	normal->first_minor = drv->minor;
	normal->kind = 3;
	normal->subkind = 1;
	normal->initial_settings = tty_std_termios;
	normal->initial_settings.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->initial_settings.c_ispeed = normal->initial_settings.c_ospeed = 9600;
	normal->private_data = drv;
	normal->ops = &uart_ops;

	for (int i = 0; i < drv->line_count; i++) {
		uart_line_state* state = &drv->lines[i];
		tty_port_init(&state->tport);
		state->tport.ops = &uart_port_ops;
		init_waitqueue_head(&state->removal_wait);
	}
	int retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;
	for (int i = 0; i < drv->line_count; i++)
		tty_port_destroy(&drv->lines[i].tport);
	tty_driver_kref_put(normal);
	drv->tty_drv = nullptr;
	kfree(drv->lines);
	drv->lines = nullptr;
	return retval;
}

void uart_unregister_driver(uart_driver* drv)
{
	tty_driver* p = drv->tty_drv;
	tty_unregister_driver(p);
	tty_driver_kref_put(p);
	for (int i = 0; i < drv->line_count; i++)
		tty_port_destroy(&drv->lines[i].tport);
	kfree(drv->lines);
	drv->lines = nullptr;
	drv->tty_drv = nullptr;
}

int uart_add_one_port(uart_driver* drv, uart_port* port)
{
	if (port->line >= static_cast<u32>(drv->line_count))
		return -EINVAL;
	mutex_lock(&port_mutex);
	uart_line_state* state = &drv->lines[port->line];
	int ret = 0;
	if (state->port) {
		ret = -EINVAL;
		goto out;
	}
	port->flags |= UPF_DEAD;
	atomic_set(&state->users, 1);
	state->port = port;
	port->line_state = state;
	if (!(port->console && (port->console->flags & CON_ENABLED)))
		spin_lock_init(&port->lock);
	port->console = drv->console;
	port->minor = static_cast<u32>(drv->tty_drv->first_minor) + port->line;
	snprintf(port->name, sizeof(port->name), "%s%u", drv->device_prefix,
		 static_cast<unsigned int>(drv->tty_drv->number_base) + port->line);
	tty_port_link_device(&state->tport, drv->tty_drv, port->line);
	state->power_state = power_unset;

	uart_configure_port(drv, state, port);

	state->tport.console = uart_console(port);
	port->flags &= ~UPF_DEAD;
	{
		device* d = tty_port_register_device(&state->tport, drv->tty_drv, port->line, nullptr);
		if (IS_ERR(d)) {
			pr_err("Cannot register tty device on line %u\n", port->line);
			port->flags |= UPF_DEAD;
		}
	}
out:
	mutex_unlock(&port_mutex);
	return ret;
}

void uart_remove_one_port(uart_driver* drv, uart_port* port)
{
	uart_line_state* state = &drv->lines[port->line];
	mutex_lock(&port_mutex);
	port->flags |= UPF_DEAD;
	if (state->port != port) {
		pr_alert("Removing wrong port: %p != %p\n", static_cast<void*>(state->port), static_cast<void*>(port));
		mutex_unlock(&port_mutex);
		return;
	}
	tty_port_unregister_device(&state->tport, drv->tty_drv, port->line);
	tty* tty = tty_port_tty_get(&state->tport);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	if (uart_console(port))
		(void)unregister_console(port->console);
	if (port->type != 0 && port->ops->release_resources)
		port->ops->release_resources(port);
	port->type = 0;
	if (WARN_ON(atomic_dec_return(&state->users) < 0))
		atomic_set(&state->users, 0);
	wait_event(state->removal_wait, [&] { return atomic_read(&state->users) == 0; });
	state->port = nullptr;
	mutex_unlock(&port_mutex);
}

// ---- Consoles ----

int uart_set_options(uart_port* port, struct console* co, int baud, int parity, int bits, int flow)
{
	static const termios dummy{};
	termios t{};
	if (!(co && co == port->console && (co->flags & CON_ENABLED)))
		spin_lock_init(&port->lock);
	t.c_cflag = CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&t, static_cast<speed_t>(baud), static_cast<speed_t>(baud));
	t.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		t.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		t.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		t.c_cflag |= CRTSCTS;
	port->modem_out |= TIOCM_DTR;
	port->ops->apply_termios(port, &t, &dummy);
	if (co) {
		co->serial_cflag = static_cast<int>(t.c_cflag);
		co->serial_ispeed = static_cast<int>(t.c_ispeed);
		co->serial_ospeed = static_cast<int>(t.c_ospeed);
	}
	return 0;
}

tty_driver* uart_console_device(struct console* co, int* index)
{
	auto* drv = static_cast<uart_driver*>(co->driver_data);
	*index = co->index;
	return drv ? drv->tty_drv : nullptr;
}

} // namespace tarvo
