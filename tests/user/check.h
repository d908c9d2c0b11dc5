/* What the checking test programs share: the raw system call (its result
 * is the kernel's, errors as negative numbers), one line per failed check,
 * a child that sleeps until it is killed, and a child that signals its
 * parent once the parent sleeps (read from /proc, which the program
 * mounts). A program defines TEST_NAME before including this. */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "rawsys.h"

static int failures;

static long raw(long nr, long a, long b, long c, long d, long e) { return sys6(nr, a, b, c, d, e, 0); }

static void check(const char* what, long got, long want)
{
	if (got == want)
		return;
	printf(TEST_NAME ": %s: got %ld (%#lx), want %ld (%#lx)\n", what, got, got, want, want);
	failures++;
}

static inline int fork_sleeper(void)
{
	fflush(stdout);
	int pid = fork();
	if (pid == 0)
		for (;;)
			pause();
	return pid;
}

/* The state letter of /proc/<pid>/stat, or '?'. */
static inline char task_state(int pid)
{
	char path[64], text[256];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return '?';
	long n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return '?';
	text[n] = 0;
	char* paren = strrchr(text, ')');
	return paren && paren[1] == ' ' ? paren[2] : '?';
}

static inline void wait_until_sleeping(int pid)
{
	while (task_state(pid) != 'S')
		sched_yield();
}

/* A child that sends sig to this process once it sleeps; the caller reaps
 * it by the returned pid. */
static inline int signal_when_asleep(int sig)
{
	int parent = getpid();
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		wait_until_sleeping(parent);
		kill(parent, sig);
		_exit(0);
	}
	return pid;
}
