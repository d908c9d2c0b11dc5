// What the parts of the tty core ask of each other, and of the file layer
// and the process model, beyond the exported interface of <tarvo/tty.h>.
#pragma once

#include <tarvo/tty.h>

namespace tarvo {

// Line disciplines.
[[nodiscard]] tty_ldisc* tty_ldisc_get(tty* tty, int disc);
void tty_ldisc_put(tty_ldisc* ld);
[[nodiscard]] int tty_ldisc_lock(tty* tty, long timeout);
void tty_ldisc_unlock(tty* tty);
int tty_ldisc_reinit(tty* tty, int disc);
void tty_ldisc_hangup(tty* tty, bool reinit);
[[nodiscard]] int tty_ldisc_setup(tty* tty, struct tty* o_tty);
void tty_ldisc_release(tty* tty);
[[nodiscard]] int tty_ldisc_init(tty* tty);
void tty_ldisc_deinit(tty* tty);
[[nodiscard]] int tty_ldisc_reopen(tty* tty);
size_t tty_ldiscs_show(char* out, size_t size);
// SIGKILL to every process of the session; the number killed.
int tty_sak_kill_session(tty* tty, pid* session);
int n_null_init();
extern int tty_ldisc_autoload;
extern int tty_legacy_tiocsti;

// What the discipline and the core ask of an open file: non-blocking
// (O_NONBLOCK), a /dev/console file, opened for reading, and the poll
// registration. A null file is an in-kernel opener: blocking, not the
// console, readable.
[[nodiscard]] bool tty_file_nonblocking(const file* filp);
[[nodiscard]] bool tty_file_is_console(const file* filp);
[[nodiscard]] bool tty_file_readable(const file* filp);
void tty_poll_wait(file* filp, waitqueue_head* wq, void* pt);

struct file_operations;
extern const file_operations tty_fops;
extern const file_operations console_fops;

// File-layer hooks of the core: forcing O_NONBLOCK during a /dev/console
// open, switching a file to the hung-up operations, and the console
// redirect target (taken out if it is a file of tty; put drops it).
void tty_file_force_nonblock(file* filp);
void tty_file_hang_up(file* filp);
[[nodiscard]] file* tty_console_redirect_take(tty* tty);
void tty_console_redirect_put(file* filp);

// Registration hooks: the class device of a new tty, and the release of a
// destroyed driver's devices and /proc entry.
[[nodiscard]] device* tty_get_class_device(tty* tty);
void tty_driver_release_devices(tty_driver* driver);
void tty_driver_link(tty_driver* driver);
void tty_driver_unlink(tty_driver* driver);
void tty_line_name(tty_driver* driver, int index, char* p, size_t size);
extern list_links tty_drivers;

// The console-redirect request (0x541D) on a file of tty, and the
// open-the-peer request (0x5441) of a pseudo-terminal master.
[[nodiscard]] int tty_console_redirect_ioctl(tty* tty, file* filp);
[[nodiscard]] int tty_open_peer_ioctl(tty* tty, int flags);

// A 32-bit value to or from the ioctl argument; 0 or -EFAULT.
[[nodiscard]] int tty_put_user_int(unsigned long arg, int v);
[[nodiscard]] int tty_get_user_int(unsigned long arg, int* v);

// Core internals.
[[nodiscard]] tty* alloc_tty_struct(tty_driver* driver, int idx);
void tty_check_count(tty* tty, const char* routine);
ssize_t tty_read_common(tty* tty, file* filp, u8* buf, size_t count, bool user);
ssize_t tty_write_common(tty* tty, file* filp, const u8* buf, size_t count, bool user);

// Job control internals.
void tty_signal_pgrp(pid* pgrp, int sig, bool priv);
void tty_session_unlink(tty* tty);
void __do_SAK(tty* tty);

inline void tty_port_kopened_set(tty_port* port, bool on)
{
	if (on)
		set_bit(TTY_PORT_KOPENED, &port->state_bits);
	else
		clear_bit(TTY_PORT_KOPENED, &port->state_bits);
}

} // namespace tarvo

namespace tarvo {
void tty_files_init();
} // namespace tarvo
