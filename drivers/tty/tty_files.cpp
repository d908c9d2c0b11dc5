// The character-device face of every terminal: the file operations of the
// driver nodes, /dev/tty (the caller's controlling terminal) and
// /dev/console (the tty behind the preferred console), the hung-up
// operations a hangup installs, and the console redirect.
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/err.h>
#include <tarvo/cdev.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/open.h>
#include <tarvo/panic.h>
#include <tarvo/poll.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/tty.h>

#include "tty_internal.h"

namespace tarvo {

namespace {

constexpr u32 TTY_O_NONBLOCK = O_NONBLOCK;
constexpr u32 TTY_O_NOCTTY = O_NOCTTY;

tty* file_tty(file* f)
{
	auto* priv = static_cast<tty_file_private*>(f->f_private);
	return priv ? priv->tty : nullptr;
}

bool tty_paranoia_check(tty* tty, inode* node, const char* routine)
{
	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", node ? MAJOR(node->rdev) : 0, node ? MINOR(node->rdev) : 0,
			routine);
		return true;
	}
	return false;
}

ssize_t tty_read(file* f, char* ubuf, size_t count, s64*)
{
	tty* tty = file_tty(f);
	if (tty_paranoia_check(tty, file_inode(f), "tty_read"))
		return -EIO;
	return tty_read_common(tty, f, reinterpret_cast<u8*>(ubuf), count, true);
}

ssize_t tty_write(file* f, const char* ubuf, size_t count, s64*)
{
	tty* tty = file_tty(f);
	if (tty_paranoia_check(tty, file_inode(f), "tty_write"))
		return -EIO;
	return tty_write_common(tty, f, reinterpret_cast<const u8*>(ubuf), count, true);
}

DEFINE_SPINLOCK(redirect_lock);
file* redirect; // redirect_lock; a counted reference

ssize_t redirected_tty_write(file* f, const char* ubuf, size_t count, s64* pos)
{
	spin_lock(&redirect_lock);
	file* p = redirect ? file_take_ref(redirect) : nullptr;
	spin_unlock(&redirect_lock);
	if (p) {
		ssize_t res = tty_write(p, ubuf, count, pos);
		fput(p);
		return res;
	}
	return tty_write(f, ubuf, count, pos);
}

unsigned int tty_poll(file* f, poll_wait_table* pt)
{
	tty* tty = file_tty(f);
	if (tty_paranoia_check(tty, file_inode(f), "tty_poll"))
		return 0;
	return tty_kernel_poll(tty, f, pt);
}

long tty_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	tty* tty = file_tty(f);
	if (tty_paranoia_check(tty, file_inode(f), "tty_ioctl"))
		return -EINVAL;
	return tty_ioctl_common(tty, f, cmd, arg);
}

int tty_release(inode*, file* f)
{
	auto* priv = static_cast<tty_file_private*>(f->f_private);
	if (!priv)
		return 0;
	f->f_private = nullptr;
	return tty_release_file(priv->tty, priv);
}

int tty_fasync(int, file* f, int)
{
	tty* tty = file_tty(f);
	if (!tty || tty_hung_up_p(f))
		return -ENOTTY;
	return 0;
}

ssize_t hung_up_tty_read(file*, char*, size_t, s64*) { return 0; }
ssize_t hung_up_tty_write(file*, const char*, size_t, s64*) { return -EIO; }
unsigned int hung_up_tty_poll(file*, poll_wait_table*)
{
	return TTY_POLLIN | TTY_POLLOUT | TTY_POLLERR | TTY_POLLHUP | TTY_POLLRDNORM | TTY_POLLWRNORM;
}
long hung_up_tty_ioctl(file*, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }
int hung_up_tty_fasync(int, file*, int) { return -ENOTTY; }

int tty_open(inode* node, file* f);

} // namespace

const file_operations tty_fops = {
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const file_operations console_fops = {
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const file_operations hung_up_tty_fops = {
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

bool tty_file_nonblocking(const file* f) { return f && (f->f_open_flags & TTY_O_NONBLOCK); }
bool tty_file_is_console(const file* f) { return f && f->f_op == &console_fops; }
bool tty_file_readable(const file* f) { return !f || (f->f_open_mode & FM_READ); }
bool tty_hung_up_p(const file* f) { return f && f->f_op == &hung_up_tty_fops; }
void tty_file_force_nonblock(file* f) { f->f_open_flags |= TTY_O_NONBLOCK; }

void tty_file_hang_up(file* f)
{
	spin_lock(&f->f_state_lock);
	f->f_op = &hung_up_tty_fops;
	spin_unlock(&f->f_state_lock);
}

void tty_poll_wait(file* f, waitqueue_head* wq, void* pt)
{
	poll_wait(f, wq, static_cast<poll_wait_table*>(pt));
}

file* tty_console_redirect_take(tty* tty)
{
	file* f = nullptr;
	spin_lock(&redirect_lock);
	if (redirect && file_tty(redirect) == tty) {
		f = redirect;
		redirect = nullptr;
	}
	spin_unlock(&redirect_lock);
	return f;
}

void tty_console_redirect_put(file* f)
{
	if (f)
		fput(f);
}

int tty_console_redirect_ioctl(tty* tty, file* f)
{
	if (tty_is_pty_master(tty))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (f->f_op == &console_fops) {
		spin_lock(&redirect_lock);
		file* old = redirect;
		redirect = nullptr;
		spin_unlock(&redirect_lock);
		if (old)
			fput(old);
		return 0;
	}
	if (f->f_op != &tty_fops)
		return -ENOTTY;
	if (!(f->f_open_mode & FM_WRITE))
		return -EBADF;
	if (!(f->f_open_mode & FM_CAN_WRITE))
		return -EINVAL;
	spin_lock(&redirect_lock);
	if (redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	redirect = file_take_ref(f);
	spin_unlock(&redirect_lock);
	return 0;
}

// Start-up (run by the memory devices' start-up): /dev/tty and
// /dev/console.
void tty_files_init()
{
	static char_device tty_cdev, console_cdev;
	cdev_init(&tty_cdev, &tty_fops);
	if (cdev_add(&tty_cdev, MKDEV(5, 0), 1) || register_chrdev_region(MKDEV(5, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(5, 1), 1) || register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
}

namespace {

// The tty of /dev/tty: the caller's controlling terminal, re-opened.
tty* tty_open_current_tty(u32 device, file* f)
{
	if (device != tty_mkdev(5, 0))
		return nullptr;
	tty* tty = get_current_tty();
	if (!tty)
		return static_cast<struct tty*>(ERR_PTR(-ENXIO));
	tty_file_force_nonblock(f);
	tty_lock(tty);
	tty_kref_put(tty);
	int retval = tty_open_again(tty);
	if (retval) {
		tty_unlock(tty);
		return static_cast<struct tty*>(ERR_PTR(retval));
	}
	return tty;
}

tty* tty_open_by_driver(u32 device, file* f)
{
	mutex_lock(&tty_global_mutex);
	int index = -1;
	tty_driver* driver = tty_find_driver(device, f, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_global_mutex);
		return static_cast<tty*>(static_cast<void*>(driver));
	}
	tty* tty = tty_driver_lookup_tty(driver, f, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_global_mutex);
		goto out;
	}
	if (tty) {
		if (tty->port && test_bit(TTY_PORT_KOPENED, &tty->port->state_bits)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_global_mutex);
			tty = static_cast<struct tty*>(ERR_PTR(-EBUSY));
			goto out;
		}
		mutex_unlock(&tty_global_mutex);
		int retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = static_cast<struct tty*>(ERR_PTR(retval));
			goto out;
		}
		retval = tty_open_again(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = static_cast<struct tty*>(ERR_PTR(retval));
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_global_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

int tty_open(inode* node, file* f)
{
	u32 device = node->rdev;
	u32 saved_flags = f->f_open_flags;
	f->f_open_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);

retry_open:
	auto* priv = static_cast<tty_file_private*>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	INIT_LIST_HEAD(&priv->list);
	priv->file = f;

	tty* tty = tty_open_current_tty(device, f);
	if (!tty)
		tty = tty_open_by_driver(device, f);
	if (IS_ERR(tty)) {
		kfree(priv);
		int retval = static_cast<int>(PTR_ERR(tty));
		if (retval != -EAGAIN || task_signal_pending(get_current()))
			return retval;
		schedule();
		goto retry_open;
	}

	f->f_private = priv;
	tty_add_file(tty, priv);
	tty_check_count(tty, "tty_open");

	int retval = tty->ops->open ? tty->ops->open(tty, f) : -ENODEV;
	f->f_open_flags = saved_flags;

	if (retval) {
		tty_unlock(tty);
		f->f_private = nullptr;
		tty_release_file(tty, priv);
		if (retval != -ERESTARTSYS)
			return retval;
		if (task_signal_pending(get_current()))
			return retval;
		schedule();
		if (tty_hung_up_p(f))
			f->f_op = &tty_fops;
		goto retry_open;
	}
	clear_bit(tty_hung, &tty->flags);

	bool noctty = (f->f_open_flags & TTY_O_NOCTTY) || device == tty_mkdev(4, 0) || device == tty_mkdev(5, 1) ||
		      tty_is_pty_master(tty);
	if (!noctty)
		tty_open_proc_set_tty(f, tty);
	tty_unlock(tty);
	return 0;
}

} // namespace

} // namespace tarvo
