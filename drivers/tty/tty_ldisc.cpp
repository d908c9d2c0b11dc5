// Line disciplines: the registration table, the per-tty instance and how
// it is referenced, opened, closed, changed, re-initialised on hangup and
// released on the last close; and the n_null discipline.
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/init.h>
#include <tarvo/err.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/tty.h>

#include "tty_internal.h"

namespace tarvo {

namespace {

DEFINE_SPINLOCK(disc_table_lock);
const discipline_ops* disc_table[NR_LDISCS]; // disc_table_lock

constexpr long LDISC_BLOCK_TICKS = 5 * 100;

const discipline_ops* get_ldops(int disc)
{
	unsigned long flags;
	spin_lock_irqsave(&disc_table_lock, flags);
	const discipline_ops* ops = disc_table[disc];
	spin_unlock_irqrestore(&disc_table_lock, flags);
	return ops;
}

} // namespace

int tty_ldisc_autoload = 1;

int tty_register_ldisc(const discipline_ops* ops)
{
	if (ops->number < 0 || ops->number >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&disc_table_lock, flags);
	disc_table[ops->number] = ops;
	spin_unlock_irqrestore(&disc_table_lock, flags);
	return 0;
}

void tty_unregister_ldisc(const discipline_ops* ops)
{
	unsigned long flags;
	spin_lock_irqsave(&disc_table_lock, flags);
	if (ops->number >= 0 && ops->number < NR_LDISCS && disc_table[ops->number] == ops)
		disc_table[ops->number] = nullptr;
	spin_unlock_irqrestore(&disc_table_lock, flags);
}

// A new instance of discipline disc for tty, or an error pointer. Every
// discipline of this build is built in, so a missing one stays missing
// after the (permitted) load request.
tty_ldisc* tty_ldisc_get(tty* tty, int disc)
{
	if (disc < 0 || disc >= NR_LDISCS)
		return static_cast<tty_ldisc*>(ERR_PTR(-EINVAL));
	const discipline_ops* ops = get_ldops(disc);
	if (!ops) {
		if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
			return static_cast<tty_ldisc*>(ERR_PTR(-EPERM));
		ops = get_ldops(disc);
		if (!ops)
			return static_cast<tty_ldisc*>(ERR_PTR(-EINVAL));
	}
	tty_ldisc* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL | __GFP_NOFAIL));
	ld->ops = ops;
	ld->tty = tty;
	return ld;
}

void tty_ldisc_put(tty_ldisc* ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	kfree(ld);
}

tty_ldisc* tty_ldisc_ref_wait(tty* tty)
{
	if (!ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT_LDSEM))
		return nullptr;
	tty_ldisc* ld = READ_ONCE(tty->discipline);
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

tty_ldisc* tty_ldisc_ref(tty* tty)
{
	if (!ldsem_down_read_trylock(&tty->ldisc_sem))
		return nullptr;
	tty_ldisc* ld = READ_ONCE(tty->discipline);
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

void tty_ldisc_deref(tty_ldisc* ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty* tty)
{
	tty_ldisc* ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

namespace {

void set_termios_ldisc(tty* tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->settings.c_line = static_cast<cc_t>(disc);
	up_write(&tty->termios_rwsem);
	tty->discipline_data = nullptr;
	tty->input_room = 0;
}

int ldisc_open(tty* tty, tty_ldisc* ld)
{
	WARN_ON(test_and_set_bit(tty_disc_opened, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(tty_disc_opened, &tty->flags);
		return ret;
	}
	return 0;
}

void ldisc_close(tty* tty, tty_ldisc* ld)
{
	WARN_ON(!test_bit(tty_disc_opened, &tty->flags));
	clear_bit(tty_disc_opened, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

// Installs and opens a fresh instance of disc; 0 or its error (the tty is
// then left with no discipline).
int ldisc_failto(tty* tty, int disc)
{
	tty_ldisc* ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld))
		return static_cast<int>(PTR_ERR(ld));
	tty->discipline = ld;
	set_termios_ldisc(tty, disc);
	int r = ldisc_open(tty, ld);
	if (r) {
		tty_ldisc_put(ld);
		tty->discipline = nullptr;
	}
	return r;
}

void ldisc_restore(tty* tty, tty_ldisc* old)
{
	if (ldisc_failto(tty, old->ops->number) < 0) {
		pr_warn("Falling back ldisc for %s.\n", tty_name(tty));
		if (ldisc_failto(tty, N_TTY) < 0 && ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
	}
}

void ldisc_kill(tty* tty)
{
	if (!tty->discipline)
		return;
	ldisc_close(tty, tty->discipline);
	tty_ldisc_put(tty->discipline);
	tty->discipline = nullptr;
}

} // namespace

int tty_ldisc_lock(tty* tty, long timeout)
{
	set_bit(tty_disc_switching, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!ldsem_down_write(&tty->ldisc_sem, timeout))
		return -EBUSY;
	set_bit(tty_disc_halted, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(tty* tty)
{
	clear_bit(tty_disc_halted, &tty->flags);
	clear_bit(tty_disc_switching, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

namespace {

int ldisc_lock_pair(tty* tty, struct tty* tty2)
{
	if (tty < tty2) {
		if (tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT_LDSEM))
			return -EBUSY;
		if (tty2 && tty_ldisc_lock(tty2, MAX_SCHEDULE_TIMEOUT_LDSEM)) {
			tty_ldisc_unlock(tty);
			return -EBUSY;
		}
	} else {
		WARN_ON_ONCE(tty == tty2);
		if (tty2 && tty_ldisc_lock(tty2, MAX_SCHEDULE_TIMEOUT_LDSEM))
			return -EBUSY;
		if (tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT_LDSEM)) {
			if (tty2)
				tty_ldisc_unlock(tty2);
			return -EBUSY;
		}
	}
	return 0;
}

void ldisc_unlock_pair(tty* tty, struct tty* tty2)
{
	tty_ldisc_unlock(tty);
	if (tty2)
		tty_ldisc_unlock(tty2);
}

} // namespace

int tty_set_ldisc(tty* tty, int disc)
{
	tty_ldisc* new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return static_cast<int>(PTR_ERR(new_ldisc));

	tty_lock(tty);
	int retval = tty_ldisc_lock(tty, LDISC_BLOCK_TICKS);
	if (retval) {
		tty_ldisc_put(new_ldisc);
		tty_unlock(tty);
		return retval;
	}

	tty_ldisc* old_ldisc = tty->discipline;
	if (!old_ldisc) {
		retval = -EIO;
		goto out;
	}
	if (old_ldisc->ops->number == disc)
		goto out;
	if (test_bit(tty_hung, &tty->flags)) {
		retval = -EIO;
		goto out;
	}
	if (tty->ops->accept_discipline) {
		retval = tty->ops->accept_discipline(tty, disc);
		if (retval)
			goto out;
	}

	ldisc_close(tty, old_ldisc);
	tty->discipline = new_ldisc;
	set_termios_ldisc(tty, disc);
	retval = ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		tty_ldisc_put(new_ldisc);
		ldisc_restore(tty, old_ldisc);
	}
	if (tty->discipline->ops->number != old_ldisc->ops->number && tty->ops->discipline_changed) {
		down_read(&tty->termios_rwsem);
		tty->ops->discipline_changed(tty);
		up_read(&tty->termios_rwsem);
	}
	new_ldisc = old_ldisc; // put the old one below
out:
	tty_ldisc_unlock(tty);
	tty_buffer_restart_work(tty->port);
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

int tty_ldisc_reinit(tty* tty, int disc)
{
	tty_ldisc* ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld)) {
		BUG_ON(disc == N_TTY);
		return static_cast<int>(PTR_ERR(ld));
	}
	if (tty->discipline) {
		ldisc_close(tty, tty->discipline);
		tty_ldisc_put(tty->discipline);
	}
	tty->discipline = ld;
	set_termios_ldisc(tty, disc);
	int r = ldisc_open(tty, tty->discipline);
	if (r) {
		tty_ldisc_put(tty->discipline);
		tty->discipline = nullptr;
	}
	return r;
}

void tty_ldisc_hangup(tty* tty, bool reinit)
{
	tty_ldisc* ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->drop_input)
			ld->ops->drop_input(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(tty_wants_wakeup, &tty->flags) && ld->ops->output_ready)
			ld->ops->output_ready(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}
	wake_up_interruptible_all(&tty->write_wait);
	wake_up_interruptible_all(&tty->read_wait);

	if (tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT_LDSEM) == 0) {
		if (tty->driver->flags & tty_driver_fresh_settings) {
			down_write(&tty->termios_rwsem);
			tty->settings = tty->driver->initial_settings;
			tty->settings.c_ispeed = tty_termios_input_baud_rate(&tty->settings);
			tty->settings.c_ospeed = tty_termios_baud_rate(&tty->settings);
			up_write(&tty->termios_rwsem);
		}
		if (tty->discipline) {
			if (reinit) {
				if (tty_ldisc_reinit(tty, tty->settings.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
					WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
			} else {
				ldisc_kill(tty);
			}
		}
		tty_ldisc_unlock(tty);
	}
}

int tty_ldisc_setup(tty* tty, struct tty* o_tty)
{
	int retval = ldisc_open(tty, tty->discipline);
	if (retval)
		return retval;
	if (o_tty) {
		retval = ldisc_open(o_tty, o_tty->discipline);
		if (retval) {
			ldisc_close(tty, tty->discipline);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(tty* tty)
{
	struct tty* o_tty = tty->link;
	if (ldisc_lock_pair(tty, o_tty))
		return;
	ldisc_kill(tty);
	if (o_tty)
		ldisc_kill(o_tty);
	ldisc_unlock_pair(tty, o_tty);
}

int tty_ldisc_init(tty* tty)
{
	tty_ldisc* ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return -ENOMEM;
	tty->discipline = ld;
	return 0;
}

void tty_ldisc_deinit(tty* tty)
{
	if (tty->discipline)
		tty_ldisc_put(tty->discipline);
	tty->discipline = nullptr;
}

// Re-creates the discipline of a re-opened tty that lost it in a hangup.
int tty_ldisc_reopen(tty* tty)
{
	tty_ldisc* ld = tty_ldisc_ref_wait(tty);
	if (ld) {
		tty_ldisc_deref(ld);
		return 0;
	}
	int retval = tty_ldisc_lock(tty, LDISC_BLOCK_TICKS);
	if (retval)
		return retval;
	if (!tty->discipline)
		retval = tty_ldisc_reinit(tty, tty->settings.c_line);
	tty_ldisc_unlock(tty);
	return retval;
}

// One "%-10s %2d\n" line per discipline that can be had, for /proc/tty/ldiscs.
size_t tty_ldiscs_show(char* out, size_t size)
{
	size_t len = 0;
	for (int i = 0; i < NR_LDISCS; i++) {
		const discipline_ops* ops = get_ldops(i);
		if (!ops)
			continue;
		int n = snprintf(out + len, size - len, "%-10s %2d\n", ops->name ? ops->name : "???", i);
		if (n < 0 || static_cast<size_t>(n) >= size - len)
			break;
		len += static_cast<size_t>(n);
	}
	return len;
}

namespace {

ssize_t n_null_read(struct tty*, file*, u8*, size_t, void**, unsigned long) { return -EOPNOTSUPP; }
ssize_t n_null_write(struct tty*, file*, const u8*, size_t) { return -EOPNOTSUPP; }

const discipline_ops n_null_ops = {
	.name = "n_null",
	.number = N_NULL,
	.read = n_null_read,
	.write = n_null_write,
};

} // namespace

int n_null_init() { return tty_register_ldisc(&n_null_ops); }

} // namespace tarvo

namespace tarvo {

namespace {

// The standard disciplines, before any terminal is opened.
int tty_ldiscs_init()
{
	int err = n_tty_init();
	if (!err)
		err = n_null_init();
	return err;
}
core_initcall(tty_ldiscs_init);

} // namespace

} // namespace tarvo
