// Pseudo terminals: pairs of ttys wired back to back. What the master
// writes arrives as the slave's input and the other way round. Only the
// dynamically numbered form exists: /dev/ptmx allocates a pair, the slave
// gets a node in devpts.
//
// A pair: the master's install creates the slave; each side has its own
// port (slave the first, master the second), each with an 8192-byte input
// limit. The slave's count includes one for the open master.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include <asm/uaccess.h>

#include "pty_internal.h"
#include "tty_internal.h"

namespace tarvo {

tty_driver* ptm_driver;
tty_driver* pts_driver;

namespace {

constexpr int SIGINT = 2, SIGQUIT = 3, SIGTSTP = 20, SIGWINCH = 28;

void wake_both(tty* tty)
{
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
}

void pty_close(tty* tty, file*)
{
	if (tty_is_pty_master(tty)) {
		WARN_ON(tty->count > 1);
	} else {
		if (tty_io_error(tty))
			return;
		if (tty->count > 2)
			return;
	}
	set_bit(tty_io_failed, &tty->flags);
	wake_both(tty);
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty->packet = false;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	if (!tty->link)
		return;
	set_bit(tty_peer_closed, &tty->link->flags);
	wake_both(tty->link);
	if (tty_is_pty_master(tty)) {
		set_bit(tty_peer_closed, &tty->flags);
		pty_devpts_kill(tty->link);
		tty_vhangup(tty->link);
	}
}

void pty_unthrottle(tty* tty)
{
	tty_wakeup(tty->link);
	set_bit(tty_input_held, &tty->flags);
}

ssize_t pty_write(tty* tty, const u8* buf, size_t c)
{
	struct tty* to = tty->link;
	if (tty->stopped || !c)
		return 0;
	return static_cast<ssize_t>(tty_insert_flip_string_and_push_buffer(to->port, buf, c));
}

unsigned int pty_write_room(tty* tty)
{
	if (tty->stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

void pty_report_status(tty* tty, u8 set, u8 clear)
{
	if (!tty->link->packet)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty->packet_status &= static_cast<u8>(~clear);
	tty->packet_status |= set;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	wake_up_interruptible(&tty->link->read_wait);
}

void pty_stop(tty* tty) { pty_report_status(tty, TIOCPKT_STOP, TIOCPKT_START); }
void pty_start(tty* tty) { pty_report_status(tty, TIOCPKT_START, TIOCPKT_STOP); }

void pty_flush_buffer(tty* tty)
{
	struct tty* to = tty->link;
	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->packet) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->packet_status |= TIOCPKT_FLUSHWRITE;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&to->read_wait);
	}
}

int pty_open(tty* tty, file*)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(tty_peer_closed, &tty->flags) || test_bit(tty_slave_locked, &tty->link->flags) ||
	    (tty->driver->subkind == PTY_SUBKIND_SLAVE && tty->link->count != 1)) {
		set_bit(tty_io_failed, &tty->flags);
		return -EIO;
	}
	clear_bit(tty_io_failed, &tty->flags);
	clear_bit(tty_peer_closed, &tty->link->flags);
	set_bit(tty_input_held, &tty->flags);
	return 0;
}

void pty_set_termios(tty* tty, const termios* old)
{
	if (tty->link->packet) {
		auto xon_xoff = [](const termios* t) {
			return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
		};
		bool was = xon_xoff(old), now = xon_xoff(&tty->settings);
		bool extproc = (old->c_lflag & EXTPROC) || (tty->settings.c_lflag & EXTPROC);
		if (was != now || extproc) {
			unsigned long flags;
			spin_lock_irqsave(&tty->ctrl_lock, flags);
			if (was != now) {
				tty->packet_status &= static_cast<u8>(~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP));
				tty->packet_status |= now ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			}
			if (extproc)
				tty->packet_status |= TIOCPKT_IOCTL;
			spin_unlock_irqrestore(&tty->ctrl_lock, flags);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	tty->settings.c_cflag &= ~(CSIZE | PARENB);
	tty->settings.c_cflag |= CS8 | CREAD;
}

int pty_resize(tty* tty, window_size* ws)
{
	struct tty* pty = tty->link;
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		pid* pgrp = tty_get_pgrp(tty);
		pid* rpgrp = tty_get_pgrp(pty);
		if (pgrp)
			tty_signal_pgrp(pgrp, SIGWINCH, true);
		if (rpgrp != pgrp && rpgrp)
			tty_signal_pgrp(rpgrp, SIGWINCH, true);
		put_pid(pgrp);
		put_pid(rpgrp);
		tty->winsize = *ws;
		pty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

void pty_cleanup(tty* tty) { tty_port_put(tty->port); }

int pty_common_install(tty_driver* driver, tty* tty)
{
	int idx = tty->index;
	tty_port* ports[2] = { static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL)),
			       static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL)) };
	if (!ports[0] || !ports[1]) {
		kfree(ports[0]);
		kfree(ports[1]);
		return -ENOMEM;
	}
	struct tty* o_tty = alloc_tty_struct(driver->peer_driver, idx);
	if (!o_tty) {
		kfree(ports[0]);
		kfree(ports[1]);
		return -ENOMEM;
	}
	memset(&tty->locked_settings, 0, sizeof(termios));
	memset(&o_tty->locked_settings, 0, sizeof(termios));
	tty->settings = driver->initial_settings;
	o_tty->settings = driver->peer_driver->initial_settings;

	tty_driver_kref_get(driver->peer_driver);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	(void)tty_buffer_set_limit(ports[0], 8192);
	(void)tty_buffer_set_limit(ports[1], 8192);
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->itty = o_tty;

	tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;
}

int ptm_install(tty_driver* driver, tty* tty) { return pty_common_install(driver, tty); }
int pts_install(tty_driver*, tty*) { return -EIO; }

tty* ptm_lookup(tty_driver*, file*, int) { return nullptr; }
tty* pts_lookup(tty_driver*, file* filp, int)
{
	struct tty* tty = pty_devpts_tty_of_file(filp);
	return tty ? tty : static_cast<struct tty*>(ERR_PTR(-EIO));
}

void pty_remove(tty_driver*, tty* tty) { pty_devpts_release_index(tty); }



int pty_set_packet(tty* tty, unsigned long arg)
{
	int v;
	if (tty_get_user_int(arg, &v))
		return -EFAULT;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	if (v) {
		if (!tty->packet) {
			tty->link->packet_status = 0;
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			tty->packet = true;
		}
	} else {
		tty->packet = false;
	}
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return 0;
}

int pty_signal(tty* tty, int sig)
{
	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link)
		tty_isig_signal(tty->link, sig);
	return 0;
}

int ptm_ioctl(tty* tty, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK: {
		int v;
		if (tty_get_user_int(arg, &v))
			return -EFAULT;
		if (v)
			set_bit(tty_slave_locked, &tty->flags);
		else
			clear_bit(tty_slave_locked, &tty->flags);
		return 0;
	}
	case TIOCGPTLCK:
		return tty_put_user_int(arg, test_bit(tty_slave_locked, &tty->flags) ? 1 : 0);
	case TIOCPKT:
		return pty_set_packet(tty, arg);
	case TIOCGPKT:
		return tty_put_user_int(arg, tty->packet ? 1 : 0);
	case TIOCGPTN:
		return tty_put_user_int(arg, tty->index);
	case TIOCSIG:
		return pty_signal(tty, static_cast<int>(arg));
	default:
		return -ENOIOCTLCMD;
	}
}

const tty_driver_ops ptm_ops = {
	.lookup = ptm_lookup,
	.install = ptm_install,
	.remove = pty_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.room_left = pty_write_room,
	.ioctl = ptm_ioctl,
	.unthrottle = pty_unthrottle,
	.drop_output = pty_flush_buffer,
	.resize = pty_resize,
};

const tty_driver_ops pts_ops = {
	.lookup = pts_lookup,
	.install = pts_install,
	.remove = pty_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.room_left = pty_write_room,
	.settings_changed = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.drop_output = pty_flush_buffer,
};

constexpr unsigned long PTY_FLAGS = tty_driver_fresh_settings | tty_driver_raw_only | tty_driver_own_nodes |
				    tty_driver_lookup_only | tty_driver_one_cdev;

} // namespace

int pty_drivers_alloc()
{
	tty_driver* m = __tty_alloc_driver(0x100000, nullptr, PTY_FLAGS);
	if (IS_ERR(m))
		return static_cast<int>(PTR_ERR(m));
	tty_driver* s = __tty_alloc_driver(0x100000, nullptr, PTY_FLAGS);
	if (IS_ERR(s)) {
		tty_driver_kref_put(m);
		return static_cast<int>(PTR_ERR(s));
	}
	m->long_name = "pty_master";
	m->node_stem = "ptm";
	m->major = 128;
	m->first_minor = 0;
	m->kind = TTY_DRIVER_KIND_PTY;
	m->subkind = PTY_SUBKIND_MASTER;
	m->initial_settings = tty_std_termios;
	m->initial_settings.c_iflag = 0;
	m->initial_settings.c_oflag = 0;
	m->initial_settings.c_cflag = B38400 | CS8 | CREAD;
	m->initial_settings.c_lflag = 0;
	m->initial_settings.c_ispeed = m->initial_settings.c_ospeed = 38400;
	m->ops = &ptm_ops;
	m->peer_driver = s;

	s->long_name = "pty_slave";
	s->node_stem = "pts";
	s->major = 136;
	s->first_minor = 0;
	s->kind = TTY_DRIVER_KIND_PTY;
	s->subkind = PTY_SUBKIND_SLAVE;
	s->initial_settings = tty_std_termios;
	s->initial_settings.c_cflag = B38400 | CS8 | CREAD;
	s->initial_settings.c_ispeed = s->initial_settings.c_ospeed = 38400;
	s->ops = &pts_ops;
	s->peer_driver = m;

	ptm_driver = m;
	pts_driver = s;
	return 0;
}

tty* pty_pair_create(int index)
{
	mutex_lock(&tty_global_mutex);
	struct tty* tty = tty_init_dev(ptm_driver, index);
	mutex_unlock(&tty_global_mutex);
	if (IS_ERR(tty))
		return tty;
	set_bit(tty_slave_locked, &tty->flags);
	return tty; // locked
}

} // namespace tarvo
