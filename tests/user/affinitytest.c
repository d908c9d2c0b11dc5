/* CPU affinity from user mode: the program moves itself to each online CPU
 * in turn and is running there as soon as sched_setaffinity returns; a
 * child created afterwards inherits the mask; a parent moves its busy
 * child, which sees its new CPU; bad masks, lengths, addresses and pids are
 * refused. The argument is the number of CPUs expected online. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#define TEST_NAME "affinitytest"
#include "check.h"

#define MASK_WORDS 8 /* 512 CPUs */

static long set_mask(int pid, unsigned long len, const void *mask)
{
	return raw(SYS_sched_setaffinity, pid, (long)len, (long)mask, 0, 0);
}

static long get_mask(int pid, unsigned long *mask)
{
	memset(mask, 0, MASK_WORDS * sizeof(long));
	return raw(SYS_sched_getaffinity, pid, MASK_WORDS * sizeof(long), (long)mask, 0, 0);
}

static long set_one(int pid, int cpu)
{
	unsigned long mask[MASK_WORDS] = { 0 };
	mask[cpu / 64] = 1UL << (cpu % 64);
	return set_mask(pid, sizeof(mask), mask);
}

/* The CPU this task runs on, through the getcpu call. */
static long cpu_now(void)
{
	unsigned int cpu = ~0u;
	long ret = raw(SYS_getcpu, (long)&cpu, 0, 0, 0, 0);
	return ret < 0 ? ret : (long)cpu;
}

static long only_cpu(const unsigned long *mask)
{
	long found = -1;
	for (int w = 0; w < MASK_WORDS; w++)
		for (int b = 0; b < 64; b++)
			if (mask[w] >> b & 1) {
				if (found >= 0)
					return -2;
				found = w * 64 + b;
			}
	return found;
}

static void burn(void)
{
	for (volatile int i = 0; i < 200000; i++)
		;
}

/* Each CPU in turn, twice: running there on return, and still after work. */
static void self_moves(int cpus)
{
	unsigned long mask[MASK_WORDS];
	for (int pass = 0; pass < 2; pass++)
		for (int cpu = 0; cpu < cpus; cpu++) {
			check("set to one CPU", set_one(0, cpu), 0);
			check("running on it at once", cpu_now(), cpu);
			burn();
			check("still on it after work", cpu_now(), cpu);
			check("query length", get_mask(0, mask), 8);
			check("query names only it", only_cpu(mask), cpu);
		}
}

/* A child forked now runs where its parent may. */
static void fork_inherits(int cpus)
{
	int last = cpus - 1;
	check("parent to the last CPU", set_one(0, last), 0);
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		unsigned long mask[MASK_WORDS];
		int ok = get_mask(0, mask) == 8 && only_cpu(mask) == last && cpu_now() == last;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	check("fork", pid > 0, 1);
	check("wait", waitpid(pid, &status, 0), pid);
	check("child inherited the mask", status, 0);
}

/* The parent moves a busy child, which keeps writing the CPU it runs on
 * into a pipe; the parent reads until it sees the new CPU. */
static void parent_moves_child(int cpus)
{
	int fds[2];
	check("pipe", pipe(fds), 0);
	unsigned long all[MASK_WORDS] = { 0 };
	for (int cpu = 0; cpu < cpus; cpu++)
		all[cpu / 64] |= 1UL << (cpu % 64);
	check("parent back on every CPU", set_mask(0, sizeof(all), all), 0);
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		close(fds[0]);
		for (;;) {
			long c = cpu_now();
			if (write(fds[1], &c, sizeof(c)) != sizeof(c))
				_exit(1);
		}
	}
	close(fds[1]);
	for (int cpu = cpus - 1; cpu >= 0; cpu--) {
		check("move the child", set_one(pid, cpu), 0);
		long seen = -1;
		for (int reads = 0; seen != cpu && reads < 100000; reads++)
			if (read(fds[0], &seen, sizeof(seen)) != sizeof(seen))
				break;
		check("child runs on its new CPU", seen, cpu);
	}
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	close(fds[0]);
}

static void refusals(int cpus)
{
	unsigned long mask[MASK_WORDS] = { 0 };
	check("empty mask", set_mask(0, sizeof(mask), mask), -EINVAL);
	/* Only CPUs that do not exist: nothing is left of the mask. */
	mask[MASK_WORDS - 1] = 1UL << 63;
	check("only CPUs that do not exist", set_mask(0, sizeof(mask), mask), -EINVAL);
	check("no such process", set_one(99999, 0), -ESRCH);
	check("mask at a bad address", set_mask(0, sizeof(mask), (void *)8), -EFAULT);
	/* A short length sets the first bytes and clears the rest. */
	unsigned char first = 1;
	check("one byte naming CPU 0", set_mask(0, 1, &first), 0);
	check("on CPU 0", cpu_now(), 0);
	/* The previous mask is kept after a refusal. */
	check("empty mask again", set_mask(0, 1, (unsigned char[]){ 0 }), -EINVAL);
	check("still limited to CPU 0", get_mask(0, mask), 8);
	check("mask unchanged", only_cpu(mask), 0);
	(void)cpus;
}

int main(int argc, char **argv)
{
	int cpus = argc > 1 ? atoi(argv[1]) : 1;
	self_moves(cpus);
	fork_inherits(cpus);
	parent_moves_child(cpus);
	refusals(cpus);
	if (failures) {
		printf("affinitytest: %d checks failed\n", failures);
		return 1;
	}
	printf("affinitytest: all passed\n");
	return 0;
}
