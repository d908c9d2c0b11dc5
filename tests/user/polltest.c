/* select, pselect6, poll and ppoll checked from user mode: the ready masks
 * of pipes, FIFOs and regular files, closed and negative descriptors, the
 * large-set paths, zero time-outs, the remaining time written back after a
 * signal, restarts after a stop, and the call-time signal masks. Runs as
 * the first program; the last line is "polltest: all passed" when no check
 * failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define TEST_NAME "polltest"
#include "check.h"

enum { PAGE = 4096, SET_PIPE_SZ = 1031 };

static char buf[65536];

static long new_pipe(int fds[2], int flags) { return raw(SYS_pipe2, (long)fds, flags, 0, 0, 0); }

/* The events poll returns for one descriptor right now, or its error. */
static long events(int fd, short want)
{
	struct pollfd p = {fd, want, 0x7777};
	long n = raw(SYS_poll, (long)&p, 1, 0, 0, 0);
	return n < 0 ? n : p.revents;
}

/* select's verdict for one descriptor: bit 0 read, 1 write, 2 exception. */
static long select_one(int fd)
{
	fd_set r, w, e;
	FD_ZERO(&r);
	FD_ZERO(&w);
	FD_ZERO(&e);
	FD_SET(fd, &r);
	FD_SET(fd, &w);
	FD_SET(fd, &e);
	struct timeval zero = {0, 0};
	long n = raw(SYS_select, fd + 1, (long)&r, (long)&w, (long)&e, (long)&zero);
	if (n < 0)
		return n;
	return (FD_ISSET(fd, &r) ? 1 : 0) | (FD_ISSET(fd, &w) ? 2 : 0) | (FD_ISSET(fd, &e) ? 4 : 0);
}

static void test_pipe_masks(void)
{
	int p[2];
	check("pipe", new_pipe(p, O_NONBLOCK), 0);
	check("one slot", raw(SYS_fcntl, p[1], SET_PIPE_SZ, PAGE, 0, 0), PAGE);
	const short ALL = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLPRI;
	check("empty read end", events(p[0], ALL), 0);
	check("empty write end", events(p[1], ALL), POLLOUT | POLLWRNORM);
	check("select: empty", select_one(p[0]), 0);
	check("select: write end", select_one(p[1]), 2);
	write(p[1], "x", 1);
	check("data", events(p[0], ALL), POLLIN | POLLRDNORM);
	check("only what was asked", events(p[0], POLLRDNORM), POLLRDNORM);
	check("select: data", select_one(p[0]), 1);
	write(p[1], buf, PAGE - 1);
	check("full write end", events(p[1], ALL), 0);
	check("select: full", select_one(p[1]), 0);
	close(p[1]);
	check("writer gone, data left", events(p[0], POLLIN), POLLIN | POLLHUP);
	check("hang-up even unasked", events(p[0], 0), POLLHUP);
	check("select: hang-up reads", select_one(p[0]), 1);
	close(p[0]);

	check("pipe", new_pipe(p, O_NONBLOCK), 0);
	close(p[0]);
	check("reader gone", events(p[1], POLLOUT), POLLOUT | POLLERR);
	check("error even unasked", events(p[1], 0), POLLERR);
	check("select: error is readable and writable", select_one(p[1]), 3);
	close(p[1]);
}

static void test_fifo_masks(void)
{
	const char* name = "/polltest.fifo";
	check("mkfifo", mkfifo(name, 0600), 0);
	int r = open(name, O_RDONLY | O_NONBLOCK);
	check("no writer yet: no hang-up", events(r, POLLIN), 0);
	int w = open(name, O_WRONLY | O_NONBLOCK);
	check("writer", events(w, POLLOUT), POLLOUT);
	write(w, "ab", 2);
	check("data", events(r, POLLIN), POLLIN);
	close(w);
	check("writer came and went", events(r, POLLIN), POLLIN | POLLHUP);
	read(r, buf, 2);
	check("drained", events(r, POLLIN), POLLHUP);
	int rw = open(name, O_RDWR | O_NONBLOCK);
	check("read-write end", events(rw, POLLIN | POLLOUT), POLLOUT);
	check("the reader sees a writer again", events(r, POLLIN), 0);
	close(rw);
	close(r);
	unlink(name);
}

static void test_other_descriptors(void)
{
	int fd = open("/polltest.file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	check("regular file", events(fd, POLLIN | POLLOUT | POLLPRI), POLLIN | POLLOUT);
	check("select: regular file", select_one(fd), 3);
	close(fd);
	unlink("/polltest.file");

	check("closed: POLLNVAL", events(200, POLLIN), POLLNVAL);
	struct pollfd p[3] = {{-1, POLLIN, 0x7777}, {200, POLLIN, 0}, {0, 0, 0}};
	int q[2];
	new_pipe(q, 0);
	p[2].fd = q[1];
	p[2].events = POLLOUT;
	check("negative not counted, closed counted", raw(SYS_poll, (long)p, 3, 0, 0, 0), 2);
	check("negative: no events", p[0].revents, 0);
	check("closed", p[1].revents, POLLNVAL);
	check("ready", p[2].revents, POLLOUT);

	fd_set r;
	FD_ZERO(&r);
	FD_SET(50, &r);
	FD_SET(q[0], &r);
	struct timeval zero = {0, 0};
	check("select: closed descriptor", raw(SYS_select, 51, (long)&r, 0, 0, (long)&zero), -EBADF);
	check("nothing written back", FD_ISSET(q[0], &r) && FD_ISSET(50, &r), 1);
	FD_ZERO(&r);
	FD_SET(q[0], &r);
	check("select: n past the table", raw(SYS_select, 1 << 20, (long)&r, 0, 0, (long)&zero), 0);
	check("select: n < 0", raw(SYS_select, -1, 0, 0, 0, (long)&zero), -EINVAL);
	struct timeval bad = {0, -1};
	check("select: bad time", raw(SYS_select, 1, 0, 0, 0, (long)&bad), -EINVAL);

	struct rlimit lim;
	getrlimit(RLIMIT_NOFILE, &lim);
	check("poll: more records than the limit", raw(SYS_poll, (long)p, lim.rlim_cur + 1, 0, 0, 0), -EINVAL);
	check("poll: bad address", raw(SYS_poll, 16, 1, 0, 0, 0), -EFAULT);

	/* Past the on-stack sizes: 600 records, a descriptor above 320. */
	static struct pollfd many[600];
	for (int i = 0; i < 600; i++)
		many[i] = (struct pollfd){q[1], POLLOUT, 0};
	many[599].fd = q[0];
	many[599].events = POLLIN;
	check("600 records", raw(SYS_poll, (long)many, 600, 0, 0, 0), 599);
	check("the last one", many[599].revents, 0);
	check("dup to 500", dup2(q[1], 500), 500);
	fd_set* wide = calloc(1, 1024 / 8);
	FD_SET(500, wide);
	FD_SET(q[0], wide);
	long n = raw(SYS_select, 501, 0, (long)wide, 0, (long)&zero);
	check("select over 320 descriptors", n, 1);
	check("descriptor 500 writable", FD_ISSET(500, wide) != 0, 1);
	check("read end not writable", FD_ISSET(q[0], wide) != 0, 0);
	free(wide);
	close(500);
	close(q[0]);
	close(q[1]);
}

/* --- Signals and time --- */

static volatile int handled;
static void on_signal(int sig)
{
	(void)sig;
	handled++;
}

static void handle(int sig)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_signal;
	sigaction(sig, &sa, NULL);
}

static int signaller;

/* SIGALRM arrives once this process sleeps. */
static void arm_alarm(void) { signaller = signal_when_asleep(SIGALRM); }

static void reap_alarm(void) { waitpid(signaller, NULL, 0); }

static void test_interrupted(void)
{
	int p[2];
	new_pipe(p, 0);
	handle(SIGALRM);
	fd_set r;
	FD_ZERO(&r);
	FD_SET(p[0], &r);
	struct timeval tv = {5, 0};
	arm_alarm();
	check("select interrupted", raw(SYS_select, p[0] + 1, (long)&r, 0, 0, (long)&tv), -EINTR);
	reap_alarm();
	check("handler ran", handled, 1);
	long left = tv.tv_sec * 1000000 + tv.tv_usec;
	check("remaining time written back", left > 0 && left < 5000000, 1);

	struct timespec ts = {5, 0};
	FD_ZERO(&r);
	FD_SET(p[0], &r);
	arm_alarm();
	check("pselect6 interrupted", sys6(SYS_pselect6, p[0] + 1, (long)&r, 0, 0, (long)&ts, 0), -EINTR);
	reap_alarm();
	long left_ns = ts.tv_sec * 1000000000L + ts.tv_nsec;
	check("pselect6 time written back", left_ns > 0 && left_ns < 5000000000L, 1);

	struct pollfd pf = {p[0], POLLIN, 0};
	arm_alarm();
	check("poll interrupted", raw(SYS_poll, (long)&pf, 1, 5000, 0, 0), -EINTR);
	reap_alarm();
	ts = (struct timespec){5, 0};
	arm_alarm();
	check("ppoll interrupted", raw(SYS_ppoll, (long)&pf, 1, (long)&ts, 0, 8), -EINTR);
	reap_alarm();
	left_ns = ts.tv_sec * 1000000000L + ts.tv_nsec;
	check("ppoll time written back", left_ns > 0 && left_ns < 5000000000L, 1);

	tv = (struct timeval){0, 0};
	check("zero time-out", raw(SYS_select, p[0] + 1, (long)&r, 0, 0, (long)&tv), 0);
	check("zero time-out: poll", raw(SYS_poll, (long)&pf, 1, 0, 0, 0), 0);
	close(p[0]);
	close(p[1]);
}

/* The call's own mask lets a blocked, pending signal in for the call only. */
static void test_call_masks(void)
{
	int p[2];
	new_pipe(p, 0);
	handle(SIGUSR1);
	sigset_t usr1, old, none, now;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigemptyset(&none);
	sigprocmask(SIG_BLOCK, &usr1, &old);

	struct pollfd pf = {p[0], POLLIN, 0};
	struct timespec ts = {5, 0};
	handled = 0;
	raise(SIGUSR1);
	check("ppoll with a mask that blocks it", raw(SYS_ppoll, (long)&pf, 1, (long)&(struct timespec){0, 0}, (long)&usr1, 8), 0);
	check("not delivered", handled, 0);
	check("ppoll with an open mask", raw(SYS_ppoll, (long)&pf, 1, (long)&ts, (long)&none, 8), -EINTR);
	check("delivered", handled, 1);
	sigprocmask(SIG_SETMASK, NULL, &now);
	check("mask restored", sigismember(&now, SIGUSR1), 1);

	raise(SIGUSR1);
	fd_set r;
	FD_ZERO(&r);
	FD_SET(p[0], &r);
	struct {
		const sigset_t* set;
		size_t size;
	} pack = {&none, 8};
	ts = (struct timespec){5, 0};
	check("pselect6 with an open mask", sys6(SYS_pselect6, p[0] + 1, (long)&r, 0, 0, (long)&ts, (long)&pack), -EINTR);
	check("delivered", handled, 2);
	sigprocmask(SIG_SETMASK, NULL, &now);
	check("mask restored", sigismember(&now, SIGUSR1), 1);

	pack.size = 16;
	check("pselect6: set size 16", sys6(SYS_pselect6, p[0] + 1, (long)&r, 0, 0, (long)&ts, (long)&pack), -EINVAL);
	check("ppoll: set size 16", raw(SYS_ppoll, (long)&pf, 1, (long)&ts, (long)&none, 16), -EINVAL);
	check("pselect6: bad pack", sys6(SYS_pselect6, p[0] + 1, (long)&r, 0, 0, (long)&ts, 16), -EFAULT);
	sigprocmask(SIG_SETMASK, &old, NULL);
	close(p[0]);
	close(p[1]);
}

/* A child waits in select or poll; a stop and continue in the middle make
 * the call start again (no handler runs) and it still sees the data. */
/* call: 0 select, 1 poll, 2 ppoll. */
static void restart_after_stop(const char* what, int call)
{
	int p[2], ready[2];
	new_pipe(p, 0);
	new_pipe(ready, 0);
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		write(ready[1], "r", 1);
		struct pollfd pf = {p[0], POLLIN, 0};
		if (call == 1) {
			long n = raw(SYS_poll, (long)&pf, 1, 60000, 0, 0);
			_exit(n == 1 && pf.revents == POLLIN ? 0 : 1);
		}
		if (call == 2) {
			struct timespec ts = {60, 0};
			long n = raw(SYS_ppoll, (long)&pf, 1, (long)&ts, 0, 8);
			long left = ts.tv_sec * 1000000000L + ts.tv_nsec;
			_exit(n == 1 && pf.revents == POLLIN && left > 0 && left < 60000000000L ? 0 : 3);
		}
		fd_set r;
		FD_ZERO(&r);
		FD_SET(p[0], &r);
		struct timeval tv = {60, 0};
		long n = raw(SYS_select, p[0] + 1, (long)&r, 0, 0, (long)&tv);
		long left = tv.tv_sec * 1000000 + tv.tv_usec;
		_exit(n == 1 && FD_ISSET(p[0], &r) && left > 0 && left < 60000000 ? 0 : 2);
	}
	char c;
	read(ready[0], &c, 1);
	wait_until_sleeping(pid);
	kill(pid, SIGSTOP);
	int status = 0;
	waitpid(pid, &status, WUNTRACED);
	check(what, WIFSTOPPED(status), 1);
	kill(pid, SIGCONT);
	wait_until_sleeping(pid);
	write(p[1], "x", 1);
	waitpid(pid, &status, 0);
	check(what, status, 0);
	close(p[0]);
	close(p[1]);
	close(ready[0]);
	close(ready[1]);
}

/* Data arriving from another process wakes a waiting call. */
static void test_wakeups(void)
{
	int p[2];
	new_pipe(p, 0);
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		wait_until_sleeping(getppid());
		write(p[1], "w", 1);
		_exit(0);
	}
	struct pollfd pf[2] = {{p[0], POLLIN, 0}, {p[1], 0, 0}};
	check("poll woken by a write", raw(SYS_poll, (long)pf, 2, -1, 0, 0), 1);
	check("readable", pf[0].revents, POLLIN);
	waitpid(pid, NULL, 0);
	close(p[0]);
	close(p[1]);
}

int main(void)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	mkdir("/proc", 0555);
	check("proc mounts", mount("proc", "/proc", "proc", 0, NULL), 0);
	test_pipe_masks();
	test_fifo_masks();
	test_other_descriptors();
	test_interrupted();
	test_call_masks();
	restart_after_stop("select restarted", 0);
	restart_after_stop("poll restarted", 1);
	restart_after_stop("ppoll restarted", 2);
	test_wakeups();
	if (!failures)
		printf("polltest: all passed\n");
	fflush(stdout);
	return failures ? 1 : 0;
}
