// The serial line through the tty layer: a kernel opener of ttyS0 writes
// through n_tty and the interrupt-driven 8250, then reads a line the
// harness types on QEMU's serial input (echoed back by n_tty).
#include <tarvo/err.h>
#include <tarvo/serial_8250.h>
#include <tarvo/string.h>
#include <tarvo/tty.h>

#include "ktest.h"

namespace tarvo {

namespace {

tty* open_ttyS0()
{
	tty* t = tty_kopen_exclusive(tty_mkdev(4, 64));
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

void close_tty(tty* t)
{
	tty_lock(t);
	t->ops->close(t, nullptr);
	tty_unlock(t);
	tty_kclose(t);
}

} // namespace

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
