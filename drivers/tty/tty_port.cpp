// Ports: the part of a line that outlives any one tty (input buffers, open
// count, hardware state, transmit FIFO), and the classic serial-line open
// and close rules: wait for carrier unless local or non-blocking, drop
// DTR/RTS on the last close with HUPCL, drain output with a limit, delay
// re-opens after a close.
#include <tarvo/bug.h>
#include <tarvo/delay.h>
#include <tarvo/gfp.h>
#include <tarvo/printk.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include "tty_internal.h"

namespace tarvo {

void tty_port_init(tty_port* port)
{
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->port_mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->reopen_delay = 50;
	port->drain_limit = 3000;
	port->input_client = &tty_port_default_client_ops;
	refcount_set(&port->refs, 1);
}

void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned int index)
{
	if (WARN_ON(index >= driver->line_count))
		return;
	driver->port_table[index] = port;
}

device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned int index, device* parent)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device(driver, index, parent);
}

void tty_port_unregister_device(tty_port*, tty_driver* driver, unsigned int index)
{
	tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(tty_port* port)
{
	mutex_lock(&port->buf_mutex);
	if (!port->tx_page) {
		port->tx_page = static_cast<u8*>(kzalloc(TTY_XMIT_SIZE, GFP_KERNEL));
		if (port->tx_page && __kfifo_init(&port->tx_fifo, port->tx_page, TTY_XMIT_SIZE, 1)) {
			kfree(port->tx_page);
			port->tx_page = nullptr;
		}
	}
	mutex_unlock(&port->buf_mutex);
	return port->tx_page ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port* port)
{
	mutex_lock(&port->buf_mutex);
	kfree(port->tx_page);
	port->tx_page = nullptr;
	memset(&port->tx_fifo, 0, sizeof(port->tx_fifo));
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port* port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

void tty_port_put(tty_port* port)
{
	if (!port || !refcount_dec_and_test(&port->refs))
		return;
	// Better to leak the port than free it under a live tty.
	if (WARN_ON(port->itty))
		return;
	kfree(port->tx_page);
	port->tx_page = nullptr;
	tty_port_destroy(port);
	if (port->ops && port->ops->release_memory)
		port->ops->release_memory(port);
	else
		kfree(port);
}

tty* tty_port_tty_get(tty_port* port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	struct tty* tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(tty_port* port, tty* tty)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	struct tty* old = port->tty;
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
	tty_kref_put(old);
}

namespace {

// port_mutex held.
void tty_port_shutdown(tty_port* port, tty* tty)
{
	if (port->console)
		return;
	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);
		if (tty && (tty->settings.c_cflag & HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
}

} // namespace

void tty_port_hangup(tty_port* port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	struct tty* tty = port->tty;
	if (tty)
		set_bit(tty_io_failed, &tty->flags);
	port->tty = nullptr;
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_set_active(port, false);
	mutex_lock(&port->port_mutex);
	tty_port_shutdown(port, tty);
	mutex_unlock(&port->port_mutex);
	tty_kref_put(tty);
	wake_up_interruptible_all(&port->open_wait);
	wake_up_interruptible_all(&port->delta_msr_wait);
}

void __tty_port_tty_hangup(tty_port* port, bool check_clocal, bool async)
{
	struct tty* tty = tty_port_tty_get(port);
	if (tty && (!check_clocal || !(tty->settings.c_cflag & CLOCAL))) {
		if (async)
			tty_hangup(tty);
		else
			tty_vhangup(tty);
	}
	tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port* port) { port->input_client->output_ready(port); }

bool tty_port_carrier_raised(tty_port* port)
{
	if (!port->ops || !port->ops->has_carrier)
		return true;
	return port->ops->has_carrier(port);
}

void tty_port_raise_dtr_rts(tty_port* port)
{
	if (port->ops && port->ops->drive_dtr_rts)
		port->ops->drive_dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(tty_port* port)
{
	if (port->ops && port->ops->drive_dtr_rts)
		port->ops->drive_dtr_rts(port, false);
}

int tty_port_block_til_ready(tty_port* port, tty* tty, file* filp)
{
	if (tty_io_error(tty)) {
		tty_port_set_active(port, true);
		return 0;
	}
	if (!filp || tty_file_nonblocking(filp)) {
		if (tty->settings.c_cflag & CBAUD)
			tty_port_raise_dtr_rts(port);
		tty_port_set_active(port, true);
		return 0;
	}

	bool do_clocal = tty->settings.c_cflag & CLOCAL;
	int retval = 0;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->count--;
	port->blocked_openers++;
	spin_unlock_irqrestore(&port->lock, flags);

	wait_entry wait;
	init_waitqueue_func_entry(&wait, woken_wake_function, get_current());
	add_wait_queue(&port->open_wait, &wait);
	for (;;) {
		if ((tty->settings.c_cflag & CBAUD) && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);
		if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
			retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (task_signal_pending(get_current())) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		tty_lock(tty);
	}
	remove_wait_queue(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_openers--;
	spin_unlock_irqrestore(&port->lock, flags);
	if (retval == 0)
		tty_port_set_active(port, true);
	return retval;
}

int tty_port_close_start(tty_port* port, tty* tty, file* filp)
{
	if (filp && tty_hung_up_p(filp))
		return 0;

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (tty->count == 1 && port->count != 1) {
		pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
			"tty_port_close_start", port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
			"tty_port_close_start", port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	tty->closing = true;
	if (tty_port_initialized(port)) {
		if (tty->stopped_by_request)
			tty_driver_flush_buffer(tty);
		if (port->drain_limit != TTY_PORT_DRAIN_NONE)
			tty_wait_until_sent(tty, port->drain_limit);
		if (port->drain_factor) {
			speed_t bps = tty_get_baud_rate(tty);
			long timeout;
			if (bps > 1200) {
				timeout = static_cast<long>(1000u * static_cast<unsigned int>(port->drain_factor) / bps);
				if (timeout < 10)
					timeout = 10;
			} else {
				timeout = 200;
			}
			set_current_state(TASK_INTERRUPTIBLE);
			schedule_timeout(timeout);
		}
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(tty_port* port, tty* tty)
{
	tty_ldisc_flush(tty);
	tty->closing = false;

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (port->blocked_openers) {
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->reopen_delay) {
			set_current_state(TASK_INTERRUPTIBLE);
			schedule_timeout(port->reopen_delay);
		}
		spin_lock_irqsave(&port->lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_set_active(port, false);
}

void tty_port_close(tty_port* port, tty* tty, file* filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	mutex_lock(&port->port_mutex);
	tty_port_shutdown(port, tty);
	mutex_unlock(&port->port_mutex);
	if (!port->console)
		set_bit(tty_io_failed, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

int tty_port_install(tty_port* port, tty_driver* driver, tty* tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_open(tty_port* port, tty* tty, file* filp)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	++port->count;
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_tty_set(port, tty);

	mutex_lock(&port->port_mutex);
	if (!tty_port_initialized(port)) {
		clear_bit(tty_io_failed, &tty->flags);
		if (port->ops && port->ops->activate) {
			int retval = port->ops->activate(port, tty);
			if (retval) {
				mutex_unlock(&port->port_mutex);
				return retval;
			}
		}
		tty_port_set_initialized(port, true);
	}
	mutex_unlock(&port->port_mutex);
	return tty_port_block_til_ready(port, tty, filp);
}

} // namespace tarvo
