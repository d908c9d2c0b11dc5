/* The kernel log from user mode, run as the first program: /dev/kmsg
 * (character device 1:11) returns one extended record per read and stores
 * what is written with the level and facility of a "<N>" prefix; its
 * seeks, polls, lost-record report, rate limit and write modes; who may
 * read the log through /dev/kmsg, /proc/kmsg and the syslog call under
 * "dmesg_restrict"; and two /proc/kmsg readers that share the log's one
 * reading position, each record going to one of them. Lines
 * "kmsgtest: <what>: got ..." for failed checks, then "kmsgtest: all
 * passed" only when every check passed; the exit status counts the
 * failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#define TEST_NAME "kmsgtest"
#include "check.h"
#include "in_child.h"

enum { CAP_SYSLOG_BIT = 34 };

static char buf[8192];

static long write_text(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = raw(SYS_write, fd, (long)text, (long)strlen(text), 0, 0);
	close(fd);
	return n;
}

static long kmsg_write(int fd, const char* text) { return raw(SYS_write, fd, (long)text, (long)strlen(text), 0, 0); }

/* One record into buf, zero-terminated: the read's result. */
static long kmsg_read(int fd, size_t size)
{
	long n = raw(SYS_read, fd, (long)buf, (long)size, 0, 0);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* The text after the header of the record in buf ("prefix,seq,usec,-;"). */
static const char* record_text(void)
{
	char* semi = strchr(buf, ';');
	return semi ? semi + 1 : "";
}

static int record_prefix(void) { return atoi(buf); }

/* The next record a program wrote (facility above 0): the kernel's own may
 * come between. */
static long read_user_record(int fd)
{
	long n;
	while ((n = kmsg_read(fd, sizeof(buf))) > 0 && record_prefix() < 8)
		;
	return n;
}

/* Reads what is there without waiting; whether a record had the text. */
static int drain(int fd, const char* text)
{
	int flags = fcntl(fd, F_GETFL), found = 0;
	fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	long n;
	while ((n = kmsg_read(fd, sizeof(buf))) > 0 || n == -EPIPE)
		found |= n > 0 && text && !strcmp(record_text(), text);
	fcntl(fd, F_SETFL, flags);
	return found;
}

static long poll_mask(int fd)
{
	struct pollfd p = {fd, POLLIN | POLLRDNORM | POLLPRI, 0};
	long n = raw(SYS_poll, (long)&p, 1, 0, 0, 0);
	return n < 0 ? n : p.revents;
}

/* Written messages come back with the level and facility of their prefix,
 * and bytes that are not plain text escaped. */
static void write_and_read_back(int fd)
{

	static const struct {
		const char* written;
		int prefix; /* facility x 8 + level */
		const char* stored;
	} cases[] = {
		{"<12>hello\n", 12, "hello\n"},
		{"<3>x\n", 11, "x\n"}, /* a zero facility becomes user (1) */
		{"<abc>x\n", 12, "<abc>x\n"},
		{"<30>daemon\n", 30, "daemon\n"},
		{"<6>tab\there\n", 14, "tab\\x09here\n"},
		{"<6>back\\slash\n", 14, "back\\x5cslash\n"},
	};
	check("seek to the end", raw(SYS_lseek, fd, 0, SEEK_END, 0, 0), 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		check("a written message", kmsg_write(fd, cases[i].written), (long)strlen(cases[i].written));
		check("one record per read", read_user_record(fd) > 0, 1);
		check("its facility and level", record_prefix(), cases[i].prefix);
		if (strcmp(record_text(), cases[i].stored)) {
			printf("kmsgtest: %.*s read back as %s", (int)strlen(cases[i].written) - 1, cases[i].written, buf);
			failures++;
		}
	}
	char big[1100];
	memset(big, 'z', sizeof(big));
	check("a write above 1024 bytes", raw(SYS_write, fd, (long)big, 1025, 0, 0), -EINVAL);
	check("a bad buffer", raw(SYS_write, fd, 0, 10, 0, 0), -EFAULT);
}

/* A read too small for the record consumes it; the positions of seek. */
static void small_reads_and_seeks(int fd)
{
	drain(fd, NULL);
	kmsg_write(fd, "<6>a record that needs more than ten bytes\n");
	check("a 10-byte read", kmsg_read(fd, 10), -EINVAL);
	check("the record was consumed", drain(fd, "a record that needs more than ten bytes\n"), 0);
	check("no readable record", poll_mask(fd), 0);
	kmsg_write(fd, "<6>kmsgtest: poll me\n");
	check("a readable record", poll_mask(fd), POLLIN | POLLRDNORM);
	read_user_record(fd);

	check("a non-zero offset", raw(SYS_lseek, fd, 1, SEEK_SET, 0, 0), -ESPIPE);
	check("seek from the current position", raw(SYS_lseek, fd, 0, SEEK_CUR, 0, 0), -EINVAL);
	check("seek to the start", raw(SYS_lseek, fd, 0, SEEK_SET, 0, 0), 0);
	kmsg_read(fd, sizeof(buf));
	check("the oldest record is the banner", strstr(record_text(), "Tarvo version") != NULL, 1);

	check("clear the log", raw(SYS_syslog, 5, 0, 0, 0, 0), 0);
	kmsg_write(fd, "<6>after the clear\n");
	check("seek to the data", raw(SYS_lseek, fd, 0, SEEK_DATA, 0, 0), 0);
	read_user_record(fd);
	check("the first record after the clear", strcmp(record_text(), "after the clear\n"), 0);
}

/* A reader overtaken by the ring learns it once: poll shows an error,
 * read fails with EPIPE, and the next read returns the oldest record. */
static void lost_records(void)
{
	int reader = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	int writer = open("/dev/kmsg", O_WRONLY);
	check("writes without a limit", write_text("/proc/sys/kernel/printk_devkmsg", "on\n"), 3);
	char line[1001];
	memset(line, 'f', sizeof(line) - 1);
	memcpy(line, "<7>", 3); /* below the console level: not printed */
	line[sizeof(line) - 2] = '\n';
	line[sizeof(line) - 1] = 0;
	long size = raw(SYS_syslog, 10, 0, 0, 0, 0);
	for (long done = 0; done < 2 * size; done += (long)strlen(line))
		kmsg_write(writer, line);
	check("poll of an overtaken reader", poll_mask(reader), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
	check("read of an overtaken reader", kmsg_read(reader, sizeof(buf)), -EPIPE);
	check("the next read", kmsg_read(reader, sizeof(buf)) > 0, 1);
	check("limit again", write_text("/proc/sys/kernel/printk_devkmsg", "ratelimit\n"), 10);
	close(reader);
	close(writer);
}

/* Ten writes of one open file in a burst are stored; the rest are counted
 * and reported when it is closed. */
static void rate_limited_writes(void)
{
	int reader = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	raw(SYS_lseek, reader, 0, SEEK_END, 0, 0);
	int writer = open("/dev/kmsg", O_WRONLY);
	for (int i = 0; i < 15; i++)
		check("a limited write", kmsg_write(writer, "<6>kmsgtest: burst\n"), 19);
	close(writer);
	int stored = 0;
	while (kmsg_read(reader, sizeof(buf)) > 0)
		stored += !strcmp(record_text(), "kmsgtest: burst\n");
	check("stored in a burst", stored, 10);
	close(reader);

	check("writes off", write_text("/proc/sys/kernel/printk_devkmsg", "off\n"), 4);
	check("open while off", open("/dev/kmsg", O_WRONLY) < 0 ? -errno : 0, -EPERM);
	check("writes limited", write_text("/proc/sys/kernel/printk_devkmsg", "ratelimit\n"), 10);
}

/* ---- Who may read the log ---------------------------------------------------- */

/* Operations a child tries; each returns 0 or a negative error. */
static long open_kmsg(int flags)
{
	int fd = open("/dev/kmsg", flags);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}
static long kmsg_read_only(void) { return open_kmsg(O_RDONLY); }
static long kmsg_write_only(void) { return open_kmsg(O_WRONLY); }
static long proc_kmsg(void)
{
	int fd = open("/proc/kmsg", O_RDONLY);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}
static long syslog_action(int action)
{
	long n = raw(SYS_syslog, action, (long)buf, sizeof(buf), 0, 0);
	return n < 0 ? n : 0;
}
static long syslog_close(void) { return syslog_action(0); }
static long syslog_open(void) { return syslog_action(1); }
static long syslog_read_all(void) { return syslog_action(3); }
static long syslog_unread(void) { return syslog_action(9); }
static long syslog_size(void) { return syslog_action(10); }

enum who { USER, ADMIN_WITHOUT_SYSLOG };

static int become_user(void) { return setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000); }

/* Root without the syslog capability (the administrator's stays). */
static int drop_syslog(void)
{
	struct { unsigned version; int pid; } header = {0x20080522, 0};
	struct { unsigned effective, permitted, inheritable; } caps[2];
	if (syscall(SYS_capget, &header, caps))
		return 1;
	caps[CAP_SYSLOG_BIT / 32].effective &= ~(1u << (CAP_SYSLOG_BIT % 32));
	caps[CAP_SYSLOG_BIT / 32].permitted &= ~(1u << (CAP_SYSLOG_BIT % 32));
	return syscall(SYS_capset, &header, caps) != 0;
}

static long as(enum who who, long (*op)(void)) { return in_child(who == USER ? become_user : drop_syslog, op); }

static void permissions(void)
{
	static const struct {
		const char* what;
		const char* restrict_value;
		enum who who;
		long (*op)(void);
		long want;
	} cases[] = {
		{"restricted: a user reads /dev/kmsg", "1", USER, kmsg_read_only, -EPERM},
		{"restricted: a user writes /dev/kmsg", "1", USER, kmsg_write_only, 0},
		{"restricted: a user reads the log", "1", USER, syslog_read_all, -EPERM},
		{"restricted: a user asks the buffer size", "1", USER, syslog_size, -EPERM},
		{"restricted: the administrator without the syslog capability", "1", ADMIN_WITHOUT_SYSLOG, syslog_size,
		 -EPERM},
		{"restricted: ... reads /dev/kmsg", "1", ADMIN_WITHOUT_SYSLOG, kmsg_read_only, -EPERM},
		{"restricted: ... opens /proc/kmsg", "1", ADMIN_WITHOUT_SYSLOG, proc_kmsg, -EPERM},
		{"open: a user reads /dev/kmsg", "0", USER, kmsg_read_only, 0},
		{"open: a user reads the log", "0", USER, syslog_read_all, 0},
		{"open: a user asks the buffer size", "0", USER, syslog_size, 0},
		{"open: a user asks the unread size", "0", USER, syslog_unread, -EPERM},
		{"open: a user's syslog open", "0", USER, syslog_open, -EPERM},
		{"open: a user's syslog close", "0", USER, syslog_close, -EPERM},
		{"open: the administrator without the syslog capability opens /proc/kmsg", "0", ADMIN_WITHOUT_SYSLOG,
		 proc_kmsg, -EPERM},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		write_text("/proc/sys/kernel/dmesg_restrict", cases[i].restrict_value);
		check(cases[i].what, as(cases[i].who, cases[i].op), cases[i].want);
	}
	write_text("/proc/sys/kernel/dmesg_restrict", "1");
	check("root opens /proc/kmsg", proc_kmsg(), 0);
	check("console level 0", raw(SYS_syslog, 8, 0, 0, 0, 0), -EINVAL);
	check("console level 9", raw(SYS_syslog, 8, 0, 9, 0, 0), -EINVAL);
}

/* ---- /proc/kmsg readers share one position ------------------------------------- */

enum { MARKS = 200, READERS = 2 };

/* A reader child: counts the marks it reads; once the parent has closed
 * the pipe, it reads on until nothing is left and sends its counts back. */
static void proc_kmsg_reader(int done_fd, int result_fd)
{
	static unsigned char seen[MARKS];
	int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	int finishing = 0;
	for (;;) {
		long n = read(fd, buf, sizeof(buf) - 1);
		if (n > 0) {
			buf[n] = 0;
			for (char* p = buf; (p = strstr(p, "kmsgtest: mark ")); p++) {
				int i = atoi(p + 15);
				if (i >= 0 && i < MARKS && seen[i] < 255)
					seen[i]++;
			}
			continue;
		}
		if (finishing)
			break;
		struct pollfd done = {done_fd, POLLIN, 0};
		finishing = poll(&done, 1, 0) == 1;
		sched_yield();
	}
	write(result_fd, seen, sizeof(seen));
	_exit(0);
}

static void shared_proc_reader(void)
{
	int fd = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	check("drain /proc/kmsg", fd >= 0, 1);
	while (read(fd, buf, sizeof(buf)) > 0)
		;
	close(fd);
	int done[2], results[READERS][2];
	pipe(done);
	pid_t pids[READERS];
	for (int r = 0; r < READERS; r++) {
		pipe(results[r]);
		fflush(stdout);
		pids[r] = fork();
		if (pids[r] == 0) {
			close(done[1]);
			proc_kmsg_reader(done[0], results[r][1]);
		}
		close(results[r][1]);
	}
	int writer = open("/dev/kmsg", O_WRONLY);
	write_text("/proc/sys/kernel/printk_devkmsg", "on\n");
	for (int i = 0; i < MARKS; i++) {
		char line[64];
		snprintf(line, sizeof(line), "<7>kmsgtest: mark %d\n", i);
		kmsg_write(writer, line);
	}
	write_text("/proc/sys/kernel/printk_devkmsg", "ratelimit\n");
	close(writer);
	close(done[1]);
	/* A reader may sleep in a read that found the log empty after the
	 * other took the last record: new records wake it. */
	int counts[MARKS] = {0};
	for (int r = 0; r < READERS; r++) {
		while (waitpid(pids[r], NULL, WNOHANG) == 0) {
			write_text("/dev/kmsg", "<7>kmsgtest: wake\n");
			usleep(10000);
		}
		unsigned char seen[MARKS] = {0};
		read(results[r][0], seen, sizeof(seen));
		for (int i = 0; i < MARKS; i++)
			counts[i] += seen[i];
	}
	int wrong = 0;
	for (int i = 0; i < MARKS; i++)
		wrong += counts[i] != 1;
	check("records read other than once by the readers together", wrong, 0);
}

int main(void)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL))
		printf("kmsgtest: cannot mount proc: %d\n", errno);
	if (mknod("/dev/kmsg", S_IFCHR | 0666, makedev(1, 11)) || chmod("/dev/kmsg", 0666))
		printf("kmsgtest: cannot make /dev/kmsg: %d\n", errno);
	int fd = open("/dev/kmsg", O_RDWR);
	check("open /dev/kmsg", fd >= 0, 1);
	check("writes without a limit", write_text("/proc/sys/kernel/printk_devkmsg", "on\n"), 3);
	write_and_read_back(fd);
	small_reads_and_seeks(fd);
	check("limit again", write_text("/proc/sys/kernel/printk_devkmsg", "ratelimit\n"), 10);
	close(fd);
	permissions();
	shared_proc_reader();
	rate_limited_writes();
	lost_records();
	if (!failures)
		printf("kmsgtest: all passed\n");
	fflush(stdout);
	return failures ? 1 : 0;
}
