/* The serial requests on the second line (ttyS1, a 16550A at 0x2f8, IRQ
 * 3): serial settings read and written with and without CAP_SYS_ADMIN,
 * reconfiguration, transmitter status, RS485 and ISO 7816 on a chip
 * without them, and a wait for a modem change cut short by a signal. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct serial_settings {
	int type, line;
	unsigned int port;
	int irq, flags, xmit_fifo_size, custom_divisor, baud_base;
	unsigned short close_delay;
	char io_type, reserved;
	int hub6;
	unsigned short closing_wait, closing_wait2;
	unsigned char* iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};

static int failures;

static void check(int ok, const char* what)
{
	printf("check %s: %s\n", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static void on_alarm(int sig) { (void)sig; }

/* One settings change that must be refused with `err`. */
#define KEEP (-1000)
struct change {
	int baud_base, irq, close_delay;
};

static void refused(int fd, const struct serial_settings* base, struct change c, int err, const char* what)
{
	struct serial_settings s = *base;
	if (c.baud_base != KEEP)
		s.baud_base = c.baud_base;
	if (c.irq != KEEP)
		s.irq = c.irq;
	if (c.close_delay != KEEP)
		s.close_delay = (unsigned short)c.close_delay;
	check(ioctl(fd, TIOCSSERIAL, &s) == -1 && errno == err, what);
}

/* Raises or drops one capability of the effective set. */
static int set_capability(int cap, int on)
{
	struct { uint32_t version; int pid; } head = {0x20080522, 0};
	struct { uint32_t effective, permitted, inheritable; } data[2];
	if (syscall(SYS_capget, &head, data))
		return -1;
	if (on)
		data[0].effective |= 1u << cap;
	else
		data[0].effective &= ~(1u << cap);
	return (int)syscall(SYS_capset, &head, data);
}

/* "sak": a session on ttyS1 whose line takes a break as the secure
 * attention key; the harness sends the break, and both processes of the
 * session must end by SIGKILL while this process, outside it, reaps them. */
static int sak_session(void)
{
	int ready[2];
	if (pipe(ready))
		return 1;
	pid_t leader = fork();
	if (leader == 0) {
		close(ready[0]);
		setsid();
		int fd = open("/dev/ttyS1", O_RDWR); /* becomes the controlling terminal */
		struct serial_settings ss;
		if (fd < 0 || ioctl(fd, TIOCGSERIAL, &ss))
			_exit(2);
		ss.flags |= 0x4; /* a break is the secure attention key */
		if (ioctl(fd, TIOCSSERIAL, &ss))
			_exit(3);
		pid_t member = fork();
		if (member == 0) {
			for (;;)
				pause();
		}
		(void)write(ready[1], &member, sizeof(member));
		for (;;)
			pause();
	}
	close(ready[1]);
	pid_t member = 0;
	check(read(ready[0], &member, sizeof(member)) == sizeof(member), "the session is set up");
	printf("sak: ready, leader %d member %d\n", leader, member);
	fflush(stdout);
	int status = 0;
	check(waitpid(leader, &status, 0) == leader && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
	      "the session leader was killed");
	/* The member was handed to this process when its parent died. */
	int member_status = 0;
	pid_t reaped = waitpid(member, &member_status, 0);
	check(reaped == member && WIFSIGNALED(member_status) && WTERMSIG(member_status) == SIGKILL,
	      "the other process of the session was killed");
	printf("serialtest: %s\n", failures ? "FAILED" : "all passed");
	return failures ? 1 : 0;
}

int main(int argc, char** argv)
{
	mkdir("/dev", 0755);
	check(mknod("/dev/ttyS1", S_IFCHR | 0600, makedev(4, 65)) == 0 || errno == EEXIST, "make /dev/ttyS1");
	if (argc > 1 && !strcmp(argv[1], "sak"))
		return sak_session();
	int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	check(fd >= 0, "open /dev/ttyS1");
	if (fd < 0)
		return 1;
	struct serial_settings ss, got;
	check(sizeof(ss) == 72, "the settings record is 72 bytes");
	check(ioctl(fd, TIOCGSERIAL, &ss) == 0, "read the serial settings");
	printf("serial: type %d line %d port %#x irq %d baud_base %d close_delay %u closing_wait %u flags %#x\n",
	       ss.type, ss.line, ss.port, ss.irq, ss.baud_base, ss.close_delay, ss.closing_wait, ss.flags);
	check(ss.type == 4 && ss.line == 1 && ss.port == 0x2f8 && ss.irq == 3 && ss.baud_base == 115200,
	      "a 16550A at 0x2f8, IRQ 3, 115200 base");
	check(ss.close_delay == 50 && ss.closing_wait == 3000, "close delay 0.5 s, closing wait 30 s");

	/* The administrator changes the delays and a custom divisor. */
	struct serial_settings want = ss;
	want.close_delay = 100;
	want.closing_wait = 0xffff;
	want.custom_divisor = 3;
	want.flags = (ss.flags & ~0x1030) | 0x0030; /* speed: custom */
	check(ioctl(fd, TIOCSSERIAL, &want) == 0, "write the serial settings");
	check(ioctl(fd, TIOCGSERIAL, &got) == 0 && got.close_delay == 100 && got.closing_wait == 0xffff &&
	      got.custom_divisor == 3 && (got.flags & 0x1030) == 0x30, "they read back");
	want.flags = ss.flags;
	want.custom_divisor = 0;
	check(ioctl(fd, TIOCSSERIAL, &want) == 0, "the custom speed is taken back");

	refused(fd, &ss, (struct change){0, KEEP, KEEP}, EINVAL, "a base rate of 0 is EINVAL");
	refused(fd, &ss, (struct change){4800, KEEP, KEEP}, EINVAL, "a base rate below 9600 is EINVAL");
	refused(fd, &ss, (struct change){KEEP, -1, KEEP}, EINVAL, "a negative IRQ is EINVAL");

	/* Requests this chip has no part in. */
	unsigned char rs485[32];
	memset(rs485, 0xee, sizeof(rs485));
	check(ioctl(fd, 0x542E, rs485) == 0, "read the RS485 settings");
	int zero = 1;
	for (unsigned i = 0; i < sizeof(rs485); i++)
		zero &= rs485[i] == 0;
	check(zero, "RS485 is off");
	rs485[0] = 1;
	check(ioctl(fd, 0x542F, rs485) == -1 && errno == ENOTTY, "a chip without RS485 refuses it with ENOTTY");
	unsigned char iso[40];
	check(ioctl(fd, 0x80285442, iso) == -1 && errno == ENOTTY, "ISO 7816 is ENOTTY");
	unsigned int lsr = 0;
	check(ioctl(fd, 0x5459, &lsr) == 0 && lsr == 1, "the transmitter is empty");

	/* A wait for a modem change ends with the signal that interrupts it. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, NULL);
	pid_t parent = getpid();
	pid_t child = fork();
	if (child == 0) {
		struct timespec pause = {0, 300000000};
		nanosleep(&pause, NULL);
		kill(parent, SIGALRM);
		_exit(0);
	}
	check(ioctl(fd, TIOCMIWAIT, TIOCM_CD | TIOCM_CTS) == -1 && errno == EINTR, "TIOCMIWAIT ends with EINTR");
	waitpid(child, NULL, 0);

	/* Reconfiguration finds the same chip again. */
	check(ioctl(fd, 0x5453, 0) == 0, "reconfigure the line");
	check(ioctl(fd, TIOCGSERIAL, &got) == 0 && got.type == 4, "it is still a 16550A");
	check(write(fd, "x", 1) == 1, "the line writes after reconfiguration");

	/* Without CAP_SYS_ADMIN only the user flags and the divisor move. */
	check(ioctl(fd, TIOCGSERIAL, &ss) == 0, "read the settings again");
	check(set_capability(21, 0) == 0, "drop CAP_SYS_ADMIN");
	refused(fd, &ss, (struct change){KEEP, KEEP, 7}, EPERM, "a user cannot change the close delay");
	refused(fd, &ss, (struct change){KEEP, 4, KEEP}, EPERM, "a user cannot change the IRQ");
	want = ss;
	want.flags = (ss.flags & ~0x1030) | 0x10; /* speed: high */
	int r = ioctl(fd, TIOCSSERIAL, &want);
	if (r)
		printf("serial: user speed flags: errno %d\n", errno);
	check(r == 0, "a user may set the speed flags");
	check(ioctl(fd, TIOCGSERIAL, &got) == 0 && (got.flags & 0x1030) == 0x10, "they read back");
	want.flags = ss.flags;
	check(ioctl(fd, TIOCSSERIAL, &want) == 0, "and clear them");
	check(ioctl(fd, 0x5453, 0) == -1 && errno == EPERM, "a user cannot reconfigure");
	check(set_capability(21, 1) == 0, "take CAP_SYS_ADMIN back");

	/* Reconfiguration needs the only opener. */
	int second = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	check(second >= 0 && ioctl(fd, 0x5453, 0) == -1 && errno == EBUSY, "reconfiguration with two openers is EBUSY");
	close(second);
	close(fd);
	printf("serialtest: %s\n", failures ? "FAILED" : "all passed");
	return failures ? 1 : 0;
}
