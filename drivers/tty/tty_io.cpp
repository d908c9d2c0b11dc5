// The tty record: creation on first open, re-open, destruction at the last
// close and the deferred free; reference counting and the tty lock; the
// read, write and close paths the device files run; hangup and flow
// control; in-kernel opens; and the small helpers drivers call.
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/console.h>
#include <tarvo/err.h>
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include <asm/uaccess.h>

#include "tty_internal.h"

namespace tarvo {

DEFINE_MUTEX(tty_global_mutex);
LIST_HEAD(tty_drivers); // tty_global_mutex; newest first

const termios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = { 0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0, 0, 0 },
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

const char* tty_name(const tty* tty) { return tty ? tty->name : "NULL tty"; }

const char* tty_driver_name(const tty* tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->long_name ? tty->driver->long_name : "";
}

u32 tty_devnum(const tty* tty)
{
	return tty_mkdev(static_cast<u32>(tty->driver->major),
			 static_cast<u32>(tty->driver->first_minor + tty->index));
}

void tty_line_name(tty_driver* driver, int index, char* p, size_t size)
{
	if (driver->flags & tty_driver_single_node)
		snprintf(p, size, "%s", driver->node_stem);
	else
		snprintf(p, size, "%s%d", driver->node_stem, index + driver->number_base);
}

// ---- Drivers ----

tty_driver* __tty_alloc_driver(unsigned int lines, module* owner, unsigned long flags)
{
	if (!lines || ((flags & tty_driver_single_node) && lines > 1))
		return static_cast<tty_driver*>(ERR_PTR(-EINVAL));
	tty_driver* driver = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
	if (!driver)
		return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
	refcount_set(&driver->refs, 1);
	driver->line_count = lines;
	driver->owner_module = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->list);

	bool ok = true;
	if (!(flags & tty_driver_lookup_only)) {
		driver->line_table = static_cast<tty**>(kcalloc(lines, sizeof(tty*), GFP_KERNEL));
		driver->saved_settings = static_cast<termios**>(kcalloc(lines, sizeof(termios*), GFP_KERNEL));
		ok = driver->line_table && driver->saved_settings;
	}
	if (ok && !(flags & tty_driver_one_cdev)) {
		driver->port_table = static_cast<tty_port**>(kcalloc(lines, sizeof(tty_port*), GFP_KERNEL));
		ok = driver->port_table;
	}
	if (ok) {
		unsigned int cdevs = (flags & tty_driver_one_cdev) ? 1 : lines;
		driver->char_devices = static_cast<char_device**>(kcalloc(cdevs, sizeof(char_device*), GFP_KERNEL));
		ok = driver->char_devices;
	}
	if (!ok) {
		kfree(driver->port_table);
		kfree(driver->line_table);
		kfree(driver->saved_settings);
		kfree(driver->char_devices);
		kfree(driver);
		return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
	}
	return driver;
}

void tty_driver_kref_put(tty_driver* driver)
{
	if (!refcount_dec_and_test(&driver->refs))
		return;
	if (driver->flags & tty_driver_registered) {
		if (driver->saved_settings) {
			for (unsigned int i = 0; i < driver->line_count; i++) {
				kfree(driver->saved_settings[i]);
				driver->saved_settings[i] = nullptr;
			}
		}
		tty_driver_release_devices(driver);
	}
	kfree(driver->char_devices);
	kfree(driver->port_table);
	kfree(driver->line_table);
	kfree(driver->saved_settings);
	kfree(driver);
}

void tty_driver_link(tty_driver* driver)
{
	mutex_lock(&tty_global_mutex);
	list_add(&driver->list, &tty_drivers);
	mutex_unlock(&tty_global_mutex);
}

void tty_driver_unlink(tty_driver* driver)
{
	mutex_lock(&tty_global_mutex);
	list_del_init(&driver->list);
	mutex_unlock(&tty_global_mutex);
}

tty_driver* tty_find_driver(u32 device, file* filp, int* index)
{
	if (device == tty_mkdev(5, 1)) {
		tty_driver* console_driver = console_tty_driver(index);
		if (console_driver && filp) {
			tty_file_force_nonblock(filp);
			return tty_driver_kref_get(console_driver);
		}
		return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
	}
	tty_driver* p;
	list_for_each_entry(p, &tty_drivers, list)
	{
		u32 base = tty_mkdev(static_cast<u32>(p->major), static_cast<u32>(p->first_minor));
		if (device < base || device >= base + p->line_count)
			continue;
		*index = static_cast<int>(device - base);
		return tty_driver_kref_get(p);
	}
	return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
}

int tty_dev_name_to_number(const char* name, u32* number)
{
	const char* str = name;
	while (*str && !(*str >= '0' && *str <= '9'))
		str++;
	if (!*str)
		return -EINVAL;
	size_t prefix_length = static_cast<size_t>(str - name);
	unsigned int index = 0;
	for (; *str >= '0' && *str <= '9'; str++)
		index = index * 10 + static_cast<unsigned int>(*str - '0');
	if (*str)
		return -EINVAL;

	mutex_lock(&tty_global_mutex);
	tty_driver* p;
	list_for_each_entry(p, &tty_drivers, list)
	{
		if (strlen(p->node_stem) != prefix_length || strncmp(name, p->node_stem, prefix_length))
			continue;
		if (index < p->line_count) {
			*number = tty_mkdev(static_cast<u32>(p->major), static_cast<u32>(p->first_minor) + index);
			mutex_unlock(&tty_global_mutex);
			return 0;
		}
	}
	mutex_unlock(&tty_global_mutex);
	return -ENODEV;
}

// ---- References and the tty lock ----

namespace {

void release_one_tty(work_item* work)
{
	struct tty* tty = entry_of(work, struct tty, hangup_work);
	tty_driver* driver = tty->driver;
	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty_driver_kref_put(driver);

	unsigned long flags;
	spin_lock_irqsave(&tty->files_lock, flags);
	list_del_init(&tty->tty_files);
	spin_unlock_irqrestore(&tty->files_lock, flags);

	put_pid(tty->pgrp);
	put_pid(tty->session);
	tty_ldisc_deinit(tty);
	kfree(tty->write_buffer);
	kfree(tty);
}

void hangup_work_fn(work_item* work);
void sak_work_fn(work_item* work);

} // namespace

void tty_kref_put(tty* tty)
{
	if (!tty)
		return;
	if (refcount_dec_and_test(&tty->refs)) {
		INIT_WORK(&tty->hangup_work, release_one_tty);
		queue_work(system_wq, &tty->hangup_work);
	}
}

void tty_lock(tty* tty)
{
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty* tty)
{
	tty_kref_get(tty);
	int ret = mutex_lock_interruptible(&tty->legacy_mutex);
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_unlock(tty* tty)
{
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_lock_slave(tty* tty)
{
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(tty* tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

// ---- Creation ----

void tty_init_termios(tty* tty)
{
	int idx = tty->index;
	if (tty->driver->flags & tty_driver_fresh_settings) {
		tty->settings = tty->driver->initial_settings;
	} else {
		termios* tp = tty->driver->saved_settings[idx];
		if (tp) {
			tty->settings = *tp;
			tty->settings.c_line = tty->driver->initial_settings.c_line;
		} else {
			tty->settings = tty->driver->initial_settings;
		}
	}
	tty->settings.c_ispeed = tty_termios_input_baud_rate(&tty->settings);
	tty->settings.c_ospeed = tty_termios_baud_rate(&tty->settings);
}

void tty_save_termios(tty* tty)
{
	if (tty->driver->flags & tty_driver_fresh_settings)
		return;
	int idx = tty->index;
	termios* tp = tty->driver->saved_settings[idx];
	if (!tp) {
		tp = static_cast<termios*>(kmalloc(sizeof(termios), GFP_KERNEL));
		if (!tp)
			return;
		tty->driver->saved_settings[idx] = tp;
	}
	*tp = tty->settings;
}

int tty_standard_install(tty_driver* driver, tty* tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->line_table[tty->index] = tty;
	return 0;
}

tty* tty_driver_lookup_tty(tty_driver* driver, file* filp, int idx)
{
	struct tty* tty;
	if (driver->ops->lookup) {
		if (!filp)
			tty = static_cast<struct tty*>(ERR_PTR(-EIO));
		else
			tty = driver->ops->lookup(driver, filp, idx);
	} else {
		if (static_cast<unsigned int>(idx) >= driver->line_count)
			return static_cast<struct tty*>(ERR_PTR(-EINVAL));
		tty = driver->line_table[idx];
	}
	if (!IS_ERR_OR_NULL(tty))
		tty_kref_get(tty);
	return tty;
}

tty* alloc_tty_struct(tty_driver* driver, int idx)
{
	struct tty* tty = static_cast<struct tty*>(kzalloc(sizeof(struct tty), GFP_KERNEL));
	if (!tty)
		return nullptr;
	refcount_set(&tty->refs, 1);
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	ldsem_init(&tty->ldisc_sem);
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	mutex_init(&tty->atomic_write_lock);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, hangup_work_fn);
	INIT_WORK(&tty->sak_work, sak_work_fn);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	spin_lock_init(&tty->files_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_LIST_HEAD(&tty->notify_list);
	INIT_LIST_HEAD(&tty->session_link);
	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_line_name(driver, idx, tty->name, sizeof(tty->name));
	tty->class_device = tty_get_class_device(tty);
	return tty;
}

namespace {

// Frees a tty that never became visible (creation error path).
void free_tty_struct(tty* tty)
{
	tty_ldisc_deinit(tty);
	kfree(tty->write_buffer);
	kfree(tty);
}

} // namespace

tty* tty_init_dev(tty_driver* driver, int idx)
{
	struct tty* tty = alloc_tty_struct(driver, idx);
	if (!tty)
		return static_cast<struct tty*>(ERR_PTR(-ENOMEM));
	tty_lock(tty);

	int retval = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		free_tty_struct(tty);
		return static_cast<struct tty*>(ERR_PTR(retval));
	}
	// From here the tty holds a driver reference.
	if (!tty->port && driver->port_table)
		tty->port = driver->port_table[idx];
	if (!tty->port) {
		WARN(1, "%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
		     "tty_init_dev", driver->long_name ? driver->long_name : "");
		retval = -EINVAL;
		goto err_release_lock;
	}

	if (!ldsem_down_write(&tty->ldisc_sem, 5 * 100)) {
		retval = -EBUSY;
		goto err_release_lock;
	}
	tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval) {
		ldsem_up_write(&tty->ldisc_sem);
		pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty), tty_name(tty),
			retval, idx);
		goto err_release_tty;
	}
	ldsem_up_write(&tty->ldisc_sem);
	return tty;

err_release_lock:
err_release_tty:
	tty_unlock(tty);
	tty_destroy(tty, idx);
	return static_cast<struct tty*>(ERR_PTR(retval));
}

int tty_open_again(tty* tty)
{
	if (tty_is_pty_master(tty))
		return -EIO;
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(tty_exclusive_use, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;
	int retval = tty_ldisc_reopen(tty);
	if (retval)
		return retval;
	tty->count++;
	return 0;
}

// ---- Destruction ----

namespace {

void tty_driver_remove_tty(tty_driver* driver, tty* tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->line_table[tty->index] = nullptr;
}

} // namespace

void tty_destroy(tty* tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_global_mutex));
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link && tty->link->port)
		tty_buffer_cancel_work(tty->link->port);
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

void tty_release_struct(tty* tty, int idx)
{
	tty_ldisc_release(tty);
	flush_work(&tty->hangup_work);
	flush_work(&tty->sak_work);
	if (tty->link) {
		flush_work(&tty->link->hangup_work);
		flush_work(&tty->link->sak_work);
	}
	mutex_lock(&tty_global_mutex);
	tty_destroy(tty, idx);
	mutex_unlock(&tty_global_mutex);
}

// ---- Helpers for drivers and disciplines ----

int tty_put_char(tty* tty, u8 ch)
{
	if (tty->ops->write_one)
		return tty->ops->write_one(tty, ch);
	return static_cast<int>(tty->ops->write(tty, &ch, 1));
}

void tty_wakeup(tty* tty)
{
	if (test_bit(tty_wants_wakeup, &tty->flags)) {
		tty_ldisc* ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->output_ready)
				ld->ops->output_ready(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_all(&tty->write_wait);
}

int tty_do_resize(tty* tty, window_size* ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid* pgrp = tty_get_pgrp(tty);
		if (pgrp)
			tty_signal_pgrp(pgrp, 28, true);
		put_pid(pgrp);
		tty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

int tty_get_icount(tty* tty, serial_icounter* icount)
{
	memset(icount, 0, sizeof(*icount));
	if (tty->ops->get_counters)
		return tty->ops->get_counters(tty, icount);
	return -ENOTTY;
}

int tty_get_tiocm(tty* tty)
{
	if (tty->ops->get_modem_lines)
		return tty->ops->get_modem_lines(tty);
	return -ENOTTY;
}

unsigned int tty_chars_in_buffer(tty* tty)
{
	if (tty->ops->queued_count)
		return tty->ops->queued_count(tty);
	return 0;
}

unsigned int tty_write_room(tty* tty)
{
	if (tty->ops->room_left)
		return tty->ops->room_left(tty);
	return 2048;
}

void tty_driver_flush_buffer(tty* tty)
{
	if (tty->ops->drop_output)
		tty->ops->drop_output(tty);
}

// ---- Flow control ----

void __stop_tty(tty* tty)
{
	if (tty->stopped)
		return;
	tty->stopped = true;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(tty* tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(tty* tty)
{
	if (!tty->stopped || tty->stopped_by_request)
		return;
	tty->stopped = false;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(tty* tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

// ---- Read and write through the discipline ----

ssize_t tty_read_common(tty* tty, file* filp, u8* buf, size_t count, bool user)
{
	if (!tty || tty_io_error(tty))
		return -EIO;
	tty_ldisc* ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	ssize_t ret = -EIO;
	if (ld->ops->read) {
		u8 kernel_buf[64];
		void* cookie = nullptr;
		size_t copied = 0;
		ret = 0;
		do {
			size_t size = count - copied > sizeof(kernel_buf) ? sizeof(kernel_buf) : count - copied;
			ssize_t n = ld->ops->read(tty, filp, kernel_buf, size, &cookie, copied);
			if (n <= 0) {
				if (n < 0 && (!copied || n == -EOVERFLOW))
					ret = n;
				break;
			}
			bool fault = false;
			if (user)
				fault = copy_to_user(buf + copied, kernel_buf, static_cast<unsigned long>(n)) != 0;
			else
				memcpy(buf + copied, kernel_buf, static_cast<size_t>(n));
			if (fault) {
				ret = -EFAULT;
				if (!cookie)
					break;
				continue;
			}
			copied += static_cast<size_t>(n);
		} while (cookie);
		memset(kernel_buf, 0, sizeof(kernel_buf));
		if (copied && ret != -EFAULT && ret != -EOVERFLOW)
			ret = static_cast<ssize_t>(copied);
	}
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t tty_kernel_read(tty* tty, file* filp, u8* buf, size_t count)
{
	return tty_read_common(tty, filp, buf, count, false);
}

ssize_t tty_write_common(tty* tty, file* filp, const u8* buf, size_t count, bool user)
{
	if (!tty || !tty->ops->write || tty_io_error(tty))
		return -EIO;
	if (!tty->ops->room_left)
		pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
	tty_ldisc* ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ssize_t ret = -EIO;
	if (!ld->ops->write)
		goto out;

	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (tty_file_nonblocking(filp)) {
			ret = -EAGAIN;
			goto out;
		}
		if (mutex_lock_interruptible(&tty->atomic_write_lock)) {
			ret = -ERESTARTSYS;
			goto out;
		}
	}
	{
		size_t chunk = test_bit(tty_big_writes, &tty->flags) ? 65536 : 2048;
		if (count < chunk)
			chunk = count;
		if (tty->write_buffer_size < static_cast<int>(chunk)) {
			size_t size = chunk < 1024 ? 1024 : chunk;
			u8* buf_chunk = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
			if (!buf_chunk) {
				ret = -ENOMEM;
				goto unlock;
			}
			kfree(tty->write_buffer);
			tty->write_buffer = buf_chunk;
			tty->write_buffer_size = static_cast<int>(size);
		}
		size_t written = 0;
		ret = 0;
		for (;;) {
			size_t size = count - written < chunk ? count - written : chunk;
			bool fault = false;
			if (user)
				fault = copy_from_user(tty->write_buffer, buf + written, size) != 0;
			else
				memcpy(tty->write_buffer, buf + written, size);
			if (fault) {
				ret = -EFAULT;
				break;
			}
			ret = ld->ops->write(tty, filp, tty->write_buffer, size);
			if (ret <= 0)
				break;
			written += static_cast<size_t>(ret);
			if (static_cast<size_t>(ret) > size)
				break;
			if (written == count)
				break;
			ret = -ERESTARTSYS;
			if (task_signal_pending(get_current()))
				break;
			if (need_resched())
				__cond_resched();
		}
		if (written)
			ret = static_cast<ssize_t>(written);
	}
unlock:
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_all(&tty->write_wait);
out:
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t tty_kernel_write(tty* tty, file* filp, const u8* buf, size_t count)
{
	return tty_write_common(tty, filp, buf, count, false);
}

unsigned int tty_kernel_poll(tty* tty, file* filp, void* wait)
{
	if (!tty)
		return 0;
	tty_ldisc* ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return TTY_POLLIN | TTY_POLLOUT | TTY_POLLERR | TTY_POLLHUP | TTY_POLLRDNORM | TTY_POLLWRNORM;
	unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
	tty_ldisc_deref(ld);
	return ret;
}

// ---- Close ----

namespace {

int tty_count_files(tty* tty)
{
	int count = 0;
	unsigned long flags;
	spin_lock_irqsave(&tty->files_lock, flags);
	tty_file_private* priv;
	list_for_each_entry(priv, &tty->tty_files, list) count++;
	spin_unlock_irqrestore(&tty->files_lock, flags);
	return count;
}

} // namespace

void tty_check_count(tty* tty, const char* routine)
{
	int kopen = tty->port && test_bit(TTY_PORT_KOPENED, &tty->port->state_bits) ? 1 : 0;
	int count = tty_count_files(tty);
	if (tty->driver->kind == TTY_DRIVER_KIND_PTY && tty->driver->subkind == PTY_SUBKIND_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->count != count + kopen)
		pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty),
			tty_name(tty), routine, tty->count, count, kopen);
}

void tty_add_file(tty* tty, tty_file_private* priv)
{
	priv->tty = tty;
	unsigned long flags;
	spin_lock_irqsave(&tty->files_lock, flags);
	list_add(&priv->list, &tty->tty_files);
	spin_unlock_irqrestore(&tty->files_lock, flags);
}

void tty_del_file(tty_file_private* priv)
{
	struct tty* tty = priv->tty;
	unsigned long flags;
	spin_lock_irqsave(&tty->files_lock, flags);
	list_del_init(&priv->list);
	spin_unlock_irqrestore(&tty->files_lock, flags);
}

int tty_release_file(tty* tty, tty_file_private* priv)
{
	if (!tty)
		return 0;
	file* filp = priv ? priv->file : nullptr;
	tty_lock(tty);
	tty_check_count(tty, "tty_release");
	int idx = tty->index;
	struct tty* o_tty = tty_is_pty_master(tty) ? tty->link : nullptr;

	// Refuse to tear down a tty that is not where its tables say.
	bool sane = static_cast<unsigned int>(idx) < tty->driver->line_count;
	if (sane && !(tty->driver->flags & tty_driver_lookup_only) && tty->driver->line_table[idx] != tty)
		sane = false;
	if (sane && tty->driver->peer_driver && o_tty) {
		if (!(o_tty->driver->flags & tty_driver_lookup_only) && o_tty->driver->line_table[idx] != o_tty)
			sane = false;
		if (o_tty->link != tty)
			sane = false;
	}
	if (!sane) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);
	tty_lock_slave(o_tty);

	long timeout = 0;
	bool once = true;
	for (;;) {
		bool do_sleep = false;
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_all(&tty->read_wait);
				do_sleep = true;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_all(&tty->write_wait);
				do_sleep = true;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_all(&o_tty->read_wait);
				do_sleep = true;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_all(&o_tty->write_wait);
				do_sleep = true;
			}
		}
		if (!do_sleep)
			break;
		if (once) {
			once = false;
			pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
		}
		set_current_state(TASK_KILLABLE);
		schedule_timeout(timeout);
		if (timeout < 12000)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
		tty->count = 0;
	}

	if (priv) {
		tty_del_file(priv);
		kfree(priv);
	}

	if (!tty->count) {
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
	}
	bool final = !tty->count && !(o_tty && o_tty->count);

	tty_unlock_slave(o_tty);
	tty_unlock(tty);
	if (final)
		tty_release_struct(tty, idx);
	return 0;
}

// ---- Hangup ----

namespace {

void __tty_hangup(tty* tty, bool exit_session)
{
	file* cons_filp = tty_console_redirect_take(tty);

	tty_lock(tty);
	if (test_bit(tty_hung, &tty->flags)) {
		tty_unlock(tty);
		tty_console_redirect_put(cons_filp);
		return;
	}
	set_bit(tty_hanging, &tty->flags);
	tty_check_count(tty, "tty_hangup");

	file* console_file = nullptr;
	int closecount = 0;
	unsigned long flags;
	spin_lock_irqsave(&tty->files_lock, flags);
	tty_file_private* priv;
	list_for_each_entry(priv, &tty->tty_files, list)
	{
		file* filp = priv->file;
		if (tty_file_is_console(filp)) {
			console_file = filp;
			continue;
		}
		closecount++;
		tty_file_hang_up(filp);
	}
	spin_unlock_irqrestore(&tty->files_lock, flags);

	int refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, console_file != nullptr);

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	clear_bit(tty_input_held, &tty->flags);
	clear_bit(tty_wants_wakeup, &tty->flags);
	struct pid* session = tty->session;
	struct pid* pgrp = tty->pgrp;
	tty->session = nullptr;
	tty->pgrp = nullptr;
	tty->packet_status = 0;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	tty_session_unlink(tty);
	put_pid(session);
	put_pid(pgrp);

	if (console_file) {
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, console_file);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(tty_hung, &tty->flags);
	clear_bit(tty_hanging, &tty->flags);
	tty_unlock(tty);
	tty_console_redirect_put(cons_filp);
}

void hangup_work_fn(work_item* work)
{
	struct tty* tty = entry_of(work, struct tty, hangup_work);
	__tty_hangup(tty, false);
}

void sak_work_fn(work_item* work)
{
	struct tty* tty = entry_of(work, struct tty, sak_work);
	__do_SAK(tty);
}

} // namespace

void tty_hangup(tty* tty) { queue_work(system_wq, &tty->hangup_work); }
void tty_vhangup(tty* tty) { __tty_hangup(tty, false); }
void tty_vhangup_session(tty* tty) { __tty_hangup(tty, true); }

void tty_vhangup_self()
{
	struct tty* tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

void do_SAK(tty* tty)
{
	if (!tty)
		return;
	queue_work(system_wq, &tty->sak_work);
}

// ---- In-kernel opens ----

namespace {

tty* tty_kopen(u32 device, bool shared)
{
	mutex_lock(&tty_global_mutex);
	int index = -1;
	tty_driver* driver = tty_find_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_global_mutex);
		return static_cast<tty*>(static_cast<void*>(driver));
	}
	struct tty* tty = tty_driver_lookup_tty(driver, nullptr, index);
	if (IS_ERR(tty) || shared)
		goto out;
	if (tty) {
		tty_kref_put(tty);
		tty = static_cast<struct tty*>(ERR_PTR(-EBUSY));
	} else {
		tty = tty_init_dev(driver, index);
		if (IS_ERR(tty))
			goto out;
		tty_port_kopened_set(tty->port, true);
	}
out:
	mutex_unlock(&tty_global_mutex);
	tty_driver_kref_put(driver);
	return tty;
}

} // namespace

tty* tty_kopen_exclusive(u32 device) { return tty_kopen(device, false); }
tty* tty_kopen_shared(u32 device) { return tty_kopen(device, true); }

void tty_kclose(tty* tty)
{
	tty_ldisc_release(tty);
	flush_work(&tty->hangup_work);
	flush_work(&tty->sak_work);
	mutex_lock(&tty_global_mutex);
	tty_port_kopened_set(tty->port, false);
	tty_destroy(tty, tty->index);
	mutex_unlock(&tty_global_mutex);
}

} // namespace tarvo

// ---- ioctl dispatch ----

namespace tarvo {

int tty_legacy_tiocsti = 0;

namespace {

int send_break(tty* tty, unsigned int duration)
{
	if (!tty->ops->line_break)
		return 0;
	if (tty->driver->flags & tty_driver_timed_break)
		return tty->ops->line_break(tty, static_cast<int>(duration));
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -EINTR;
	int retval = tty->ops->line_break(tty, -1);
	if (retval == 0 || retval == -EOPNOTSUPP) {
		retval = 0;
		set_current_state(TASK_INTERRUPTIBLE);
		schedule_timeout(static_cast<long>(duration) / 10);
		tty->ops->line_break(tty, 0);
	}
	mutex_unlock(&tty->atomic_write_lock);
	if (task_signal_pending(get_current()))
		retval = -EINTR;
	return retval;
}

int tiocsti(tty* tty, unsigned long arg)
{
	if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
		return -EIO;
	struct tty* ctty = get_current_tty();
	tty_kref_put(ctty);
	if (ctty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	u8 ch;
	if (copy_from_user(&ch, reinterpret_cast<const void*>(arg), 1))
		return -EFAULT;
	tty_ldisc* ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive)
		ld->ops->receive(tty, &ch, nullptr, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

int tiocgwinsz(tty* tty, unsigned long arg)
{
	mutex_lock(&tty->winsize_mutex);
	window_size ws = tty->winsize;
	mutex_unlock(&tty->winsize_mutex);
	return copy_to_user(reinterpret_cast<void*>(arg), &ws, sizeof(ws)) ? -EFAULT : 0;
}

int tiocswinsz(tty* tty, unsigned long arg)
{
	window_size ws;
	if (copy_from_user(&ws, reinterpret_cast<const void*>(arg), sizeof(ws)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &ws);
	return tty_do_resize(tty, &ws);
}

int tty_tiocmset(tty* tty, unsigned int cmd, unsigned long arg)
{
	if (!tty->ops->set_modem_lines)
		return -ENOTTY;
	int v;
	if (tty_get_user_int(arg, &v))
		return -EFAULT;
	unsigned int val = static_cast<unsigned int>(v) & 0xE006;
	unsigned int set = 0, clear = 0;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	default:
		set = val;
		clear = ~val & 0xE006;
		break;
	}
	return tty->ops->set_modem_lines(tty, set, clear);
}

int tty_tiocgicount(tty* tty, unsigned long arg)
{
	serial_icounter icount;
	int retval = tty_get_icount(tty, &icount);
	if (retval)
		return retval;
	return copy_to_user(reinterpret_cast<void*>(arg), &icount, sizeof(icount)) ? -EFAULT : 0;
}

int tty_tiocgserial(tty* tty, unsigned long arg)
{
	if (!tty->ops->get_line_info)
		return -ENOTTY;
	serial_struct ss;
	memset(&ss, 0, sizeof(ss));
	int err = tty->ops->get_line_info(tty, &ss);
	if (err)
		return err;
	return copy_to_user(reinterpret_cast<void*>(arg), &ss, sizeof(ss)) ? -EFAULT : 0;
}

int tty_tiocsserial(tty* tty, unsigned long arg)
{
	serial_struct ss;
	if (copy_from_user(&ss, reinterpret_cast<const void*>(arg), sizeof(ss)))
		return -EFAULT;
	unsigned int deprecated = static_cast<unsigned int>(ss.flags) & 0x8708;
	if (deprecated)
		pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_set_serial",
			"task", deprecated);
	if (!tty->ops->set_line_info)
		return -ENOTTY;
	return tty->ops->set_line_info(tty, &ss);
}

} // namespace

int tty_put_user_int(unsigned long arg, int v)
{
	return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

int tty_get_user_int(unsigned long arg, int* v)
{
	return copy_from_user(v, reinterpret_cast<const void*>(arg), sizeof(*v)) ? -EFAULT : 0;
}

long tty_ioctl_common(tty* tty, file* filp, unsigned int cmd, unsigned long arg)
{
	if (!tty)
		return -EINVAL;
	struct tty* real_tty = tty_is_pty_master(tty) ? tty->link : tty;
	int retval;

	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (task_signal_pending(get_current()))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, arg);
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, arg);
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, arg);
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tty_console_redirect_ioctl(tty, filp);
	case TIOCEXCL:
		set_bit(tty_exclusive_use, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(tty_exclusive_use, &tty->flags);
		return 0;
	case TIOCGEXCL:
		return tty_put_user_int(arg, test_bit(tty_exclusive_use, &tty->flags) ? 1 : 0);
	case TIOCGETD: {
		tty_ldisc* ld = tty_ldisc_ref_wait(tty);
		if (!ld)
			return -EIO;
		int nr = ld->ops->number;
		tty_ldisc_deref(ld);
		return tty_put_user_int(arg, nr);
	}
	case TIOCSETD: {
		int disc;
		if (tty_get_user_int(arg, &disc))
			return -EFAULT;
		return tty_set_ldisc(tty, disc);
	}
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		u32 dev = tty_devnum(real_tty);
		u32 major = tty_major(dev), minor = tty_minor(dev);
		return tty_put_user_int(arg, static_cast<int>((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12)));
	}
	case TIOCSBRK:
		return tty->ops->line_break ? tty->ops->line_break(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->line_break ? tty->ops->line_break(tty, 0) : 0;
	case TCSBRK:
		if (!arg)
			return send_break(tty, 250);
		return 0;
	case TCSBRKP:
		return send_break(tty, arg ? static_cast<unsigned int>(arg) * 100 : 250);
	case TIOCMGET: {
		retval = tty_get_tiocm(tty);
		if (retval >= 0)
			retval = tty_put_user_int(arg, retval);
		return retval;
	}
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, arg);
	case TIOCGICOUNT:
		return tty_tiocgicount(tty, arg);
	case TIOCGSERIAL:
		return tty_tiocgserial(tty, arg);
	case TIOCSSERIAL:
		return tty_tiocsserial(tty, arg);
	case TIOCGPTPEER:
		return tty_open_peer_ioctl(tty, static_cast<int>(arg));
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			tty_buffer_flush(tty, nullptr);
			break;
		}
		break;
	}

	retval = tty_jobctrl_ioctl(tty, real_tty, filp, cmd, arg);
	if (retval != -ENOIOCTLCMD)
		return retval;
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	tty_ldisc* ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

} // namespace tarvo
