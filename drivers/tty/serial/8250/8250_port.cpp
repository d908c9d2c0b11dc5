// 8250-family ports: register accessors, the type table, autoconfiguration
// and the running port (start-up, interrupts, receive and transmit, modem
// lines, line settings).
//
// Every register sequence runs under the port lock with interrupts off,
// so the console, which writes through the same registers, never sees a
// half-changed LCR.
#include <tarvo/bug.h>
#include <tarvo/delay.h>
#include <tarvo/interrupt.h>
#include <tarvo/printk.h>
#include <tarvo/serial_8250.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

struct port_type {
	const char* name;
	u16 fifo_size;
	u16 tx_loadsz;
	u8 fcr;
	u8 rxtrig[4];
	u32 flags;
};

// The types this build can meet on a PC; the others keep a null name.
const port_type& type_of(u32 type)
{
	static const port_type unknown = { "unknown", 1, 1, 0, {}, 0 };
	static const port_type types[] = {
		unknown,
		{ "8250", 1, 1, 0, {}, 0 },
		{ "16450", 1, 1, 0, {}, 0 },
		{ "16550", 1, 1, 0, {}, 0 },
		{ "16550A", 16, 16, 0x81, { 1, 4, 8, 14 }, UART_CAP_FIFO },
		{ "Cirrus", 1, 1, 0, {}, 0 },
		{ "ST16650", 1, 1, 0, {}, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
		{ "ST16650V2", 32, 16, 0x41, { 8, 16, 24, 28 }, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
		{ "TI16750", 64, 64, 0xa1, { 1, 16, 32, 56 }, UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE },
		{ "Startech", 1, 1, 0, {}, 0 },
		{ "16C950/954", 128, 128, 0x41, { 16, 32, 112, 120 }, UART_CAP_FIFO | UART_CAP_SLEEP },
		{ "ST16654", 64, 32, 0x61, { 8, 16, 56, 60 }, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
		{ "XR16850", 128, 128, 0x81, {}, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
		{ "RSA", 2048, 2048, 0xc1, {}, UART_CAP_FIFO },
		{ "NS16550A", 16, 16, 0x81, {}, UART_CAP_FIFO | 0x08 },
		{ "XScale", 32, 32, 0x81, {}, UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE },
		{ nullptr, 0, 0, 0, {}, 0 },
		{ "OCTEON", 64, 64, 0x81, {}, UART_CAP_FIFO },
		{ nullptr, 0, 0, 0, {}, 0 },
		{ "U6_16550A", 64, 64, 0x81, {}, UART_CAP_FIFO | UART_CAP_AFE },
	};
	if (type < sizeof(types) / sizeof(types[0]))
		return types[type];
	return unknown;
}

u32 serial_in(port8250* up, int offset) { return up->port.reg_read(&up->port, offset); }
void serial_out(port8250* up, int offset, u32 value) { up->port.reg_write(&up->port, offset, value); }

void serial8250_clear_fifos(port8250* up)
{
	if (up->capabilities & UART_CAP_FIFO) {
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(up, UART_FCR, 0);
	}
}

u32 default_divisor_read(port8250* up) { return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8; }

void default_divisor_write(port8250* up, u32 divisor)
{
	serial_out(up, UART_DLL, divisor & 0xff);
	serial_out(up, UART_DLM, divisor >> 8 & 0xff);
}

unsigned int msr_to_mctrl(u32 msr)
{
	unsigned int m = 0;
	if (msr & UART_MSR_DCD)
		m |= TIOCM_CAR;
	if (msr & UART_MSR_RI)
		m |= TIOCM_RNG;
	if (msr & UART_MSR_DSR)
		m |= TIOCM_DSR;
	if (msr & UART_MSR_CTS)
		m |= TIOCM_CTS;
	return m;
}

u8 mctrl_to_mcr(unsigned int mctrl)
{
	u8 mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	return mcr;
}

// ---- Autoconfiguration ----

unsigned int size_fifo(port8250* up)
{
	u8 old_lcr = static_cast<u8>(serial_in(up, UART_LCR));
	serial_out(up, UART_LCR, 0);
	u8 old_fcr = static_cast<u8>(serial_in(up, UART_FCR));
	u8 old_mcr = static_cast<u8>(serial_in(up, UART_MCR));
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	u32 old_dl = default_divisor_read(up);
	default_divisor_write(up, 1);
	serial_out(up, UART_LCR, 0x03);
	for (unsigned int count = 0; count < 256; count++)
		serial_out(up, UART_TX, count);
	mdelay(20);
	unsigned int count;
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
		serial_in(up, UART_RX);
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	default_divisor_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

void autoconfig_16550a(port8250* up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	// TI16750: a 64-byte FIFO shows only with DLAB set.
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	u32 status1 = serial_in(up, UART_IIR) & 0xe0;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	u32 status2 = serial_in(up, UART_IIR) & 0xe0;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (status1 == 0xc0 && status2 == 0xe0) {
		up->port.type = PORT_TI16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}
	// XScale: the unit-enable bit sticks.
	u32 iersave = serial_in(up, UART_IER);
	serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, iersave | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = 15;
			up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, iersave);
	if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UART_CAP_AFE;
	}
}

} // namespace

void serial8250_autoconfig(port8250* up)
{
	uart_port* port = &up->port;
	if (!port->io_port_base && !port->phys_base && !port->mapped_regs)
		return;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UPF_BUGGY_UART)) {
		u32 scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		u32 scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		u32 scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0f) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	u32 save_mcr = serial_in(up, UART_MCR);
	u32 save_lcr = serial_in(up, UART_LCR);
	if (!(port->flags & UPF_SKIP_TEST)) {
		serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
		u32 status1 = serial_in(up, UART_MSR) & 0xF0;
		serial_out(up, UART_MCR, save_mcr);
		if (status1 != 0x90) {
			spin_unlock_irqrestore(&port->lock, flags);
			return;
		}
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	switch (serial_in(up, UART_IIR) >> 6) {
	case 0: {
		port->type = PORT_8250;
		u32 scratch = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0xa5);
		u32 status1 = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0x5a);
		u32 status2 = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, scratch);
		if (status1 == 0xa5 && status2 == 0x5a)
			port->type = PORT_16450;
		break;
	}
	case 1:
		port->type = PORT_UNKNOWN;
		break;
	case 2:
		port->type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}
	serial_out(up, UART_LCR, save_lcr);

	u32 probed = up->capabilities;
	const port_type& t = type_of(port->type);
	port->tx_fifo_size = t.fifo_size;
	up->capabilities = t.flags;
	up->tx_burst = t.tx_loadsz;
	if (port->type != PORT_UNKNOWN) {
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	if (probed != up->capabilities)
		pr_warn("%s: detected caps %08x should be %08x\n", port->name, probed, up->capabilities);
}

u16 serial8250_read_lsr(port8250* up)
{
	u16 lsr = static_cast<u16>(serial_in(up, UART_LSR)) | up->lsr_pending;
	up->lsr_pending = lsr & up->lsr_keep_mask;
	return lsr;
}

namespace {

// ---- Running the port ----

u32 serial8250_modem_status(port8250* up)
{
	uart_port* port = &up->port;
	u32 status = serial_in(up, UART_MSR) | up->msr_pending;
	up->msr_pending = 0;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier_shadow & UART_IER_MSI) && port->line_state) {
		if (status & UART_MSR_TERI)
			port->counters.ri_trailing_edges++;
		if (status & UART_MSR_DDSR)
			port->counters.dsr_changes++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->line_state->tport.delta_msr_wait);
	}
	return status;
}

bool wait_for_xmitr(port8250* up, u8 bits)
{
	for (unsigned int i = 0; i < 10000; i++) {
		if ((serial8250_read_lsr(up) & bits) == bits)
			return true;
		udelay(1);
	}
	return false;
}

void __stop_tx(port8250* up)
{
	if (up->ier_shadow & UART_IER_THRI) {
		up->ier_shadow &= static_cast<u8>(~UART_IER_THRI);
		serial_out(up, UART_IER, up->ier_shadow);
	}
}

void serial8250_tx_chars(port8250* up)
{
	uart_port* port = &up->port;
	if (port->priority_char) {
		uart_xchar_out(port, UART_TX);
		return;
	}
	if (uart_tx_stopped(port)) {
		__stop_tx(up);
		return;
	}
	kfifo_core* fifo = uart_tx_fifo(port);
	if (!port->line_state->tport.tx_page || kfifo_is_empty(fifo)) {
		__stop_tx(up);
		return;
	}
	u32 count = up->tx_burst;
	do {
		u8 c;
		if (!__kfifo_out(fifo, &c, 1))
			break;
		serial_out(up, UART_TX, c);
		port->counters.tx_chars++;
	} while (--count > 0);
	if (kfifo_len(fifo) < 256)
		uart_write_wakeup(port);
	if (kfifo_is_empty(fifo))
		__stop_tx(up);
}

void __start_tx(port8250* up)
{
	if (!(up->ier_shadow & UART_IER_THRI)) {
		up->ier_shadow |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier_shadow);
		if (up->bugs & UART_BUG_TXEN) {
			u16 lsr = serial8250_read_lsr(up);
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
}

void serial8250_read_char(port8250* up, u16 lsr)
{
	uart_port* port = &up->port;
	u8 ch = 0;
	if (lsr & UART_LSR_DR)
		ch = static_cast<u8>(serial_in(up, UART_RX));
	port->counters.rx_chars++;
	lsr |= up->lsr_pending;
	up->lsr_pending = 0;
	u8 flag = TTY_NORMAL;
	if (lsr & UART_LSR_BRK_ERROR_BITS) {
		if (lsr & UART_LSR_BI) {
			lsr &= static_cast<u16>(~(UART_LSR_FE | UART_LSR_PE));
			port->counters.breaks++;
			if ((port->flags & UPF_SAK) && port->line_state)
				do_SAK(port->line_state->tport.tty);
		} else if (lsr & UART_LSR_PE) {
			port->counters.parity_errors++;
		} else if (lsr & UART_LSR_FE) {
			port->counters.frame_errors++;
		}
		if (lsr & UART_LSR_OE)
			port->counters.overruns++;
		lsr &= static_cast<u16>(port->report_status_mask);
		if (lsr & UART_LSR_BI)
			flag = TTY_BREAK;
		else if (lsr & UART_LSR_PE)
			flag = TTY_PARITY;
		else if (lsr & UART_LSR_FE)
			flag = TTY_FRAME;
	}
	uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

u16 serial8250_rx_chars(port8250* up, u16 lsr)
{
	for (int max_count = 256; max_count > 0; max_count--) {
		serial8250_read_char(up, lsr);
		if (max_count == 1)
			break;
		lsr = serial_in(up, UART_LSR);
		if (!(lsr & (UART_LSR_DR | UART_LSR_BI)))
			break;
	}
	tty_flip_buffer_push(&up->port.line_state->tport);
	return lsr;
}

} // namespace

int serial8250_handle_irq(uart_port* port, unsigned int iir)
{
	port8250* up = up_to_8250(port);
	if (iir & UART_IIR_NO_INT)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	u16 status = serial8250_read_lsr(up);
	bool skip_rx = false;
	if (!(status & UART_LSR_DR) && (status & UART_LSR_FIFOE)) {
		serial8250_clear_fifos(up);
		serial_out(up, UART_FCR, up->fcr_shadow);
	} else if (!(status & 0x9e) && (port->status & (UPSTAT_AUTORTS | UPSTAT_AUTOCTS)) &&
		   !(port->report_status_mask & UART_LSR_DR)) {
		skip_rx = true;
	}
	if ((status & (UART_LSR_DR | UART_LSR_BI)) && !skip_rx && port->line_state)
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if ((status & UART_LSR_THRE) && (up->ier_shadow & UART_IER_THRI))
		serial8250_tx_chars(up);
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}

namespace {

int serial8250_default_handle_irq(uart_port* port)
{
	port8250* up = up_to_8250(port);
	return serial8250_handle_irq(port, serial_in(up, UART_IIR));
}

unsigned int serial8250_tx_empty(uart_port* port)
{
	port8250* up = up_to_8250(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	bool empty = (serial8250_read_lsr(up) & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY;
	spin_unlock_irqrestore(&port->lock, flags);
	return empty ? 1 : 0;
}

void serial8250_do_set_mctrl(uart_port* port, unsigned int mctrl)
{
	port8250* up = up_to_8250(port);
	serial_out(up, UART_MCR, mctrl_to_mcr(mctrl) | up->mcr_forced);
}

void serial8250_set_mctrl(uart_port* port, unsigned int mctrl)
{
	if (port->alt_write_modem_outputs)
		port->alt_write_modem_outputs(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

unsigned int serial8250_do_get_mctrl(uart_port* port)
{
	return msr_to_mctrl(serial8250_modem_status(up_to_8250(port)));
}

unsigned int serial8250_get_mctrl(uart_port* port)
{
	if (port->alt_read_modem_inputs)
		return port->alt_read_modem_inputs(port);
	return serial8250_do_get_mctrl(port);
}

void serial8250_stop_tx(uart_port* port) { __stop_tx(up_to_8250(port)); }

void serial8250_start_tx(uart_port* port)
{
	port8250* up = up_to_8250(port);
	if (!port->priority_char && (!port->line_state->tport.tx_page || kfifo_is_empty(uart_tx_fifo(port))))
		return;
	__start_tx(up);
}

void serial8250_stop_rx(uart_port* port)
{
	port8250* up = up_to_8250(port);
	up->ier_shadow &= static_cast<u8>(~(UART_IER_RLSI | UART_IER_RDI));
	port->report_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier_shadow);
}

void serial8250_enable_ms(uart_port* port)
{
	port8250* up = up_to_8250(port);
	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier_shadow |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier_shadow);
}

void serial8250_break_ctl(uart_port* port, int break_state)
{
	port8250* up = up_to_8250(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (break_state == -1)
		up->lcr_shadow |= UART_LCR_SBC;
	else
		up->lcr_shadow &= static_cast<u8>(~UART_LCR_SBC);
	serial_out(up, UART_LCR, up->lcr_shadow);
	spin_unlock_irqrestore(&port->lock, flags);
}

int serial8250_do_startup(uart_port* port)
{
	port8250* up = up_to_8250(port);
	const port_type& t = type_of(port->type);
	if (!port->tx_fifo_size)
		port->tx_fifo_size = t.fifo_size;
	if (!up->tx_burst)
		up->tx_burst = t.tx_loadsz;
	if (!up->capabilities)
		up->capabilities = t.flags;
	up->mcr_forced = 0;

	serial8250_clear_fifos(up);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
		pr_info("%s: LSR safety check engaged!\n", port->name);
		return -ENODEV;
	}

	if (port->irq && (port->flags & UPF_SHARE_IRQ))
		port->irq_request_flags |= IRQ_REQ_SHARED;
	int retval = up->attach_irq(up);
	if (retval)
		return retval;

	if (port->irq && !(port->flags & UPF_NO_THRE_TEST)) {
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		wait_for_xmitr(up, UART_LSR_THRE);
		serial_out(up, UART_IER, UART_IER_THRI);
		udelay(1);
		u32 iir1 = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_IER, UART_IER_THRI);
		udelay(1);
		u32 iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		spin_unlock_irqrestore(&port->lock, flags);
		if (!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT))
			up->bugs |= UART_BUG_THRE;
	}

	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (port->irq)
		port->modem_out |= TIOCM_OUT2;
	serial8250_set_mctrl(port, port->modem_out);
	serial_out(up, UART_IER, UART_IER_THRI);
	u16 lsr = static_cast<u16>(serial_in(up, UART_LSR));
	u32 iir = serial_in(up, UART_IIR);
	serial_out(up, UART_IER, 0);
	if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
		up->bugs |= UART_BUG_TXEN;
	else
		up->bugs &= static_cast<u16>(~UART_BUG_TXEN);
	spin_unlock_irqrestore(&port->lock, flags);

	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_pending = 0;
	up->msr_pending = 0;
	up->ier_shadow = UART_IER_RLSI | UART_IER_RDI;
	return 0;
}

int serial8250_startup(uart_port* port)
{
	if (port->alt_startup)
		return port->alt_startup(port);
	return serial8250_do_startup(port);
}

void serial8250_do_shutdown(uart_port* port)
{
	port8250* up = up_to_8250(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	up->ier_shadow = 0;
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&port->lock, flags);
	if (port->irq)
		synchronize_irq(port->irq);

	spin_lock_irqsave(&port->lock, flags);
	port->modem_out &= ~TIOCM_OUT2;
	serial8250_set_mctrl(port, port->modem_out);
	spin_unlock_irqrestore(&port->lock, flags);
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	if (port->irq)
		synchronize_irq(port->irq);
	up->detach_irq(up);
}

void serial8250_shutdown(uart_port* port)
{
	if (port->alt_shutdown)
		port->alt_shutdown(port);
	else
		serial8250_do_shutdown(port);
}

void serial8250_do_set_termios(uart_port* port, termios* t, const termios* old)
{
	port8250* up = up_to_8250(port);
	u8 cval = static_cast<u8>(tty_get_char_size(t->c_cflag) - 5);
	if (t->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (t->c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(t->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (t->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	unsigned int baud = uart_get_baud_rate(port, t, old, port->uartclk / 16 / 0xffff,
					       (port->uartclk + port->uartclk / 100) / 16);
	unsigned int quot = uart_get_divisor(port, baud);
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	up->lcr_shadow = cval;
	if ((up->capabilities & UART_CAP_FIFO) && port->tx_fifo_size > 1 && baud < 2400)
		up->fcr_shadow &= static_cast<u8>(~UART_FCR_TRIGGER_MASK);
	uart_update_timeout(port, t->c_cflag, baud);

	port->report_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (t->c_iflag & INPCK)
		port->report_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (t->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->report_status_mask |= UART_LSR_BI;
	port->drop_status_mask = 0;
	if (t->c_iflag & IGNPAR)
		port->drop_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (t->c_iflag & IGNBRK) {
		port->drop_status_mask |= UART_LSR_BI;
		if (t->c_iflag & IGNPAR)
			port->drop_status_mask |= UART_LSR_OE;
	}
	if (!(t->c_cflag & CREAD))
		port->drop_status_mask |= UART_LSR_DR;

	up->ier_shadow &= static_cast<u8>(~UART_IER_MSI);
	if (!(up->bugs & UART_BUG_NOMSR) && ((t->c_cflag & CRTSCTS) || !(t->c_cflag & CLOCAL)))
		up->ier_shadow |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier_shadow |= UART_IER_UUE;
	serial_out(up, UART_IER, up->ier_shadow);

	serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
	default_divisor_write(up, quot);
	serial_out(up, UART_LCR, cval);
	if (up->fcr_shadow & UART_FCR_ENABLE_FIFO)
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_FCR, up->fcr_shadow);
	serial8250_set_mctrl(port, port->modem_out);
	spin_unlock_irqrestore(&port->lock, flags);

	if ((t->c_cflag & CBAUD) != B0)
		tty_termios_encode_baud_rate(t, baud, baud);
}

void serial8250_set_termios(uart_port* port, termios* t, const termios* old)
{
	if (port->alt_apply_termios)
		port->alt_apply_termios(port, t, old);
	else
		serial8250_do_set_termios(port, t, old);
}

void serial8250_do_set_ldisc(uart_port* port, termios* t)
{
	port8250* up = up_to_8250(port);
	if (!(t->c_cflag & CRTSCTS) && (t->c_cflag & CLOCAL)) {
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		up->ier_shadow &= static_cast<u8>(~UART_IER_MSI);
		serial_out(up, UART_IER, up->ier_shadow);
		spin_unlock_irqrestore(&port->lock, flags);
	}
}

const char* serial8250_type(uart_port* port) { return type_of(port->type).name; }

void serial8250_release_port(uart_port*) {}
int serial8250_request_port(uart_port*) { return 0; }

void serial8250_config_port(uart_port* port, int flags)
{
	port8250* up = up_to_8250(port);
	if (flags & UART_CONFIG_TYPE)
		serial8250_autoconfig(up);
	up->fcr_shadow = type_of(port->type).fcr;
}

int serial8250_verify_port(uart_port*, serial_struct* ss)
{
	if (ss->irq < 0 || ss->baud_base < 9600 || static_cast<unsigned int>(ss->type) > PORT_MAX_8250 ||
	    ss->type == 5 || ss->type == 9)
		return -EINVAL;
	return 0;
}

} // namespace

const uart_chip_ops serial8250_ops = {
	.tx_drained = serial8250_tx_empty,
	.write_modem_outputs = serial8250_set_mctrl,
	.read_modem_inputs = serial8250_get_mctrl,
	.halt_tx = serial8250_stop_tx,
	.kick_tx = serial8250_start_tx,
	.halt_rx = serial8250_stop_rx,
	.enable_modem_irq = serial8250_enable_ms,
	.set_break = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.apply_termios = serial8250_set_termios,
	.ldisc_changed = serial8250_do_set_ldisc,
	.type_name = serial8250_type,
	.release_resources = serial8250_release_port,
	.claim_resources = serial8250_request_port,
	.configure = serial8250_config_port,
	.check_settings = serial8250_verify_port,
};

void serial8250_init_port(port8250* up)
{
	uart_port* port = &up->port;
	spin_lock_init(&port->lock);
	port->ops = &serial8250_ops;
	INIT_LIST_HEAD(&up->chain_link);
}

void serial8250_set_defaults(port8250* up)
{
	uart_port* port = &up->port;
	if (port->flags & UPF_FIXED_TYPE) {
		const port_type& t = type_of(port->type);
		if (!port->tx_fifo_size)
			port->tx_fifo_size = t.fifo_size;
		if (!up->tx_burst)
			up->tx_burst = t.tx_loadsz;
		if (!up->capabilities)
			up->capabilities = t.flags;
	}
	port->reg_read = serial8250_in;
	port->reg_write = serial8250_out;
	port->irq_handler = serial8250_default_handle_irq;
	if (!up->lsr_keep_mask)
		up->lsr_keep_mask = UART_LSR_BRK_ERROR_BITS;
}

} // namespace tarvo
