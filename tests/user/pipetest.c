/* Pipes, FIFOs, fcntl and the generic ioctls checked from user mode: small
 * writes merging into one buffer, packet pipes, pipe sizes and the per-user
 * limits, EPIPE with SIGPIPE, writes up to PIPE_BUF staying whole, the FIFO
 * open rules, descriptor and status flags, file owners and signal-driven
 * I/O, and the getdents64 record layout. Runs as the first program; the
 * last line is "pipetest: all passed" when no check failed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define TEST_NAME "pipetest"
#include "check.h"

enum { PAGE = 4096, SET_SIG = 10, GET_SIG = 11, SET_OWN_EX = 15, GET_OWN_EX = 16 };
enum { SET_PIPE_SZ = 1031, GET_PIPE_SZ = 1032 };
enum { NOBODY = 1000 };

static char buf[3 * 65536];

static long fcntl3(int fd, int cmd, long arg) { return raw(SYS_fcntl, fd, cmd, arg, 0, 0); }
static long wr(int fd, const void* p, size_t n) { return raw(SYS_write, fd, (long)p, (long)n, 0, 0); }
static long rd(int fd, void* p, size_t n) { return raw(SYS_read, fd, (long)p, (long)n, 0, 0); }
static long new_pipe(int fds[2], int flags) { return raw(SYS_pipe2, (long)fds, flags, 0, 0, 0); }
static long pipe_size(int fd) { return fcntl3(fd, GET_PIPE_SZ, 0); }

static void close_pair(int fds[2])
{
	close(fds[0]);
	close(fds[1]);
}

static long nread(int fd)
{
	int n = -1;
	long r = raw(SYS_ioctl, fd, FIONREAD, (long)&n, 0, 0);
	return r < 0 ? r : n;
}

static volatile int signals_seen[65];

static void count_signal(int sig) { signals_seen[sig]++; }

static void on_signal(int sig)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = count_signal;
	sa.sa_flags = 0;
	sigaction(sig, &sa, NULL);
}

/* Runs fn in a child under user NOBODY (no capabilities) and checks that
 * it exits 0; the child reports its own failed checks. */
static void as_nobody(const char* what, int (*fn)(void))
{
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		if (setresgid(NOBODY, NOBODY, NOBODY) || setresuid(NOBODY, NOBODY, NOBODY))
			_exit(99);
		failures = 0;
		int r = fn();
		fflush(stdout);
		_exit(r || failures);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	check(what, status, 0);
}

/* --- Buffers: merging, packets, sizes --- */

static void test_pipe2_flags(void)
{
	int p[2] = {-1, -1};
	int next = dup(0);
	close(next);
	check("unknown flag", new_pipe(p, O_APPEND), -EINVAL);
	check("notification pipes are not built", new_pipe(p, 0x80), -ENOPKG);
	check("bad address", raw(SYS_pipe2, 16, 0, 0, 0, 0), -EFAULT);
	check("nothing installed", fcntl3(next, F_GETFD, 0), -EBADF);
	check("close-on-exec", new_pipe(p, O_CLOEXEC), 0);
	check("read end first", p[0], next);
	check("both close-on-exec", fcntl3(p[0], F_GETFD, 0) + fcntl3(p[1], F_GETFD, 0), 2 * FD_CLOEXEC);
	close_pair(p);
}

static void test_merge(void)
{
	int p[2];
	check("pipe2", new_pipe(p, O_NONBLOCK), 0);
	check("default size", pipe_size(p[1]), 65536);
	check("one slot", fcntl3(p[1], SET_PIPE_SZ, 1), PAGE);
	check("first byte", wr(p[1], "a", 1), 1);
	check("second byte merges", wr(p[1], "b", 1), 1);
	check("fill the page", wr(p[1], buf, PAGE - 2), PAGE - 2);
	check("full", wr(p[1], "c", 1), -EAGAIN);
	check("FIONREAD", nread(p[0]), PAGE);
	check("read it back", rd(p[0], buf, sizeof(buf)), PAGE);

	/* 4097 bytes take two buffers; the second has room for 4095 more. */
	check("two slots", fcntl3(p[1], SET_PIPE_SZ, 2 * PAGE), 2 * PAGE);
	check("4097 bytes", wr(p[1], buf, PAGE + 1), PAGE + 1);
	check("rest of the second", wr(p[1], buf, PAGE - 1), PAGE - 1);
	check("then full", wr(p[1], "x", 1), -EAGAIN);
	/* A partial non-blocking write returns what fitted. */
	check("drain", rd(p[0], buf, sizeof(buf)), 2 * PAGE);
	check("partial", wr(p[1], buf, 3 * PAGE), 2 * PAGE);
	check("empty again", rd(p[0], buf, sizeof(buf)), 2 * PAGE);
	check("read of an empty pipe", rd(p[0], buf, 1), -EAGAIN);
	close_pair(p);
}

static void test_packets(void)
{
	int p[2];
	check("packet pipe", new_pipe(p, O_DIRECT | O_NONBLOCK), 0);
	check("O_DIRECT kept", fcntl3(p[1], F_GETFL, 0) & O_DIRECT, O_DIRECT);
	check("100", wr(p[1], buf, 100), 100);
	check("50", wr(p[1], buf, 50), 50);
	check("first packet", rd(p[0], buf, sizeof(buf)), 100);
	check("second packet", rd(p[0], buf, sizeof(buf)), 50);
	check("100 again", wr(p[1], buf, 100), 100);
	check("short read of a packet", rd(p[0], buf, 10), 10);
	check("the rest is gone", rd(p[0], buf, sizeof(buf)), -EAGAIN);
	check("5000 bytes", wr(p[1], buf, 5000), 5000);
	check("one packet per page", rd(p[0], buf, sizeof(buf)), PAGE);
	check("the tail packet", rd(p[0], buf, sizeof(buf)), 5000 - PAGE);
	check("one slot", fcntl3(p[1], SET_PIPE_SZ, PAGE), PAGE);
	check("a byte", wr(p[1], "a", 1), 1);
	check("packets never merge", wr(p[1], "b", 1), -EAGAIN);
	close_pair(p);

	/* F_SETFL with O_DIRECT turns an ordinary pipe into a packet pipe. */
	check("plain pipe", new_pipe(p, O_NONBLOCK), 0);
	check("F_SETFL O_DIRECT", fcntl3(p[1], F_SETFL, O_DIRECT | O_NONBLOCK), 0);
	check("write 3", wr(p[1], "abc", 3), 3);
	check("write 2", wr(p[1], "de", 2), 2);
	check("read one packet", rd(p[0], buf, sizeof(buf)), 3);
	check("then the next", rd(p[0], buf, sizeof(buf)), 2);
	close_pair(p);
}

static void test_sizes(void)
{
	int p[2];
	check("pipe", new_pipe(p, O_NONBLOCK), 0);
	static const struct {
		long in, out;
	} table[] = {
		{1, PAGE}, {PAGE, PAGE}, {PAGE + 1, 2 * PAGE}, {65537, 131072}, {0x80000001L, -EINVAL},
		{0x100001000L, PAGE}, /* only the low 32 bits count */
		{0, PAGE},
	};
	for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		char what[48];
		snprintf(what, sizeof(what), "size %#lx", table[i].in);
		check(what, fcntl3(p[1], SET_PIPE_SZ, table[i].in), table[i].out);
	}
	check("the read end sees it", pipe_size(p[0]), PAGE);
	check("not a pipe", fcntl3(1, GET_PIPE_SZ, 0), -EBADF);

	/* Shrinking below what is held fails; growing keeps the order of a
	 * ring that has wrapped. */
	check("four slots", fcntl3(p[1], SET_PIPE_SZ, 4 * PAGE), 4 * PAGE);
	for (int i = 0; i < 4; i++) {
		memset(buf, 'a' + i, PAGE);
		check("page", wr(p[1], buf, PAGE), PAGE);
	}
	check("two pages out", rd(p[0], buf, 2 * PAGE), 2 * PAGE);
	for (int i = 4; i < 6; i++) {
		memset(buf, 'a' + i, PAGE);
		check("page after the wrap", wr(p[1], buf, PAGE), PAGE);
	}
	check("shrink below the content", fcntl3(p[1], SET_PIPE_SZ, 2 * PAGE), -EBUSY);
	check("grow", fcntl3(p[1], SET_PIPE_SZ, 8 * PAGE), 8 * PAGE);
	check("all four back", rd(p[0], buf, sizeof(buf)), 4 * PAGE);
	int in_order = 1;
	for (int i = 0; i < 4 * PAGE; i++)
		in_order &= buf[i] == 'c' + i / PAGE;
	check("in order", in_order, 1);
	close_pair(p);
}

static long read_sysctl(const char* name)
{
	char path[64], text[32];
	snprintf(path, sizeof(path), "/proc/sys/fs/%s", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	return strtol(text, NULL, 10);
}

static long write_sysctl(const char* name, const char* value)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/sys/fs/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = wr(fd, value, strlen(value));
	close(fd);
	return n;
}

static int nobody_small_default(void)
{
	int p[2];
	check("nobody's pipe", new_pipe(p, 0), 0);
	check("capped by pipe-max-size", pipe_size(p[0]), 2 * PAGE);
	check("growing past the maximum", fcntl3(p[0], SET_PIPE_SZ, 4 * PAGE), -EPERM);
	check("up to the maximum", fcntl3(p[0], SET_PIPE_SZ, 2 * PAGE), 2 * PAGE);
	close_pair(p);
	return 0;
}

static int nobody_soft_limit(void)
{
	int p[2], q[2];
	check("first pipe", new_pipe(p, 0), 0);
	check("over the soft limit: two slots", pipe_size(p[0]), 2 * PAGE);
	check("growing over the soft limit", fcntl3(p[0], SET_PIPE_SZ, 4 * PAGE), -EPERM);
	check("shrinking is allowed", fcntl3(p[0], SET_PIPE_SZ, PAGE), PAGE);
	check("second pipe", new_pipe(q, 0), 0);
	close_pair(p);
	close_pair(q);
	return 0;
}

static int nobody_hard_limit(void)
{
	int p[2], q[2];
	check("within the hard limit", new_pipe(p, 0), 0);
	check("over the hard limit", new_pipe(q, 0), -ENFILE);
	close_pair(p);
	return 0;
}

static void test_size_settings(void)
{
	check("pipe-max-size", read_sysctl("pipe-max-size"), 1048576);
	check("pipe-user-pages-soft", read_sysctl("pipe-user-pages-soft"), 16384);
	check("pipe-user-pages-hard", read_sysctl("pipe-user-pages-hard"), 0);
	check("rounded on write", write_sysctl("pipe-max-size", "5000"), 4);
	check("to a power of two", read_sysctl("pipe-max-size"), 2 * PAGE);
	check("above 2^31", write_sysctl("pipe-max-size", "2147483649"), -EINVAL);
	check("unchanged", read_sysctl("pipe-max-size"), 2 * PAGE);

	int p[2];
	check("privileged pipe", new_pipe(p, 0), 0);
	check("keeps 16 slots", pipe_size(p[0]), 65536);
	check("may grow past the maximum", fcntl3(p[0], SET_PIPE_SZ, 262144), 262144);
	close_pair(p);
	as_nobody("unprivileged default and growth", nobody_small_default);
	check("restore the maximum", write_sysctl("pipe-max-size", "1048576"), 7);

	check("soft limit 1", write_sysctl("pipe-user-pages-soft", "1"), 1);
	as_nobody("soft limit", nobody_soft_limit);
	check("hard limit 3", write_sysctl("pipe-user-pages-hard", "3"), 1);
	as_nobody("hard limit", nobody_hard_limit);
	check("restore hard", write_sysctl("pipe-user-pages-hard", "0"), 1);
	check("restore soft", write_sysctl("pipe-user-pages-soft", "16384"), 5);
}

/* --- Readers gone, whole writes --- */

static void test_epipe(void)
{
	on_signal(SIGPIPE);
	int p[2];
	check("pipe", new_pipe(p, 0), 0);
	close(p[0]);
	signals_seen[SIGPIPE] = 0;
	check("write without readers", wr(p[1], "x", 1), -EPIPE);
	check("SIGPIPE", signals_seen[SIGPIPE], 1);
	close(p[1]);

	/* A writer blocked on a full pipe wakes when the last reader closes. */
	check("pipe", new_pipe(p, 0), 0);
	check("one slot", fcntl3(p[1], SET_PIPE_SZ, PAGE), PAGE);
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		close(p[0]);
		signals_seen[SIGPIPE] = 0;
		long first = wr(p[1], buf, PAGE);
		long second = wr(p[1], buf, 1);
		_exit(first == PAGE && second == -EPIPE && signals_seen[SIGPIPE] == 1 ? 0 : 1);
	}
	close(p[1]);
	struct pollfd full = {p[0], POLLIN, 0};
	while (nread(p[0]) < PAGE)
		poll(&full, 1, 10);
	close(p[0]);
	int status = -1;
	waitpid(pid, &status, 0);
	check("blocked writer gets EPIPE and SIGPIPE", status, 0);
}

/* Two writers of 100-byte records; every record arrives whole. */
static void test_atomic_writes(void)
{
	enum { RECORD = 100, COUNT = 3000 };
	int p[2];
	check("pipe", new_pipe(p, 0), 0);
	int pids[2];
	for (int w = 0; w < 2; w++) {
		fflush(stdout);
		pids[w] = fork();
		if (pids[w] == 0) {
			char rec[RECORD];
			memset(rec, 'A' + w, sizeof(rec));
			close(p[0]);
			for (int i = 0; i < COUNT; i++)
				if (wr(p[1], rec, RECORD) != RECORD)
					_exit(1);
			_exit(0);
		}
	}
	close(p[1]);
	static char all[2 * COUNT * RECORD];
	long got = 0, n;
	while ((n = rd(p[0], all + got, sizeof(all) - (size_t)got)) > 0)
		got += n;
	check("all bytes", got, (long)sizeof(all));
	int whole = 1;
	for (long r = 0; r + RECORD <= got; r += RECORD)
		whole &= all[r] == all[r + RECORD - 1] && memchr(all + r, all[r] ^ 3, RECORD) == NULL;
	check("records whole", whole, 1);
	close(p[0]);
	for (int w = 0; w < 2; w++) {
		int status = -1;
		waitpid(pids[w], &status, 0);
		check("writer", status, 0);
	}
}

/* --- FIFOs --- */

static void test_fifo(void)
{
	const char* name = "/pipetest.fifo";
	check("mkfifo", mkfifo(name, 0600), 0);
	check("write-only, no reader", open(name, O_WRONLY | O_NONBLOCK) < 0 ? errno : 0, ENXIO);
	int r = open(name, O_RDONLY | O_NONBLOCK);
	check("read-only non-blocking opens", r >= 0, 1);
	struct pollfd pr = {r, POLLIN, 0};
	check("no hang-up before a writer came", poll(&pr, 1, 0), 0);
	int w = open(name, O_WRONLY | O_NONBLOCK);
	check("write-only with a reader", w >= 0, 1);
	check("data through", wr(w, "fifo", 4), 4);
	check("read", rd(r, buf, sizeof(buf)), 4);
	close(w);
	check("hang-up after the writer left", poll(&pr, 1, 0), 1);
	check("POLLHUP", pr.revents, POLLHUP);
	check("end of file", rd(r, buf, 1), 0);
	close(r);

	int rw = open(name, O_RDWR);
	check("read-write never waits", rw >= 0, 1);
	check("a FIFO's size", pipe_size(rw), 65536);
	check("resized like a pipe", fcntl3(rw, SET_PIPE_SZ, 5000), 2 * PAGE);
	check("write to itself", wr(rw, "xy", 2), 2);
	check("read from itself", rd(rw, buf, sizeof(buf)), 2);
	close(rw);

	/* A blocking open waits for the other side; a signal ends the wait and
	 * leaves no reader counted. */
	on_signal(SIGALRM);
	int signaller = signal_when_asleep(SIGALRM);
	check("blocking open interrupted", open(name, O_RDONLY) < 0 ? errno : 0, EINTR);
	waitpid(signaller, NULL, 0);
	check("its reader was taken back", open(name, O_WRONLY | O_NONBLOCK) < 0 ? errno : 0, ENXIO);
	signaller = signal_when_asleep(SIGALRM);
	check("blocking write open interrupted", open(name, O_WRONLY) < 0 ? errno : 0, EINTR);
	waitpid(signaller, NULL, 0);

	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		int fd = open(name, O_WRONLY);
		_exit(fd >= 0 && wr(fd, "hello", 5) == 5 ? 0 : 1);
	}
	r = open(name, O_RDONLY);
	check("blocking read open meets the writer", r >= 0, 1);
	long n = 0, got;
	while ((got = rd(r, buf + n, sizeof(buf) - (size_t)n)) > 0)
		n += got;
	check("the writer's bytes", n == 5 && !memcmp(buf, "hello", 5), 1);
	close(r);
	int status = -1;
	waitpid(pid, &status, 0);
	check("writer child", status, 0);

	pid = fork();
	if (pid == 0) {
		int fd = open(name, O_RDONLY);
		char c = 0;
		_exit(fd >= 0 && rd(fd, &c, 1) == 1 && c == 'z' ? 0 : 1);
	}
	w = open(name, O_WRONLY);
	check("blocking write open meets the reader", w >= 0, 1);
	check("write", wr(w, "z", 1), 1);
	close(w);
	waitpid(pid, &status, 0);
	check("reader child", status, 0);
	unlink(name);
}

/* --- fcntl --- */

/* O_NOATIME only on files the caller owns. */
static int nobody_noatime(void)
{
	int fd = open("/pipetest.root", O_RDONLY);
	check("open root's file", fd >= 0, 1);
	check("O_NOATIME on another's file", fcntl3(fd, F_SETFL, O_NOATIME), -EPERM);
	close(fd);
	int p[2];
	check("own pipe", new_pipe(p, 0), 0);
	check("O_NOATIME on an own pipe", fcntl3(p[0], F_SETFL, O_NOATIME), 0);
	check("taken", fcntl3(p[0], F_GETFL, 0), O_RDONLY | O_NOATIME);
	close_pair(p);
	return 0;
}

static void test_descriptor_flags(void)
{
	int p[2];
	check("pipe", new_pipe(p, 0), 0);
	long d = fcntl3(p[0], F_DUPFD, 40);
	check("F_DUPFD lowest at or above", d, 40);
	check("F_DUPFD next", fcntl3(p[0], F_DUPFD, 40), 41);
	check("not close-on-exec", fcntl3((int)d, F_GETFD, 0), 0);
	long c = fcntl3(p[0], F_DUPFD_CLOEXEC, 40);
	check("F_DUPFD_CLOEXEC", c, 42);
	check("close-on-exec", fcntl3((int)c, F_GETFD, 0), FD_CLOEXEC);
	check("F_SETFD 0", fcntl3((int)c, F_SETFD, 0), 0);
	check("cleared", fcntl3((int)c, F_GETFD, 0), 0);
	check("F_SETFD only bit 0", fcntl3((int)c, F_SETFD, 3), 0);
	check("set", fcntl3((int)c, F_GETFD, 0), FD_CLOEXEC);
	check("F_DUPFD past the limit", fcntl3(p[0], F_DUPFD, 1 << 30), -EINVAL);
	check("closed descriptor", fcntl3(200, F_GETFD, 0), -EBADF);
	close(40);
	close(41);
	close(42);

	check("F_GETFL read end", fcntl3(p[0], F_GETFL, 0), O_RDONLY);
	check("F_GETFL write end", fcntl3(p[1], F_GETFL, 0), O_WRONLY);
	/* Only append, non-blocking, direct and no-atime change here. */
	check("F_SETFL", fcntl3(p[1], F_SETFL, O_RDWR | O_NONBLOCK | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC), 0);
	check("changeable ones taken", fcntl3(p[1], F_GETFL, 0), O_WRONLY | O_NONBLOCK | O_APPEND);
	check("F_SETFL 0", fcntl3(p[1], F_SETFL, 0), 0);
	check("back", fcntl3(p[1], F_GETFL, 0), O_WRONLY);
	check("command 12", fcntl3(p[1], 12, 0), -EINVAL);
	check("same file", fcntl3(p[0], 1027, p[0]), 1);
	check("the other end", fcntl3(p[0], 1027, p[1]), 0);
	check("query of a closed descriptor", fcntl3(p[0], 1027, 200), -EBADF);
	check("pipes are not created by an open", fcntl3(p[0], 1028, 0), 0);
	check("no signal chosen", fcntl3(p[0], GET_SIG, 0), 0);
	uint64_t hint = 9;
	check("set write-life hint 6", fcntl3(p[0], 1036, (long)&hint), -EINVAL);
	hint = 3;
	check("set write-life hint 3", fcntl3(p[0], 1036, (long)&hint), 0);
	hint = 0;
	check("get write-life hint", fcntl3(p[1], 1035, (long)&hint), 0);
	check("shared by both ends", (long)hint, 3);
	check("unknown command", fcntl3(p[1], 5000, 0), -EINVAL);

	close(open("/pipetest.root", O_CREAT | O_WRONLY, 0644));
	as_nobody("O_NOATIME needs ownership", nobody_noatime);
	unlink("/pipetest.root");

	int path = open("/", O_PATH);
	check("path-only: F_GETFL", fcntl3(path, F_GETFL, 0) & O_PATH, O_PATH);
	check("path-only: F_SETFL", fcntl3(path, F_SETFL, O_NONBLOCK), -EBADF);
	check("path-only: F_DUPFD", fcntl3(path, F_DUPFD, 0) >= 0, 1);
	close_pair(p);
}

static void test_owners(void)
{
	int p[2];
	check("pipe", new_pipe(p, 0), 0);
	check("no owner", fcntl3(p[0], F_GETOWN, 0), 0);
	struct f_owner_ex ex = {7, 7};
	check("F_GETOWN_EX without an owner", fcntl3(p[0], GET_OWN_EX, (long)&ex), 0);
	check("type and id zero", ex.type == 0 && ex.pid == 0, 1);
	check("F_SETOWN self", fcntl3(p[0], F_SETOWN, getpid()), 0);
	check("F_GETOWN", fcntl3(p[0], F_GETOWN, 0), getpid());
	check("F_GETOWN_EX", fcntl3(p[0], GET_OWN_EX, (long)&ex), 0);
	check("a process", ex.type == F_OWNER_PID && ex.pid == getpid(), 1);
	check("no such process", fcntl3(p[0], F_SETOWN, 999999), -ESRCH);
	check("most negative", fcntl3(p[0], F_SETOWN, (long)(int)0x80000000), -EINVAL);

	ex.type = F_OWNER_TID;
	ex.pid = (int)raw(SYS_gettid, 0, 0, 0, 0, 0);
	check("F_SETOWN_EX thread", fcntl3(p[0], SET_OWN_EX, (long)&ex), 0);
	struct f_owner_ex back = {0, 0};
	check("read back", fcntl3(p[0], GET_OWN_EX, (long)&back), 0);
	check("thread owner", back.type == F_OWNER_TID && back.pid == ex.pid, 1);
	ex.type = 3;
	check("F_SETOWN_EX bad type", fcntl3(p[0], SET_OWN_EX, (long)&ex), -EINVAL);
	ex.type = F_OWNER_PID;
	ex.pid = 999999;
	check("F_SETOWN_EX no such process", fcntl3(p[0], SET_OWN_EX, (long)&ex), -ESRCH);
	check("F_SETOWN_EX bad address", fcntl3(p[0], SET_OWN_EX, 16), -EFAULT);

	/* A process group as owner; gone with its last member. */
	fflush(stdout);
	int child = fork();
	if (child == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	setpgid(child, child);
	check("F_SETOWN group", fcntl3(p[0], F_SETOWN, -child), 0);
	check("F_GETOWN group", fcntl3(p[0], F_GETOWN, 0), -child);
	check("F_GETOWN_EX group", fcntl3(p[0], GET_OWN_EX, (long)&back) == 0 && back.type == F_OWNER_PGRP &&
					  back.pid == child, 1);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	check("group gone", fcntl3(p[0], F_GETOWN, 0), 0);
	check("F_SETOWN 0 clears", fcntl3(p[0], F_SETOWN, 0), 0);
	close_pair(p);
}

static int pending(int sig)
{
	sigset_t set;
	sigpending(&set);
	return sigismember(&set, sig);
}

static void test_sigio(void)
{
	int p[2];
	on_signal(SIGIO);
	check("pipe", new_pipe(p, O_NONBLOCK), 0);
	check("owner", fcntl3(p[0], F_SETOWN, getpid()), 0);
	check("O_ASYNC", fcntl3(p[0], F_SETFL, O_ASYNC | O_NONBLOCK), 0);
	check("O_ASYNC shows", fcntl3(p[0], F_GETFL, 0) & O_ASYNC, O_ASYNC);
	signals_seen[SIGIO] = 0;
	check("write", wr(p[1], "x", 1), 1);
	check("SIGIO on new data", signals_seen[SIGIO] >= 1, 1);

	/* A process group as owner: its member hears the write. */
	int ready[2];
	check("pipe", new_pipe(ready, 0), 0);
	fflush(stdout);
	int child = fork();
	if (child == 0) {
		sigset_t io, unblocked;
		sigemptyset(&io);
		sigaddset(&io, SIGIO);
		sigprocmask(SIG_BLOCK, &io, &unblocked);
		setpgid(0, 0);
		signals_seen[SIGIO] = 0;
		wr(ready[1], "r", 1);
		while (!signals_seen[SIGIO])
			sigsuspend(&unblocked);
		_exit(0);
	}
	char c;
	check("child ready", rd(ready[0], &c, 1), 1);
	check("group owner", fcntl3(p[0], F_SETOWN, -child), 0);
	check("write for the group", wr(p[1], "g", 1), 1);
	int status = -1;
	waitpid(child, &status, 0);
	check("the group member got SIGIO", status, 0);
	check("back to this process", fcntl3(p[0], F_SETOWN, getpid()), 0);
	close_pair(ready);

	/* A chosen signal carries the reason, band and descriptor. */
	check("set signal 65", fcntl3(p[0], SET_SIG, 65), -EINVAL);
	check("set signal -1", fcntl3(p[0], SET_SIG, -1), -EINVAL);
	check("set SIGRTMIN", fcntl3(p[0], SET_SIG, SIGRTMIN), 0);
	check("get signal", fcntl3(p[0], GET_SIG, 0), SIGRTMIN);
	sigset_t rt;
	sigemptyset(&rt);
	sigaddset(&rt, SIGRTMIN);
	sigaddset(&rt, SIGIO);
	sigprocmask(SIG_BLOCK, &rt, NULL);
	check("write", wr(p[1], "y", 1), 1);
	struct timespec none = {0, 0};
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	check("SIGRTMIN queued", sigtimedwait(&rt, &si, &none), SIGRTMIN);
	check("code POLL_IN", si.si_code, POLL_IN);
	check("band POLLIN|POLLRDNORM", si.si_band, POLLIN | POLLRDNORM);
	check("descriptor", si.si_fd, p[0]);

	/* With the signal queue full the owner still hears: plain SIGIO. */
	struct rlimit old, lim = {1, 1};
	getrlimit(RLIMIT_SIGPENDING, &old);
	setrlimit(RLIMIT_SIGPENDING, &lim);
	union sigval v = {0};
	check("one queued signal fits", sigqueue(getpid(), SIGRTMIN, v), 0);
	check("the queue is full", sigqueue(getpid(), SIGRTMIN, v) < 0 ? errno : 0, EAGAIN);
	check("write", wr(p[1], "z", 1), 1);
	check("SIGIO in its place", pending(SIGIO), 1);
	sigset_t io;
	sigemptyset(&io);
	sigaddset(&io, SIGIO);
	check("take SIGIO", sigtimedwait(&io, &si, &none), SIGIO);
	check("take the queued one", sigtimedwait(&rt, &si, &none), SIGRTMIN);
	check("nothing else", sigtimedwait(&rt, &si, &none) < 0 ? errno : 0, EAGAIN);
	setrlimit(RLIMIT_SIGPENDING, &old);

	check("signal 0 restores SIGIO", fcntl3(p[0], SET_SIG, 0), 0);
	check("write", wr(p[1], "w", 1), 1);
	check("plain SIGIO again", sigtimedwait(&rt, &si, &none), SIGIO);
	sigprocmask(SIG_UNBLOCK, &rt, NULL);
	close_pair(p);

	/* One file on both lists: POLL_IN as a reader, POLL_OUT as a writer. */
	const char* name = "/pipetest.async";
	check("mkfifo", mkfifo(name, 0600), 0);
	int rw = open(name, O_RDWR | O_NONBLOCK);
	check("owner", fcntl3(rw, F_SETOWN, getpid()), 0);
	check("signal", fcntl3(rw, SET_SIG, SIGRTMIN + 1), 0);
	check("async", fcntl3(rw, F_SETFL, O_ASYNC | O_NONBLOCK), 0);
	sigemptyset(&rt);
	sigaddset(&rt, SIGRTMIN + 1);
	sigprocmask(SIG_BLOCK, &rt, NULL);
	check("write", wr(rw, "ab", 2), 2);
	check("signal on the write", sigtimedwait(&rt, &si, &none), SIGRTMIN + 1);
	check("POLL_IN", si.si_code, POLL_IN);
	check("read", rd(rw, buf, 2), 2);
	check("signal on the read", sigtimedwait(&rt, &si, &none), SIGRTMIN + 1);
	check("POLL_OUT", si.si_code, POLL_OUT);
	check("its band", si.si_band, POLLOUT | POLLWRNORM | POLLWRBAND);
	/* The last close takes the file off both lists: a second opener's
	 * traffic signals nobody. */
	int other = open(name, O_RDWR | O_NONBLOCK);
	close(rw);
	check("write after the close", wr(other, "cd", 2), 2);
	check("read after the close", rd(other, buf, 2), 2);
	check("no signal for a closed file", sigtimedwait(&rt, &si, &none) < 0 ? errno : 0, EAGAIN);
	sigprocmask(SIG_UNBLOCK, &rt, NULL);
	close(other);
	unlink(name);
}

/* --- ioctl --- */

static void test_ioctls(void)
{
	int p[2];
	check("pipe", new_pipe(p, 0), 0);
	check("FIOCLEX", raw(SYS_ioctl, p[0], FIOCLEX, 0, 0, 0), 0);
	check("close-on-exec", fcntl3(p[0], F_GETFD, 0), FD_CLOEXEC);
	check("FIONCLEX", raw(SYS_ioctl, p[0], FIONCLEX, 0, 0, 0), 0);
	check("cleared", fcntl3(p[0], F_GETFD, 0), 0);
	int on = 1, off = 0;
	check("FIONBIO on", raw(SYS_ioctl, p[0], FIONBIO, (long)&on, 0, 0), 0);
	check("O_NONBLOCK", fcntl3(p[0], F_GETFL, 0), O_RDONLY | O_NONBLOCK);
	check("read would block", rd(p[0], buf, 1), -EAGAIN);
	check("FIONBIO off", raw(SYS_ioctl, p[0], FIONBIO, (long)&off, 0, 0), 0);
	check("blocking again", fcntl3(p[0], F_GETFL, 0), O_RDONLY);
	check("FIONBIO bad address", raw(SYS_ioctl, p[0], FIONBIO, 16, 0, 0), -EFAULT);
	check("FIOASYNC on", raw(SYS_ioctl, p[0], FIOASYNC, (long)&on, 0, 0), 0);
	check("O_ASYNC", fcntl3(p[0], F_GETFL, 0), O_RDONLY | O_ASYNC);
	check("FIOASYNC off", raw(SYS_ioctl, p[0], FIOASYNC, (long)&off, 0, 0), 0);
	check("no O_ASYNC", fcntl3(p[0], F_GETFL, 0), O_RDONLY);
	check("FIONREAD empty", nread(p[0]), 0);
	wr(p[1], buf, 10);
	wr(p[1], buf, PAGE);
	check("FIONREAD", nread(p[0]), PAGE + 10);
	check("FIONREAD on the write end", nread(p[1]), PAGE + 10);
	check("unknown command", raw(SYS_ioctl, p[0], 0x1234, 0, 0, 0), -ENOTTY);
	check("closed descriptor", raw(SYS_ioctl, 200, FIOCLEX, 0, 0, 0), -EBADF);
	close_pair(p);

	int fd = open("/pipetest.file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	check("file", fd >= 0, 1);
	wr(fd, buf, 100);
	lseek(fd, 30, SEEK_SET);
	check("FIONREAD on a file: size minus position", nread(fd), 70);
	check("unknown command on a file", raw(SYS_ioctl, fd, 0x1234, 0, 0, 0), -ENOTTY);
	close(fd);
	unlink("/pipetest.file");
}

/* --- getdents64 --- */

struct dirent64_rec {
	uint64_t ino;
	int64_t off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

static void test_getdents(void)
{
	check("mkdir", mkdir("/gd", 0755), 0);
	close(open("/gd/file", O_CREAT | O_WRONLY, 0600));
	check("fifo", mkfifo("/gd/pipe", 0600), 0);
	check("subdirectory", mkdir("/gd/sub", 0755), 0);
	int fd = open("/gd", O_RDONLY | O_DIRECTORY);
	check("open", fd >= 0, 1);
	check("buffer too small", raw(SYS_getdents64, fd, (long)buf, 10, 0, 0), -EINVAL);
	/* "." takes 8 + 8 + 2 + 1 + 2 bytes, rounded up to 24. */
	check("one record", raw(SYS_getdents64, fd, (long)buf, 24, 0, 0), 24);
	struct dirent64_rec* d = (struct dirent64_rec*)buf;
	check("reclen", d->reclen, 24);
	check("type", d->type, DT_DIR);
	check("name", strcmp(d->name, "."), 0);
	struct stat st;
	stat("/gd", &st);
	check("inode", (long)d->ino, (long)st.st_ino);
	int64_t next = d->off;

	/* The rest, once in full and once again from the recorded offset. */
	long n = raw(SYS_getdents64, fd, (long)buf, sizeof(buf), 0, 0);
	check("the rest", n > 0, 1);
	int seen = 0, aligned = 1;
	for (long at = 0; at < n; at += d->reclen) {
		d = (struct dirent64_rec*)(buf + at);
		aligned &= d->reclen % 8 == 0 && d->reclen >= 19 + strlen(d->name) + 1;
		if (!strcmp(d->name, ".."))
			seen |= d->type == DT_DIR ? 1 : 0;
		if (!strcmp(d->name, "file"))
			seen |= d->type == DT_REG ? 2 : 0;
		if (!strcmp(d->name, "pipe"))
			seen |= d->type == DT_FIFO ? 4 : 0;
		if (!strcmp(d->name, "sub"))
			seen |= d->type == DT_DIR ? 8 : 0;
	}
	check("records aligned and long enough", aligned, 1);
	check("entries and types", seen, 15);
	check("end of directory", raw(SYS_getdents64, fd, (long)buf, sizeof(buf), 0, 0), 0);
	check("seek to the offset after \".\"", lseek(fd, next, SEEK_SET), next);
	check("again from there", raw(SYS_getdents64, fd, (long)buf, sizeof(buf), 0, 0), n);
	check("not a directory", raw(SYS_getdents64, 1, (long)buf, sizeof(buf), 0, 0), -ENOTDIR);

	/* The older record: no type field after the length; the type is the
	 * record's last byte, after the name's NUL. */
	check("rewind", lseek(fd, 0, SEEK_SET), 0);
	check("getdents: too small", raw(SYS_getdents, fd, (long)buf, 20, 0, 0), -EINVAL);
	check("getdents: one record", raw(SYS_getdents, fd, (long)buf, 24, 0, 0), 24);
	struct {
		unsigned long ino, off;
		unsigned short reclen;
		char name[];
	}* old = (void*)buf;
	check("old reclen", old->reclen, 24);
	check("old name", strcmp(old->name, "."), 0);
	check("old type in the last byte", buf[23], DT_DIR);
	check("old offset", (long)old->off, (long)next);
	close(fd);
}

int main(void)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	mkdir("/proc", 0555);
	check("proc mounts", mount("proc", "/proc", "proc", 0, NULL), 0);
	test_pipe2_flags();
	test_merge();
	test_packets();
	test_sizes();
	test_size_settings();
	test_epipe();
	test_atomic_writes();
	test_fifo();
	test_descriptor_flags();
	test_owners();
	test_sigio();
	test_ioctls();
	test_getdents();
	if (!failures)
		printf("pipetest: all passed\n");
	fflush(stdout);
	return failures ? 1 : 0;
}
