// The serial line through the tty layer: a kernel opener of ttyS0 writes
// through n_tty and the interrupt-driven 8250, then reads a line the
// harness types on QEMU's serial input (echoed back by n_tty).
#include <tarvo/err.h>
#include <tarvo/fs.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/serial_8250.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include "ktest.h"

namespace tarvo {

namespace {

tty* open_ttyS(int line)
{
	tty* t = tty_kopen_exclusive(tty_mkdev(4, 64 + line));
	if (IS_ERR(t))
		return t;
	int err = t->ops->open(t, nullptr);
	tty_unlock(t);
	if (err) {
		tty_kclose(t);
		return static_cast<tty*>(ERR_PTR(err));
	}
	return t;
}

tty* open_ttyS0() { return open_ttyS(0); }

void close_tty(tty* t)
{
	tty_lock(t);
	t->ops->close(t, nullptr);
	tty_unlock(t);
	tty_kclose(t);
}

} // namespace

KTEST(tty_console_routes_to_ttyS0)
{
	// /dev/console (5, 1) opens the line of the preferred console.
	file f;
	memset(&f, 0, sizeof(f));
	int index = -1;
	mutex_lock(&tty_global_mutex);
	tty_driver* d = tty_find_driver(tty_mkdev(5, 1), &f, &index);
	mutex_unlock(&tty_global_mutex);
	KEXPECT(!IS_ERR(d));
	if (IS_ERR(d))
		return;
	KEXPECT(d == serial8250_reg.tty_drv);
	KEXPECT(index == 0);
	tty_driver_kref_put(d);
	// Without a file there is no console tty.
	mutex_lock(&tty_global_mutex);
	d = tty_find_driver(tty_mkdev(5, 1), nullptr, &index);
	mutex_unlock(&tty_global_mutex);
	KEXPECT(PTR_ERR(d) == -ENODEV);
}

KTEST(tty_serial_line)
{
	tty* t = open_ttyS0();
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	// The console's line settings carried over to the line.
	KEXPECT(tty_termios_baud_rate(&t->settings) == 115200);
	KEXPECT(t->settings.c_lflag & ICANON);

	const char hello[] = "tty_serial: written through n_tty\n";
	KEXPECT(tty_kernel_write(t, nullptr, reinterpret_cast<const u8*>(hello), sizeof(hello) - 1) ==
		static_cast<ssize_t>(sizeof(hello) - 1));
	tty_wait_until_sent(t, 100);
	pr_info("tty_serial: ready\n");

	u8 buf[64];
	memset(buf, 0, sizeof(buf));
	ssize_t n = tty_kernel_read(t, nullptr, buf, sizeof(buf) - 1);
	KEXPECT(n == 11);
	KEXPECT(memcmp(buf, "typed-line\n", 11) == 0);
	pr_info("tty_serial: read %d bytes: %s", static_cast<int>(n), reinterpret_cast<char*>(buf));
	close_tty(t);
}

} // namespace tarvo

namespace tarvo {

namespace {

// A 1 MiB burst sent by the harness arrives whole and in order at 115200
// baud: the line is raw (no mapping, no echo) and every byte is
// '!' + i % 91.
void serial_burst(int line)
{
	tty* t = open_ttyS(line);
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	termios raw = t->settings;
	raw.c_iflag = 0;
	raw.c_oflag = 0;
	raw.c_lflag = 0;
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	tty_termios_encode_baud_rate(&raw, 115200, 115200);
	tty_set_termios(t, &raw);
	KEXPECT(tty_termios_baud_rate(&t->settings) == 115200);
	pr_info("tty_serial: burst ready on ttyS%d\n", line);

	constexpr size_t total = 1 << 20;
	static u8 buf[4096];
	size_t got = 0;
	size_t bad = 0;
	while (got < total) {
		ssize_t n = tty_kernel_read(t, nullptr, buf, sizeof(buf));
		if (n <= 0)
			break;
		for (ssize_t i = 0; i < n; i++)
			if (buf[i] != static_cast<u8>('!' + (got + static_cast<size_t>(i)) % 91))
				bad++;
		got += static_cast<size_t>(n);
	}
	serial_icounter ic;
	tty_get_icount(t, &ic);
	pr_info("tty_serial: burst %zu bytes, %zu wrong, overruns %d, buffer overruns %d\n", got, bad, ic.overrun,
		ic.buf_overrun);
	KEXPECT(got == total);
	KEXPECT(bad == 0);
	KEXPECT(ic.overrun == 0 && ic.buf_overrun == 0);
	close_tty(t);
}

} // namespace

// Typed on the console's own line (QEMU's standard input).
KTEST(tty_serial_burst) { serial_burst(0); }
// Sent through a socket that backs the second line.
KTEST(tty_serial_burst_second_line) { serial_burst(1); }

} // namespace tarvo

namespace tarvo {

// 1 MiB typed while nobody reads: the line discipline and the flip
// buffers keep what their limits allow, the rest is counted as dropped,
// and the line still works afterwards.
KTEST(tty_serial_flood)
{
	tty* t = open_ttyS0();
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	termios raw = t->settings;
	raw.c_iflag = 0;
	raw.c_oflag = OPOST | ONLCR;
	raw.c_lflag = 0;
	raw.c_cc[VMIN] = 0;
	raw.c_cc[VTIME] = 0;
	tty_set_termios(t, &raw);
	pr_info("tty_serial: flood ready\n");

	serial_icounter ic;
	for (int i = 0; i < 600; i++) {
		tty_get_icount(t, &ic);
		if (ic.rx >= (1 << 20))
			break;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(10);
	}
	static u8 buf[4096];
	size_t kept = 0;
	for (;;) {
		ssize_t n = tty_kernel_read(t, nullptr, buf, sizeof(buf));
		if (n <= 0)
			break;
		kept += static_cast<size_t>(n);
	}
	tty_get_icount(t, &ic);
	pr_info("tty_serial: flood rx %d, kept %zu, dropped %d\n", ic.rx, kept, ic.buf_overrun);
	KEXPECT(ic.rx == (1 << 20));
	KEXPECT(kept > 4095);
	KEXPECT(kept + static_cast<size_t>(ic.buf_overrun) == (1 << 20));
	const char done[] = "tty_serial: flood survived\n";
	KEXPECT(tty_kernel_write(t, nullptr, reinterpret_cast<const u8*>(done), sizeof(done) - 1) ==
		static_cast<ssize_t>(sizeof(done) - 1));
	tty_wait_until_sent(t, 100);
	close_tty(t);
}

} // namespace tarvo
