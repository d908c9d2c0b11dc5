/* What the checking test programs share: the raw system call (its result
 * is the kernel's, errors as negative numbers), one line per failed check,
 * and a child that sleeps until it is killed. A program defines TEST_NAME
 * before including this. */
#include <stdio.h>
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
