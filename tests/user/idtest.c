/* Identity, limit, session and process-control calls, checked from user
 * mode. Runs as the first program (as root) and forks children that drop
 * to an ordinary user where a check needs one. Each failed check prints
 * one line; the last line is "idtest: all passed" when none failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#define TEST_NAME "idtest"
#include "check.h"

/* Runs fn in a child (optionally as an ordinary user) and checks it exits 0. */
static void in_child(const char* what, int (*fn)(void), int as_user)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (as_user && raw(SYS_setresuid, 1000, 1000, 1000, 0, 0) != 0)
			_exit(99);
		_exit(fn());
	}
	int status = -1;
	waitpid(pid, &status, 0);
	check(what, status, 0);
}

struct pair {
	unsigned long cur, max;
};

static void test_limits(void)
{
	struct pair p;
	check("getrlimit stack", raw(SYS_getrlimit, RLIMIT_STACK, (long)&p, 0, 0, 0), 0);
	check("stack soft", p.cur, 8 << 20);
	check("getrlimit nofile", raw(SYS_getrlimit, RLIMIT_NOFILE, (long)&p, 0, 0, 0), 0);
	check("nofile soft", p.cur, 1024);
	check("nofile hard", p.max, 4096);
	check("getrlimit 16", raw(SYS_getrlimit, 16, (long)&p, 0, 0, 0), -EINVAL);
	check("getrlimit bad address", raw(SYS_getrlimit, 0, 0xffff800000000000L, 0, 0, 0), -EFAULT);
	struct pair bad = {10, 5};
	check("soft above hard", raw(SYS_setrlimit, RLIMIT_CORE, (long)&bad, 0, 0, 0), -EINVAL);
	struct pair huge = {1024, 1UL << 40};
	check("nofile above nr_open", raw(SYS_setrlimit, RLIMIT_NOFILE, (long)&huge, 0, 0, 0), -EPERM);
	struct pair core = {4096, 8192}, old;
	check("prlimit64 set", raw(SYS_prlimit64, 0, RLIMIT_CORE, (long)&core, (long)&old, 0), 0);
	check("prlimit64 old soft", old.cur, 0);
	check("prlimit64 bad new", raw(SYS_prlimit64, 0, RLIMIT_CORE, 0xffff800000000000L, 0, 0), -EFAULT);
	check("prlimit64 no task", raw(SYS_prlimit64, 99999, RLIMIT_CORE, 0, (long)&old, 0), -ESRCH);
}

static int child_inherits_and_cannot_raise(void)
{
	struct pair p;
	if (raw(SYS_getrlimit, RLIMIT_CORE, (long)&p, 0, 0, 0) || p.cur != 4096 || p.max != 8192)
		return 1;
	struct pair raise = {4096, 16384};
	if (raw(SYS_setrlimit, RLIMIT_CORE, (long)&raise, 0, 0, 0) != -EPERM)
		return 2;
	struct pair lower = {100, 4096};
	if (raw(SYS_setrlimit, RLIMIT_CORE, (long)&lower, 0, 0, 0) != 0)
		return 3;
	/* The parent (pid 1) belongs to root. */
	if (raw(SYS_prlimit64, 1, RLIMIT_CORE, 0, (long)&p, 0) != -EPERM)
		return 4;
	return 0;
}

static int child_session_rules(void)
{
	/* A fresh child is not a group leader: setsid works once. */
	long sid = raw(SYS_setsid, 0, 0, 0, 0, 0);
	if (sid != getpid())
		return 1;
	if (raw(SYS_getsid, 0, 0, 0, 0, 0) != sid || raw(SYS_getpgrp, 0, 0, 0, 0, 0) != sid)
		return 2;
	if (raw(SYS_setsid, 0, 0, 0, 0, 0) != -EPERM)
		return 3;
	/* A session leader keeps its group. */
	if (raw(SYS_setpgid, 0, 0, 0, 0, 0) != -EPERM)
		return 4;
	/* The new group holds only this process, at nice 0. */
	if (raw(SYS_getpriority, 1, 0, 0, 0, 0) != 20)
		return 5;
	return 0;
}

static void test_groups(void)
{
	check("getpgid negative", raw(SYS_setpgid, 0, -1, 0, 0, 0), -EINVAL);
	check("getsid no task", raw(SYS_getsid, 99999, 0, 0, 0, 0), -ESRCH);
	check("getpgid no task", raw(SYS_getpgid, 99999, 0, 0, 0, 0), -ESRCH);
	check("getpgid self", raw(SYS_getpgid, 0, 0, 0, 0, 0), raw(SYS_getpgrp, 0, 0, 0, 0, 0));

	/* A child that has not executed a program moves to its own group;
	 * one that has refuses with -EACCES. The child's end of "execd"
	 * closes on exec, which the parent sees as end of file. */
	int ready[2], execd[2];
	if (pipe(ready) || pipe2(execd, O_CLOEXEC))
		exit(2);
	fflush(stdout);
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(ready[1]);
		close(execd[0]);
		read(ready[0], &c, 1);
		execl("/bin/exectest", "exectest", "pause", (char*)NULL);
		_exit(1);
	}
	close(ready[0]);
	close(execd[1]);
	check("setpgid child before exec", raw(SYS_setpgid, child, child, 0, 0, 0), 0);
	check("child's group", raw(SYS_getpgid, child, 0, 0, 0, 0), child);
	check("setpgid to a group elsewhere", raw(SYS_setpgid, child, 99999, 0, 0, 0), -EPERM);
	write(ready[1], "x", 1);
	close(ready[1]);
	char c;
	check("exec closed the pipe", read(execd[0], &c, 1), 0);
	long r = raw(SYS_setpgid, child, child, 0, 0, 0);
	check("setpgid child after exec", r, -EACCES);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	check("setpgid no such task", raw(SYS_setpgid, 99999, 0, 0, 0, 0), -ESRCH);
	in_child("setsid rules", child_session_rules, 0);
}

static int child_no_new_privs(void)
{
	if (raw(SYS_prctl, 39, 0, 0, 0, 0) != 0)
		return 1;
	if (raw(SYS_prctl, 38, 2, 0, 0, 0) != -EINVAL)
		return 2;
	if (raw(SYS_prctl, 38, 1, 0, 0, 0) != 0 || raw(SYS_prctl, 39, 0, 0, 0, 0) != 1)
		return 3;
	/* Once set it stays, and a child inherits it. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(raw(SYS_prctl, 39, 0, 0, 0, 0) == 1 ? 0 : 1);
	int status = -1;
	waitpid(pid, &status, 0);
	return status == 0 ? 0 : 4;
}

static int child_write_exec_denial(void)
{
	if (raw(SYS_prctl, 65, 0, 0, 0, 0) != 0 || raw(SYS_prctl, 66, 0, 0, 0, 0) != 0)
		return 1;
	if (raw(SYS_prctl, 65, 2, 0, 0, 0) != -EINVAL)
		return 2;
	if (raw(SYS_prctl, 65, 1, 0, 0, 0) != 0 || raw(SYS_prctl, 66, 0, 0, 0, 0) != 1)
		return 3;
	if (raw(SYS_prctl, 65, 0, 0, 0, 0) != -EPERM || raw(SYS_prctl, 65, 3, 0, 0, 0) != -EPERM)
		return 4;
	return 0;
}

static int child_unprivileged_prctl(void)
{
	if (raw(SYS_prctl, 57, 1, 0, 0, 0) != -EPERM || raw(SYS_prctl, 58, 0, 0, 0, 0) != -EPERM)
		return 1;
	if (raw(SYS_prctl, 35, 2, 0x1000, 0, 0) != -EPERM)
		return 2;
	if (raw(SYS_setuid, 0, 0, 0, 0, 0) != -EPERM || raw(SYS_setresuid, -1, -1, -1, 0, 0) != 0)
		return 3;
	return 0;
}

static void test_prctl(void)
{
	int v = -1;
	check("pdeath 65", raw(SYS_prctl, 1, 65, 0, 0, 0), -EINVAL);
	check("pdeath set", raw(SYS_prctl, 1, SIGKILL, 0, 0, 0), 0);
	check("pdeath get", raw(SYS_prctl, 2, (long)&v, 0, 0, 0), 0);
	check("pdeath value", v, SIGKILL);
	check("pdeath get fault", raw(SYS_prctl, 2, 0xffff800000000000L, 0, 0, 0), -EFAULT);
	raw(SYS_prctl, 1, 0, 0, 0, 0);

	check("dumpable default", raw(SYS_prctl, 3, 0, 0, 0, 0), 1);
	check("dumpable 2", raw(SYS_prctl, 4, 2, 0, 0, 0), -EINVAL);
	check("dumpable off", raw(SYS_prctl, 4, 0, 0, 0, 0), 0);
	check("dumpable now", raw(SYS_prctl, 3, 0, 0, 0, 0), 0);
	check("dumpable on", raw(SYS_prctl, 4, 1, 0, 0, 0), 0);
	check("timing", raw(SYS_prctl, 13, 0, 0, 0, 0), 0);
	check("set timing 1", raw(SYS_prctl, 14, 1, 0, 0, 0), -EINVAL);

	char name[16];
	check("set name", raw(SYS_prctl, 15, (long)"abcdefghijklmnopqrstuvw", 0, 0, 0), 0);
	check("get name", raw(SYS_prctl, 16, (long)name, 0, 0, 0), 0);
	check("name is 15 bytes", strcmp(name, "abcdefghijklmno"), 0);
	check("set name fault", raw(SYS_prctl, 15, 0xffff800000000000L, 0, 0, 0), -EFAULT);

	check("slack default", raw(SYS_prctl, 30, 0, 0, 0, 0), 50000);
	check("slack set", raw(SYS_prctl, 29, 1234, 0, 0, 0), 0);
	check("slack now", raw(SYS_prctl, 30, 0, 0, 0, 0), 1234);
	raw(SYS_prctl, 29, 0, 0, 0, 0);
	check("slack restored", raw(SYS_prctl, 30, 0, 0, 0, 0), 50000);

	check("mce policy none", raw(SYS_prctl, 34, 0, 0, 0, 0), 2);
	check("mce early", raw(SYS_prctl, 33, 1, 1, 0, 0), 0);
	check("mce policy early", raw(SYS_prctl, 34, 0, 0, 0, 0), 1);
	check("mce bad", raw(SYS_prctl, 33, 1, 7, 0, 0), -EINVAL);
	check("mce clear", raw(SYS_prctl, 33, 0, 0, 0, 0), 0);
	check("mce policy cleared", raw(SYS_prctl, 34, 0, 0, 0, 0), 2);

	check("subreaper get", raw(SYS_prctl, 37, (long)&v, 0, 0, 0), 0);
	check("subreaper initially", v, 0);
	check("subreaper set", raw(SYS_prctl, 36, 1, 0, 0, 0), 0);
	raw(SYS_prctl, 37, (long)&v, 0, 0, 0);
	check("subreaper now", v, 1);
	raw(SYS_prctl, 36, 0, 0, 0, 0);

	check("thp get", raw(SYS_prctl, 42, 0, 0, 0, 0), 0);
	check("thp disable", raw(SYS_prctl, 41, 1, 0, 0, 0), 0);
	check("thp now", raw(SYS_prctl, 42, 0, 0, 0, 0), 1);
	raw(SYS_prctl, 41, 0, 0, 0, 0);
	check("io flusher as root", raw(SYS_prctl, 57, 1, 0, 0, 0), 0);
	check("io flusher get", raw(SYS_prctl, 58, 0, 0, 0, 0), 1);
	check("io flusher clear", raw(SYS_prctl, 57, 0, 0, 0, 0), 0);
	check("io flusher 2", raw(SYS_prctl, 57, 2, 0, 0, 0), -EINVAL);
	check("capability option first", raw(SYS_prctl, 23, 0, 0, 0, 0), 1);
	check("unknown option", raw(SYS_prctl, 9999, 0, 0, 0, 0), -EINVAL);
	check("mm set extra arg", raw(SYS_prctl, 35, 2, 0x1000, 0, 1), -EINVAL);
	in_child("no new privileges", child_no_new_privs, 0);
	in_child("write-exec denial", child_write_exec_denial, 0);
	in_child("unprivileged prctl", child_unprivileged_prctl, 1);

	long old = raw(SYS_umask, 0777777, 0, 0, 0, 0);
	check("umask stores 0777", raw(SYS_umask, old, 0, 0, 0, 0), 0777);
}

static int child_unprivileged_nice(void)
{
	if (raw(SYS_getpriority, 0, 0, 0, 0, 0) != 20)
		return 1;
	/* Clamped to -20, lower than now: refused. */
	if (raw(SYS_setpriority, 0, 0, -30, 0, 0) != -EACCES)
		return 2;
	if (raw(SYS_setpriority, 0, 0, 30, 0, 0) != 0 || raw(SYS_getpriority, 0, 0, 0, 0, 0) != 1)
		return 3;
	/* pid 1 belongs to root. */
	if (raw(SYS_setpriority, 0, 1, 5, 0, 0) != -EPERM)
		return 4;
	return 0;
}

static void spin_ms(long ms)
{
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	do
		clock_gettime(CLOCK_MONOTONIC, &b);
	while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < ms);
}

static void test_priority_and_usage(void)
{
	check("getpriority nice 0", raw(SYS_getpriority, 0, 0, 0, 0, 0), 20);
	check("getpriority which 3", raw(SYS_getpriority, 3, 0, 0, 0, 0), -EINVAL);
	check("setpriority which -1", raw(SYS_setpriority, -1, 0, 0, 0, 0), -EINVAL);
	check("getpriority no task", raw(SYS_getpriority, 0, 99999, 0, 0, 0), -ESRCH);
	check("getpriority no user", raw(SYS_getpriority, 2, 4242, 0, 0, 0), -ESRCH);
	in_child("unprivileged nice", child_unprivileged_nice, 1);

	struct rusage ru;
	check("getrusage 2", raw(SYS_getrusage, 2, (long)&ru, 0, 0, 0), -EINVAL);
	check("getrusage fault", raw(SYS_getrusage, 0, 0xffff800000000000L, 0, 0, 0), -EFAULT);
	spin_ms(300);
	check("getrusage thread", raw(SYS_getrusage, 1, (long)&ru, 0, 0, 0), 0);
	long thread_us = ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec;
	check("thread time counted", thread_us > 0, 1);
	check("getrusage self", raw(SYS_getrusage, 0, (long)&ru, 0, 0, 0), 0);
	check("self time at least the thread's", ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec >= thread_us, 1);
	check("resident peak", ru.ru_maxrss > 0, 1);

	/* times() counts 100 per second: while this program alone spins for
	 * half a second of its own processor time, about 50 ticks pass. The
	 * emulator on a loaded host skews the two clocks, hence the wide band,
	 * which still tells 100 per second from 1000 or 1. */
	long t[4];
	long start = raw(SYS_times, (long)t, 0, 0, 0, 0);
	long own_start = t[0], ticks;
	do
		ticks = raw(SYS_times, (long)t, 0, 0, 0, 0) - start;
	while (t[0] - own_start < 50 && ticks < 1000);
	if (!(ticks >= 25 && ticks <= 150))
		printf("idtest: times: %ld ticks for %ld own\n", ticks, t[0] - own_start);
	check("times: 100 per second", ticks >= 25 && ticks <= 150, 1);
	check("times: own ticks", t[0] >= thread_us / 10000, 1);
	check("times fault", raw(SYS_times, 0xffff800000000000L, 0, 0, 0, 0), -EFAULT);
	check("times without record", raw(SYS_times, 0, 0, 0, 0, 0) - start >= ticks, 1);
}

int main(void)
{
	test_limits();
	in_child("limits in a child", child_inherits_and_cannot_raise, 1);
	test_groups();
	test_prctl();
	test_priority_and_usage();
	if (failures)
		printf("idtest: %d failed\n", failures);
	else
		printf("idtest: all passed\n");
	fflush(stdout);
	return failures != 0;
}
