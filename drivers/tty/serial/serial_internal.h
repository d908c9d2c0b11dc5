// The serial core's own pieces shared by its files: short-lived port
// references, the port lock, line start-up and shut-down.
#pragma once

#include <tarvo/serial_core.h>
#include <tarvo/tty.h>

namespace tarvo {

// A reference to the attached port, or null; dropped by uart_port_deref.
[[nodiscard]] uart_port* uart_port_ref(uart_line_state* state);
void uart_port_deref(uart_line_state* state);

inline uart_line_state* tty_state(tty* tty) { return static_cast<uart_line_state*>(tty->driver_private); }
inline void uart_port_lock(uart_port* port, unsigned long* flags) { spin_lock_irqsave(&port->lock, *flags); }
inline void uart_port_unlock(uart_port* port, unsigned long flags) { spin_unlock_irqrestore(&port->lock, flags); }

// Runs fn(state, port) under the port lock with a short-lived reference
// to the attached port; `detached` when there is none.
template <typename T, typename Fn>
T with_locked_port(tty* tty, T detached, Fn fn)
{
	uart_line_state* state = tty_state(tty);
	uart_port* port = uart_port_ref(state);
	if (!port)
		return detached;
	unsigned long flags;
	uart_port_lock(port, &flags);
	T result = fn(state, port);
	uart_port_unlock(port, flags);
	uart_port_deref(state);
	return result;
}

void uart_set_mctrl_locked(uart_port* port, unsigned int set, unsigned int clear);
void uart_update_mctrl(uart_port* port, unsigned int set, unsigned int clear);
void line_set_power(uart_line_state* state, int pm_state);
[[nodiscard]] bool uart_console(uart_port* port);
void uart_change_line_settings(tty* tty, uart_line_state* state, const termios* old);
// Tty port mutex held: 0, 1 for a port of unknown type, or an error.
[[nodiscard]] int uart_port_startup(tty* tty, uart_line_state* state, bool init_hw);
// As above; a failure marks the tty's I/O as failed.
[[nodiscard]] int uart_startup(tty* tty, uart_line_state* state, bool init_hw);
// Tty port mutex held.
void uart_shutdown(tty* tty, uart_line_state* state);

// The serial requests, settings and /proc report (serial_ctl.cpp).
int uart_ioctl(tty* tty, unsigned int cmd, unsigned long arg);
int uart_get_info(tty* tty, serial_struct* ss);
int uart_set_info(tty* tty, serial_struct* ss);
int uart_proc_show(seq_file* m, void* driver);

} // namespace tarvo
