// The serial requests of a serial tty: serial settings read and written,
// reconfiguration, waits for modem-line changes, transmitter status, RS485
// and ISO 7816 settings, and the driver's /proc/tty/driver report.
#include <tarvo/capability.h>
#include <tarvo/irqdesc.h>
#include <tarvo/jiffies.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/seq_file.h>
#include <tarvo/serial_core.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/wait.h>

#include <asm/uaccess.h>

#include "../tty_internal.h"
#include "serial_internal.h"

namespace tarvo {

namespace {

constexpr unsigned int TIOCSERCONFIG = 0x5453, TIOCSERGETLSR = 0x5459, TIOCMIWAIT = 0x545C, TIOCGRS485 = 0x542E,
		       TIOCSRS485 = 0x542F, TIOCGISO7816 = 0x80285442, TIOCSISO7816 = 0xC0285443;
constexpr unsigned short CLOSING_WAIT_NONE = 0xffff;
constexpr u32 RS485_DELAY_MAX_MS = 100;

// Hundredths of a second and ticks of the 100 Hz tick are the same unit.
unsigned int centis_to_ticks(unsigned int cs) { return static_cast<unsigned int>(msecs_to_jiffies(cs * 10)); }
unsigned int ticks_to_centis(unsigned int t) { return t * 100 / HZ; }

int open_users(tty_port* port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	int n = port->count + port->blocked_openers;
	spin_unlock_irqrestore(&port->lock, flags);
	return n;
}

// Starts a line again with hardware set-up; a positive answer counts as
// success. Shutting the line down marked the tty's I/O as failed; as an
// open does, a restart clears that first, so a line that starts again
// reads and writes again.
int restart_line(tty* tty, uart_line_state* state)
{
	clear_bit(tty_io_failed, &tty->flags);
	int ret = uart_startup(tty, state, true);
	if (ret == 0)
		tty_port_set_initialized(&state->tport, true);
	return ret > 0 ? 0 : ret;
}

// ---- Serial settings ----------------------------------------------------------------

struct settings_change {
	bool irq, port;
	unsigned long new_port;
};

settings_change changes_asked(const uart_port* port, const serial_struct* ss)
{
	settings_change c{};
	c.new_port = ss->port | static_cast<unsigned long>(ss->port_high) << 32;
	if (port->flags & UPF_FIXED_PORT)
		return c;
	c.irq = static_cast<u32>(ss->irq) != port->irq;
	c.port = c.new_port != port->io_port_base || reinterpret_cast<phys_addr_t>(ss->iomem_base) != port->phys_base ||
		 ss->iomem_reg_shift != port->reg_spacing_shift || static_cast<u8>(ss->hub6) != port->hub6_port ||
		 static_cast<u8>(ss->io_type) != port->io_type || static_cast<u32>(ss->type) != port->type;
	return c;
}

// What a user without CAP_SYS_ADMIN may change: the user flags and the
// custom divisor, nothing else.
bool user_change_allowed(const uart_line_state* state, const uart_port* port, const serial_struct* ss,
			 const settings_change& c, unsigned int close_delay, unsigned int closing_wait)
{
	if (c.irq || c.port)
		return false;
	if (static_cast<u32>(ss->baud_base) != port->uartclk / 16 || close_delay != state->tport.reopen_delay ||
	    closing_wait != state->tport.drain_limit)
		return false;
	if (ss->xmit_fifo_size && static_cast<u32>(ss->xmit_fifo_size) != port->tx_fifo_size)
		return false;
	return ((static_cast<unsigned long>(ss->flags) ^ port->flags) & ~UPF_USR_MASK & 0xffffffffUL) == 0;
}

// Where and what a port is: what a settings change may move.
struct port_address {
	unsigned long io_port_base;
	u32 type;
	u8 hub6_port, io_type, reg_spacing_shift;
	phys_addr_t phys_base;
};

port_address address_of(const uart_port* port)
{
	return { port->io_port_base, port->type, port->hub6_port, port->io_type, port->reg_spacing_shift,
		 port->phys_base };
}

void set_address(uart_port* port, const port_address& a)
{
	port->io_port_base = a.io_port_base;
	port->type = a.type;
	port->hub6_port = a.hub6_port;
	port->io_type = a.io_type;
	port->reg_spacing_shift = a.reg_spacing_shift;
	port->phys_base = a.phys_base;
}

// A new address or type: the old resources go, the new are claimed; on
// failure the old come back. 0 or an error.
int move_port(uart_port* port, const serial_struct* ss, unsigned long new_port)
{
	port_address old = address_of(port);
	if (old.type && port->ops->release_resources)
		port->ops->release_resources(port);
	set_address(port, { new_port, static_cast<u32>(ss->type), static_cast<u8>(ss->hub6),
			    static_cast<u8>(ss->io_type), static_cast<u8>(ss->iomem_reg_shift),
			    reinterpret_cast<phys_addr_t>(ss->iomem_base) });
	int err = 0;
	if (port->type && port->ops->claim_resources)
		err = port->ops->claim_resources(port);
	if (!err)
		return 0;
	set_address(port, old);
	if (!old.type)
		return err;
	if (port->ops->claim_resources && port->ops->claim_resources(port))
		port->type = 0;
	return -EBUSY;
}

// Tty port mutex and the termios lock held.
int set_info_locked(tty* tty, uart_line_state* state, serial_struct* ss)
{
	uart_port* port = state->port;
	if (!port)
		return -EIO;
	if (ss->irq == 2)
		ss->irq = 9;
	unsigned int close_delay = centis_to_ticks(ss->close_delay);
	unsigned int closing_wait =
		ss->closing_wait == CLOSING_WAIT_NONE ? CLOSING_WAIT_NONE : centis_to_ticks(ss->closing_wait);
	settings_change c = changes_asked(port, ss);
	if (!(port->flags & UPF_FIXED_PORT) && !(ss->baud_base & 0x0fffffff))
		return -EINVAL;
	unsigned long old_flags = port->flags;
	u32 old_divisor = port->custom_divisor;
	if (!capable(CAP_SYS_ADMIN)) {
		if (!user_change_allowed(state, port, ss, c, close_delay, closing_wait))
			return -EPERM;
		port->flags = (port->flags & ~UPF_USR_MASK) | (static_cast<unsigned long>(ss->flags) & UPF_USR_MASK);
		port->custom_divisor = static_cast<u32>(ss->custom_divisor);
	} else {
		int err = port->ops->check_settings ? port->ops->check_settings(port, ss) : 0;
		if (!err && (ss->irq < 0 || ss->irq >= nr_irqs || ss->baud_base < 9600))
			err = -EINVAL;
		if (err)
			return err;
		if (c.irq || c.port) {
			if (open_users(&state->tport) > 1)
				return -EBUSY;
			uart_shutdown(tty, state);
		}
		if (c.port) {
			err = move_port(port, ss, c.new_port);
			if (err)
				return err;
		}
		if (c.irq)
			port->irq = static_cast<u32>(ss->irq);
		if (!(port->flags & UPF_FIXED_PORT))
			port->uartclk = static_cast<u32>(ss->baud_base) * 16;
		port->flags = (port->flags & ~UPF_CHANGE_MASK) | (static_cast<unsigned long>(ss->flags) & UPF_CHANGE_MASK);
		port->custom_divisor = static_cast<u32>(ss->custom_divisor);
		state->tport.reopen_delay = close_delay;
		state->tport.drain_limit = closing_wait;
		if (ss->xmit_fifo_size)
			port->tx_fifo_size = static_cast<u32>(ss->xmit_fifo_size);
	}
	if (!port->type)
		return 0;
	if (!tty_port_initialized(&state->tport))
		return restart_line(tty, state);
	if (((old_flags ^ port->flags) & UPF_SPD_MASK) || old_divisor != port->custom_divisor) {
		if ((port->flags & UPF_SPD_MASK) && printk_ratelimit())
			pr_notice("%s sets custom speed on %s. This is deprecated.\n", task_comm(get_current()),
				  tty->name);
		uart_change_line_settings(tty, state, nullptr);
	}
	return 0;
}

// ---- Requests -----------------------------------------------------------------------

int reconfigure(tty* tty, uart_line_state* state)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&state->tport.port_mutex))
		return -ERESTARTSYS;
	uart_port* port = state->port;
	int ret = -EIO;
	if (port) {
		ret = -EBUSY;
		if (open_users(&state->tport) == 1) {
			uart_shutdown(tty, state);
			if (port->type && port->ops->release_resources)
				port->ops->release_resources(port);
			int flags = UART_CONFIG_TYPE | ((port->flags & UPF_AUTO_IRQ) ? UART_CONFIG_IRQ : 0);
			port->ops->configure(port, flags);
			ret = restart_line(tty, state);
		}
	}
	mutex_unlock(&state->tport.port_mutex);
	return ret;
}

void counters_snapshot(uart_port* port, uart_counters* c)
{
	unsigned long flags;
	uart_port_lock(port, &flags);
	*c = port->counters;
	uart_port_unlock(port, flags);
}

// True when a line of the mask changed between the two snapshots.
bool modem_changed(unsigned long mask, const uart_counters& a, const uart_counters& b)
{
	return ((mask & TIOCM_RNG) && a.ri_trailing_edges != b.ri_trailing_edges) ||
	       ((mask & TIOCM_DSR) && a.dsr_changes != b.dsr_changes) ||
	       ((mask & TIOCM_CAR) && a.dcd_changes != b.dcd_changes) ||
	       ((mask & TIOCM_CTS) && a.cts_changes != b.cts_changes);
}

int wait_modem_change(uart_line_state* state, unsigned long mask)
{
	uart_port* port = uart_port_ref(state);
	if (!port)
		return -EIO;
	uart_counters before, now;
	unsigned long flags;
	uart_port_lock(port, &flags);
	before = port->counters;
	if (port->ops->enable_modem_irq)
		port->ops->enable_modem_irq(port);
	uart_port_unlock(port, flags);
	int ret = wait_event_interruptible(state->tport.delta_msr_wait, [&] {
		counters_snapshot(port, &now);
		if (modem_changed(mask, before, now))
			return true;
		before = now;
		return false;
	});
	uart_port_deref(state);
	return ret ? -ERESTARTSYS : 0;
}

int transmitter_status(tty* tty, uart_line_state* state, uart_port* port, unsigned long arg)
{
	unsigned int result = port->ops->tx_drained(port);
	if (port->priority_char ||
	    (state->tport.tx_page && kfifo_len(&state->tport.tx_fifo) && !uart_tx_stopped(port)))
		result &= ~1u;
	return copy_to_user(reinterpret_cast<void*>(arg), &result, sizeof(result)) ? -EFAULT : 0;
}

void rs485_warn(const uart_port* port, const char* what)
{
	if (printk_ratelimit())
		pr_warn("%s (%u): %s\n", port->name, port->line, what);
}

u32 rs485_clamp_delay(const uart_port* port, u32 delay, bool supported, const char* name)
{
	if (!supported) {
		if (delay) {
			char what[64];
			(void)snprintf(what, sizeof(what), "RTS delay %s not supported", name);
			rs485_warn(port, what);
		}
		return 0;
	}
	if (delay > RS485_DELAY_MAX_MS) {
		char what[64];
		(void)snprintf(what, sizeof(what), "RTS delay %s clamped to %u ms", name, RS485_DELAY_MAX_MS);
		rs485_warn(port, what);
		return RS485_DELAY_MAX_MS;
	}
	return delay;
}

} // namespace

void uart_sanitize_rs485(const uart_port* port, serial_rs485* rs485)
{
	const serial_rs485& cap = port->rs485_capabilities;
	if (!(rs485->flags & SER_RS485_ENABLED)) {
		memset(rs485, 0, sizeof(*rs485));
		return;
	}
	if (rs485->flags & SER_RS485_MODE_RS422) {
		rs485->flags &= SER_RS485_ENABLED | SER_RS485_MODE_RS422 | SER_RS485_TERMINATE_BUS;
		return;
	}
	rs485->flags &= cap.flags;
	bool on_send = rs485->flags & SER_RS485_RTS_ON_SEND, after_send = rs485->flags & SER_RS485_RTS_AFTER_SEND;
	if (on_send == after_send) {
		rs485->flags &= ~(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND);
		if (cap.flags & SER_RS485_RTS_ON_SEND) {
			rs485->flags |= SER_RS485_RTS_ON_SEND;
			rs485_warn(port, "invalid RTS setting, using RTS_ON_SEND instead");
		} else {
			rs485->flags |= SER_RS485_RTS_AFTER_SEND;
			rs485_warn(port, "invalid RTS setting, using RTS_AFTER_SEND instead");
		}
	}
	rs485->delay_rts_before_send = rs485_clamp_delay(port, rs485->delay_rts_before_send,
							 cap.delay_rts_before_send, "before sending");
	rs485->delay_rts_after_send =
		rs485_clamp_delay(port, rs485->delay_rts_after_send, cap.delay_rts_after_send, "after sending");
	memset(rs485->padding0, 0, sizeof(rs485->padding0));
	memset(rs485->padding1, 0, sizeof(rs485->padding1));
}

namespace {

int rs485_check(const uart_port* port, const serial_rs485* r)
{
	u32 unsupported = r->flags & ~(port->rs485_capabilities.flags | SER_RS485_LEGACY_FLAGS);
	if (unsupported)
		return -EINVAL;
	if ((r->flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST)) && !(r->flags & SER_RS485_ADDRB))
		return -EINVAL;
	if ((r->addr_recv && !(r->flags & SER_RS485_ADDR_RECV)) || (r->addr_dest && !(r->flags & SER_RS485_ADDR_DEST)))
		return -EINVAL;
	return 0;
}

// A settings record of the port, copied out as it stands under the lock.
template <typename T>
int copy_settings_out(uart_port* port, const T& settings, unsigned long arg)
{
	T copy;
	unsigned long flags;
	uart_port_lock(port, &flags);
	copy = settings;
	uart_port_unlock(port, flags);
	return copy_to_user(reinterpret_cast<void*>(arg), &copy, sizeof(copy)) ? -EFAULT : 0;
}

int set_rs485(tty* tty, uart_port* port, unsigned long arg)
{
	if (!(port->rs485_capabilities.flags & SER_RS485_ENABLED) || !port->rs485_setup)
		return -ENOTTY;
	serial_rs485 r;
	if (copy_from_user(&r, reinterpret_cast<const void*>(arg), sizeof(r)))
		return -EFAULT;
	int err = rs485_check(port, &r);
	if (err)
		return err;
	uart_sanitize_rs485(port, &r);
	unsigned long flags;
	uart_port_lock(port, &flags);
	err = port->rs485_setup(port, &tty->settings, &r);
	if (!err) {
		port->rs485_settings = r;
		if (!(r.flags & SER_RS485_ENABLED))
			port->ops->write_modem_outputs(port, port->modem_out);
	}
	uart_port_unlock(port, flags);
	if (err)
		return err;
	return copy_to_user(reinterpret_cast<void*>(arg), &port->rs485_settings, sizeof(r)) ? -EFAULT : 0;
}

int set_iso7816(uart_port* port, unsigned long arg)
{
	if (!port->iso7816_setup)
		return -ENOTTY;
	serial_iso7816 iso;
	if (copy_from_user(&iso, reinterpret_cast<const void*>(arg), sizeof(iso)))
		return -EFAULT;
	for (u32 w : iso.reserved)
		if (w)
			return -EINVAL;
	unsigned long flags;
	uart_port_lock(port, &flags);
	int err = port->iso7816_setup(port, &iso);
	uart_port_unlock(port, flags);
	if (err)
		return err;
	return copy_to_user(reinterpret_cast<void*>(arg), &port->iso7816_settings, sizeof(iso)) ? -EFAULT : 0;
}

// Requests that run with the tty port mutex and an attached port.
int port_request(tty* tty, uart_line_state* state, uart_port* port, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSERGETLSR:
		return transmitter_status(tty, state, port, arg);
	case TIOCGRS485:
		return copy_settings_out(port, port->rs485_settings, arg);
	case TIOCSRS485: {
		down_write(&tty->termios_rwsem);
		int ret = set_rs485(tty, port, arg);
		up_write(&tty->termios_rwsem);
		return ret;
	}
	case TIOCGISO7816:
		return port->iso7816_setup ? copy_settings_out(port, port->iso7816_settings, arg) : -ENOTTY;
	case TIOCSISO7816:
		return set_iso7816(port, arg);
	default:
		return port->ops->ioctl ? port->ops->ioctl(port, cmd, arg) : -ENOIOCTLCMD;
	}
}

} // namespace

int uart_ioctl(tty* tty, unsigned int cmd, unsigned long arg)
{
	uart_line_state* state = tty_state(tty);
	if (cmd == TIOCSERCONFIG) {
		down_write(&tty->termios_rwsem);
		int ret = reconfigure(tty, state);
		up_write(&tty->termios_rwsem);
		return ret;
	}
	if (tty_io_error(tty))
		return -EIO;
	if (cmd == TIOCMIWAIT)
		return wait_modem_change(state, arg);
	mutex_lock(&state->tport.port_mutex);
	uart_port* port = state->port;
	int ret = -EIO;
	if (port && !tty_io_error(tty))
		ret = port_request(tty, state, port, cmd, arg);
	mutex_unlock(&state->tport.port_mutex);
	return ret;
}

int uart_get_info(tty* tty, serial_struct* ss)
{
	uart_line_state* state = tty_state(tty);
	mutex_lock(&state->tport.port_mutex);
	uart_port* port = state->port;
	int ret = -EIO;
	if (port) {
		ss->type = static_cast<int>(port->type);
		ss->line = static_cast<int>(port->line);
		ss->port = static_cast<unsigned int>(port->io_port_base);
		ss->port_high = static_cast<unsigned int>(static_cast<u64>(port->io_port_base) >> 32);
		ss->irq = static_cast<int>(port->irq);
		ss->flags = static_cast<int>(port->flags);
		ss->xmit_fifo_size = static_cast<int>(port->tx_fifo_size);
		ss->baud_base = static_cast<int>(port->uartclk / 16);
		ss->close_delay = static_cast<unsigned short>(ticks_to_centis(state->tport.reopen_delay));
		ss->closing_wait = state->tport.drain_limit == TTY_PORT_DRAIN_NONE
					   ? CLOSING_WAIT_NONE
					   : static_cast<unsigned short>(ticks_to_centis(state->tport.drain_limit));
		ss->custom_divisor = static_cast<int>(port->custom_divisor);
		ss->hub6 = port->hub6_port;
		ss->io_type = static_cast<char>(port->io_type);
		ss->iomem_reg_shift = port->reg_spacing_shift;
		ss->iomem_base = reinterpret_cast<unsigned char*>(port->phys_base);
		ret = 0;
	}
	mutex_unlock(&state->tport.port_mutex);
	return ret;
}

int uart_set_info(tty* tty, serial_struct* ss)
{
	uart_line_state* state = tty_state(tty);
	down_write(&tty->termios_rwsem);
	mutex_lock(&state->tport.port_mutex);
	int ret = set_info_locked(tty, state, ss);
	mutex_unlock(&state->tport.port_mutex);
	up_write(&tty->termios_rwsem);
	return ret;
}

// ---- /proc/tty/driver/<name> --------------------------------------------------------------

namespace {

void show_line(seq_file* m, uart_driver* drv, uart_line_state* state, int line)
{
	uart_port* port = state->port;
	if (!port)
		return;
	const char* type = port->ops->type_name ? port->ops->type_name(port) : nullptr;
	bool mmio = port->io_type >= io_mem8 && port->io_type != io_unknown;
	seq_printf(m, "%u: uart:%s %s%08llX irq:%u", line, type ? type : "unknown", mmio ? "mmio:0x" : "port:",
		   static_cast<unsigned long long>(mmio ? port->phys_base : port->io_port_base), port->irq);
	if (!type || !capable(CAP_SYS_ADMIN)) {
		seq_putc(m, '\n');
		return;
	}
	int old_power = state->power_state;
	if (old_power != power_on)
		line_set_power(state, power_on);
	unsigned long flags;
	uart_port_lock(port, &flags);
	unsigned int status = port->ops->read_modem_inputs(port);
	uart_counters c = port->counters;
	uart_port_unlock(port, flags);
	if (old_power != power_on)
		line_set_power(state, old_power);
	seq_printf(m, " tx:%u rx:%u", c.tx_chars, c.rx_chars);
	const struct {
		const char* label;
		u32 value;
	} errors[] = { { "fe", c.frame_errors }, { "pe", c.parity_errors }, { "brk", c.breaks },
		       { "oe", c.overruns },	 { "bo", c.buffer_overruns } };
	for (const auto& e : errors)
		if (e.value)
			seq_printf(m, " %s:%u", e.label, e.value);
	char lines[32] = "";
	const struct {
		bool on;
		const char* text;
	} signals[] = { { (port->modem_out & TIOCM_RTS) != 0, "|RTS" }, { (status & TIOCM_CTS) != 0, "|CTS" },
			{ (port->modem_out & TIOCM_DTR) != 0, "|DTR" }, { (status & TIOCM_DSR) != 0, "|DSR" },
			{ (status & TIOCM_CAR) != 0, "|CD" },	     { (status & TIOCM_RNG) != 0, "|RI" } };
	for (const auto& sig : signals)
		if (sig.on)
			(void)strlcat(lines, sig.text, sizeof(lines));
	if (lines[0])
		lines[0] = ' ';
	seq_printf(m, "%s\n", lines);
	(void)drv;
}

} // namespace

int uart_proc_show(seq_file* m, void* driver)
{
	auto* ttydrv = static_cast<tty_driver*>(driver);
	auto* drv = static_cast<uart_driver*>(ttydrv->private_data);
	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->line_count; i++) {
		uart_line_state* state = &drv->lines[i];
		mutex_lock(&state->tport.port_mutex);
		show_line(m, drv, state, i);
		mutex_unlock(&state->tport.port_mutex);
	}
	return 0;
}

} // namespace tarvo
