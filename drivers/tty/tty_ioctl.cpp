// Terminal settings: speeds as codes or numbers, setting changes with the
// locked-bits mask, the user copies in three sizes, flow-control and flush
// requests, throttling hand-shakes and draining output.
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include <asm/uaccess.h>

#include "tty_internal.h"

namespace tarvo {

namespace {

constexpr speed_t baud_table[] = { 0,	   50,	    75,	     110,     134,     150,	200,	 300,
				   600,	   1200,    1800,    2400,    4800,    9600,	19200,	 38400,
				   57600,  115200,  230400,  460800,  500000,  576000,	921600,	 1000000,
				   1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000 };
constexpr unsigned int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
constexpr tcflag_t baud_bits[n_baud_table] = { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,	10,
					       11, 12, 13, 14, 15, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006,
					       0x1007, 0x1008, 0x1009, 0x100a, 0x100b, 0x100c, 0x100d, 0x100e, 0x100f };

speed_t rate_of_code(tcflag_t cbaud, speed_t field)
{
	if (cbaud == BOTHER)
		return field;
	unsigned int i = cbaud;
	if (cbaud & CBAUDEX)
		i = (cbaud & 0xf) + 15;
	return i < n_baud_table ? baud_table[i] : 0;
}

} // namespace

speed_t tty_termios_baud_rate(const termios* t) { return rate_of_code(t->c_cflag & CBAUD, t->c_ospeed); }

speed_t tty_termios_input_baud_rate(const termios* t)
{
	tcflag_t cbaud = (t->c_cflag >> IBSHIFT) & CBAUD;
	if (cbaud == B0)
		return tty_termios_baud_rate(t);
	return rate_of_code(cbaud, t->c_ispeed);
}

void tty_termios_encode_baud_rate(termios* t, speed_t ibaud, speed_t obaud)
{
	// Signed: a tolerance around a rate of 0 reaches below it.
	long ibaud_s = ibaud, obaud_s = obaud;
	long iclose = ibaud_s / 50, oclose = obaud_s / 50;
	int ifound = -1, ofound = -1;
	// A hang-up (output 0) encodes input 0 exactly: a tolerance taken from
	// the old input rate would or several low codes together.
	if (obaud_s == 0) {
		ibaud_s = 0;
		iclose = 0;
	}
	t->c_ispeed = static_cast<speed_t>(ibaud_s);
	t->c_ospeed = static_cast<speed_t>(obaud_s);
	bool ibinput = ((t->c_cflag >> IBSHIFT) & CBAUD) != B0;

	if ((t->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	t->c_cflag &= ~CBAUD;
	t->c_cflag &= ~CIBAUD;

	for (unsigned int i = 0; i < n_baud_table; i++) {
		long rate = baud_table[i];
		if (obaud_s - oclose <= rate && obaud_s + oclose >= rate) {
			t->c_cflag |= baud_bits[i];
			ofound = static_cast<int>(i);
		}
		if (ibaud_s - iclose <= rate && ibaud_s + iclose >= rate) {
			// Equal rates set no input code unless input was given.
			ifound = static_cast<int>(i);
			if (ofound != static_cast<int>(i) || ibinput)
				t->c_cflag |= baud_bits[i] << IBSHIFT;
		}
	}
	if (ofound == -1)
		t->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud_s != obaud_s || ibinput))
		t->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty* tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->settings, ibaud, obaud);
}

speed_t tty_get_baud_rate(tty* tty) { return tty_termios_baud_rate(&tty->settings); }

void tty_termios_copy_hw(termios* t, const termios* old)
{
	t->c_cflag &= HUPCL | CREAD | CLOCAL;
	t->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	t->c_ispeed = old->c_ispeed;
	t->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const termios* a, const termios* b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return (a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL);
}

unsigned int tty_get_char_size(tcflag_t cflag)
{
	switch (cflag & CSIZE) {
	case CS5:
		return 5;
	case CS6:
		return 6;
	case CS7:
		return 7;
	default:
		return 8;
	}
}

unsigned int tty_get_frame_size(tcflag_t cflag)
{
	unsigned int bits = 2 + tty_get_char_size(cflag);
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (cflag & ADDRB)
		bits++;
	return bits;
}

// ---- Throttling ----

bool tty_hold_input_checked(tty* tty)
{
	mutex_lock(&tty->throttle_mutex);
	if (!tty_throttled(tty)) {
		if (tty->throttle_marker != TTY_FLOW_THROTTLE) {
			mutex_unlock(&tty->throttle_mutex);
			return false;
		}
		set_bit(tty_input_held, &tty->flags);
		if (tty->ops->throttle)
			tty->ops->throttle(tty);
	}
	mutex_unlock(&tty->throttle_mutex);
	return true;
}

bool tty_release_input_checked(tty* tty)
{
	mutex_lock(&tty->throttle_mutex);
	if (tty_throttled(tty)) {
		if (tty->throttle_marker != TTY_FLOW_UNTHROTTLE) {
			mutex_unlock(&tty->throttle_mutex);
			return false;
		}
		clear_bit(tty_input_held, &tty->flags);
		if (tty->ops->unthrottle)
			tty->ops->unthrottle(tty);
	}
	mutex_unlock(&tty->throttle_mutex);
	return true;
}

void tty_unthrottle(tty* tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(tty_input_held, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->throttle_marker = TTY_FLOW_NONE;
	up_write(&tty->termios_rwsem);
}

// ---- Draining ----

void tty_wait_until_sent(tty* tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	wait_entry wait;
	init_waitqueue_func_entry(&wait, woken_wake_function, get_current());
	add_wait_queue(&tty->write_wait, &wait);
	while (tty_chars_in_buffer(tty)) {
		if (task_signal_pending(get_current()) || timeout <= 0) {
			remove_wait_queue(&tty->write_wait, &wait);
			return;
		}
		timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
	}
	remove_wait_queue(&tty->write_wait, &wait);
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->drain)
		tty->ops->drain(tty, static_cast<int>(timeout));
}

// ---- Setting changes ----

namespace {

void unset_locked_termios(tty* tty, const termios* old)
{
	termios* t = &tty->settings;
	const termios* locked = &tty->locked_settings;
	auto keep = [](tcflag_t now, tcflag_t was, tcflag_t lock) { return (now & ~lock) | (was & lock); };
	t->c_iflag = keep(t->c_iflag, old->c_iflag, locked->c_iflag);
	t->c_oflag = keep(t->c_oflag, old->c_oflag, locked->c_oflag);
	t->c_cflag = keep(t->c_cflag, old->c_cflag, locked->c_cflag);
	t->c_lflag = keep(t->c_lflag, old->c_lflag, locked->c_lflag);
	t->c_line = locked->c_line ? old->c_line : t->c_line;
	for (unsigned int i = 0; i < NCCS; i++)
		t->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : t->c_cc[i];
}

} // namespace

int tty_set_termios(tty* tty, const termios* new_termios)
{
	WARN_ON(tty_is_pty_master(tty));
	down_write(&tty->termios_rwsem);
	termios old = tty->settings;
	tty->settings = *new_termios;
	unset_locked_termios(tty, &old);
	// The address bit is not the user's to change.
	tty->settings.c_cflag = (tty->settings.c_cflag & ~ADDRB) | (old.c_cflag & ADDRB);

	if (tty->ops->settings_changed)
		tty->ops->settings_changed(tty, &old);
	else
		tty_termios_copy_hw(&tty->settings, &old);

	tty_ldisc* ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->settings_changed)
			ld->ops->settings_changed(tty, &old);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

namespace {

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

// The 36-byte standard form is the first 36 bytes of the 44-byte long form.
struct user_termios2 {
	u32 c_iflag, c_oflag, c_cflag, c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
	u32 c_ispeed, c_ospeed;
} __attribute__((packed));
static_assert(sizeof(user_termios2) == 44);
constexpr size_t USER_TERMIOS_SIZE = 36;

struct user_termio {
	u16 c_iflag, c_oflag, c_cflag, c_lflag;
	u8 c_line;
	u8 c_cc[8];
	u8 pad;
};
static_assert(sizeof(user_termio) == 18);

void to_user2(user_termios2* u, const termios* k)
{
	u->c_iflag = k->c_iflag;
	u->c_oflag = k->c_oflag;
	u->c_cflag = k->c_cflag;
	u->c_lflag = k->c_lflag;
	u->c_line = k->c_line;
	memcpy(u->c_cc, k->c_cc, NCCS);
	u->c_ispeed = k->c_ispeed;
	u->c_ospeed = k->c_ospeed;
}

void from_user2(termios* k, const user_termios2* u, bool speeds)
{
	k->c_iflag = u->c_iflag;
	k->c_oflag = u->c_oflag;
	k->c_cflag = u->c_cflag;
	k->c_lflag = u->c_lflag;
	k->c_line = u->c_line;
	memcpy(k->c_cc, u->c_cc, NCCS);
	if (speeds) {
		k->c_ispeed = u->c_ispeed;
		k->c_ospeed = u->c_ospeed;
	}
}

int copy_termios_out(unsigned long arg, const termios* k, size_t size)
{
	user_termios2 u;
	memset(&u, 0, sizeof(u));
	to_user2(&u, k);
	return copy_to_user(reinterpret_cast<void*>(arg), &u, size) ? -EFAULT : 0;
}

int copy_termio_out(unsigned long arg, const termios* k)
{
	user_termio u;
	memset(&u, 0, sizeof(u));
	u.c_iflag = static_cast<u16>(k->c_iflag);
	u.c_oflag = static_cast<u16>(k->c_oflag);
	u.c_cflag = static_cast<u16>(k->c_cflag);
	u.c_lflag = static_cast<u16>(k->c_lflag);
	u.c_line = k->c_line;
	memcpy(u.c_cc, k->c_cc, 8);
	return copy_to_user(reinterpret_cast<void*>(arg), &u, sizeof(u)) ? -EFAULT : 0;
}

// Overlays the user's short form on k: only the low 16 bits of each mode.
int copy_termio_in(termios* k, unsigned long arg)
{
	user_termio u;
	if (copy_from_user(&u, reinterpret_cast<const void*>(arg), sizeof(u)))
		return -EFAULT;
	k->c_iflag = (k->c_iflag & 0xffff0000u) | u.c_iflag;
	k->c_oflag = (k->c_oflag & 0xffff0000u) | u.c_oflag;
	k->c_cflag = (k->c_cflag & 0xffff0000u) | u.c_cflag;
	k->c_lflag = (k->c_lflag & 0xffff0000u) | u.c_lflag;
	k->c_line = u.c_line;
	memcpy(k->c_cc, u.c_cc, 8);
	return 0;
}

int set_termios(tty* tty, unsigned long arg, int opt)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	down_read(&tty->termios_rwsem);
	termios tmp = tty->settings;
	up_read(&tty->termios_rwsem);

	if (opt & TERMIOS_TERMIO) {
		if (copy_termio_in(&tmp, arg))
			return -EFAULT;
	} else {
		user_termios2 u;
		size_t size = (opt & TERMIOS_OLD) ? USER_TERMIOS_SIZE : sizeof(u);
		to_user2(&u, &tmp);
		if (copy_from_user(&u, reinterpret_cast<const void*>(arg), size))
			return -EFAULT;
		from_user2(&tmp, &u, !(opt & TERMIOS_OLD));
	}
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	if (opt & (TERMIOS_FLUSH | TERMIOS_WAIT)) {
		for (;;) {
			wait_entry wait;
			init_waitqueue_func_entry(&wait, woken_wake_function, get_current());
			add_wait_queue(&tty->write_wait, &wait);
			while (tty_chars_in_buffer(tty)) {
				if (task_signal_pending(get_current())) {
					remove_wait_queue(&tty->write_wait, &wait);
					return -ERESTARTSYS;
				}
				wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
			}
			remove_wait_queue(&tty->write_wait, &wait);
			if (mutex_lock_interruptible(&tty->atomic_write_lock))
				continue;
			if (tty_chars_in_buffer(tty)) {
				mutex_unlock(&tty->atomic_write_lock);
				continue;
			}
			break;
		}
		if (opt & TERMIOS_FLUSH) {
			tty_ldisc* ld = tty_ldisc_ref(tty);
			if (ld) {
				if (ld->ops->drop_input)
					ld->ops->drop_input(tty);
				tty_ldisc_deref(ld);
			}
		}
		if ((opt & TERMIOS_WAIT) && tty->ops->drain) {
			tty->ops->drain(tty, 0);
			if (task_signal_pending(get_current())) {
				mutex_unlock(&tty->atomic_write_lock);
				return -ERESTARTSYS;
			}
		}
		tty_set_termios(tty, &tmp);
		mutex_unlock(&tty->atomic_write_lock);
		return 0;
	}
	tty_set_termios(tty, &tmp);
	return 0;
}

int get_settings(tty* tty, unsigned long arg, size_t size, bool locked)
{
	down_read(&tty->termios_rwsem);
	termios k = locked ? tty->locked_settings : tty->settings;
	up_read(&tty->termios_rwsem);
	return copy_termios_out(arg, &k, size);
}

int set_locked_settings(tty* tty, unsigned long arg)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	down_read(&tty->termios_rwsem);
	termios k = tty->locked_settings;
	up_read(&tty->termios_rwsem);
	user_termios2 u;
	to_user2(&u, &k);
	if (copy_from_user(&u, reinterpret_cast<const void*>(arg), USER_TERMIOS_SIZE))
		return -EFAULT;
	from_user2(&k, &u, false);
	down_write(&tty->termios_rwsem);
	tty->locked_settings = k;
	up_write(&tty->termios_rwsem);
	return 0;
}

int set_soft_carrier(tty* tty, unsigned long arg)
{
	int v;
	if (copy_from_user(&v, reinterpret_cast<const void*>(arg), sizeof(v)))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	termios old = tty->settings;
	tty->settings.c_cflag &= ~CLOCAL;
	if (v)
		tty->settings.c_cflag |= CLOCAL;
	if (tty->ops->settings_changed)
		tty->ops->settings_changed(tty, &old);
	bool refused = ((tty->settings.c_cflag & CLOCAL) != 0) != (v != 0);
	up_write(&tty->termios_rwsem);
	return refused ? -EINVAL : 0;
}


} // namespace

int tty_mode_ioctl(tty* tty, unsigned int cmd, unsigned long arg)
{
	struct tty* real_tty = tty_is_pty_master(tty) ? tty->link : tty;
	switch (cmd) {
	case TCGETS:
		return get_settings(real_tty, arg, USER_TERMIOS_SIZE, false);
	case TCSETSF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, arg, TERMIOS_OLD);
	case TCGETS2:
		return get_settings(real_tty, arg, sizeof(user_termios2), false);
	case TCSETSF2:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, arg, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, arg, 0);
	case TCGETA: {
		down_read(&real_tty->termios_rwsem);
		termios k = real_tty->settings;
		up_read(&real_tty->termios_rwsem);
		return copy_termio_out(arg, &k);
	}
	case TCSETAF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, arg, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		return get_settings(real_tty, arg, USER_TERMIOS_SIZE, true);
	case TIOCSLCKTRMIOS:
		return set_locked_settings(real_tty, arg);
	case TIOCGSOFTCAR:
		return tty_put_user_int(arg, (real_tty->settings.c_cflag & CLOCAL) ? 1 : 0);
	case TIOCSSOFTCAR:
		return set_soft_carrier(real_tty, arg);
	case 0x5432:
	case 0x5433:
	case 0x5434:
	case 0x5435:
		return -ENOTTY;
	default:
		return -ENOIOCTLCMD;
	}
}

int tty_send_flow_char(tty* tty, u8 ch)
{
	if (tty->ops->send_priority) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_priority(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -ERESTARTSYS;
	down_read(&tty->termios_rwsem);
	bool was_stopped = tty->stopped;
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, &ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	mutex_unlock(&tty->atomic_write_lock);
	return 0;
}

namespace {

int flush_by_selector(tty* tty, unsigned long arg, tty_ldisc* ld)
{
	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->drop_input) {
			ld->ops->drop_input(tty);
			tty_unthrottle(tty);
		}
		return 0;
	case TCIOFLUSH:
		if (ld && ld->ops->drop_input) {
			ld->ops->drop_input(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		return 0;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

int tty_perform_flush(tty* tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	tty_ldisc* ld = tty_ldisc_ref_wait(tty);
	retval = flush_by_selector(tty, arg, ld);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int n_tty_ioctl_helper(tty* tty, unsigned int cmd, unsigned long arg)
{
	int retval;
	switch (cmd) {
	case TCXONC: {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		unsigned long flags;
		switch (arg) {
		case TCOOFF:
			spin_lock_irqsave(&tty->flow_lock, flags);
			if (!tty->stopped_by_request) {
				tty->stopped_by_request = true;
				__stop_tty(tty);
			}
			spin_unlock_irqrestore(&tty->flow_lock, flags);
			return 0;
		case TCOON:
			spin_lock_irqsave(&tty->flow_lock, flags);
			if (tty->stopped_by_request) {
				tty->stopped_by_request = false;
				__start_tty(tty);
			}
			spin_unlock_irqrestore(&tty->flow_lock, flags);
			return 0;
		case TCIOFF:
			if (tty->settings.c_cc[VSTOP] != 0)
				return tty_send_flow_char(tty, tty->settings.c_cc[VSTOP]);
			return 0;
		case TCION:
			if (tty->settings.c_cc[VSTART] != 0)
				return tty_send_flow_char(tty, tty->settings.c_cc[VSTART]);
			return 0;
		default:
			return -EINVAL;
		}
	}
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		// The caller holds a discipline reference already.
		return flush_by_selector(tty, arg, tty->discipline);
	default:
		return tty_mode_ioctl(tty, cmd, arg);
	}
}

} // namespace tarvo
