/* A CPU hog of 16 busy processes and 16 busy threads: each records, on
 * every pass of its loop, the CPU it runs on. The scheduler must spread
 * them: every online CPU runs its share of the passes (at least half an
 * even share), and every CPU is seen by some task. Prints the passes per
 * CPU. Argument: the number of CPUs expected online. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define TASKS 16
#define MAX_CPUS 64
#define RUN_NS 1500000000L

struct tally {
	long passes[MAX_CPUS];
};

static long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

/* Busy until the deadline, counting passes on each CPU. */
static void hog(struct tally* t, long deadline)
{
	while (now_ns() < deadline) {
		int cpu = sched_getcpu();
		if (cpu >= 0 && cpu < MAX_CPUS)
			__atomic_fetch_add(&t->passes[cpu], 1, __ATOMIC_RELAXED);
		for (volatile int spin = 0; spin < 2000; spin++)
			;
	}
}

static struct tally tally_all;
static struct tally* shared = &tally_all;
static long deadline;

static int threads_done;

static void* thread_hog(void* arg)
{
	(void)arg;
	hog(shared, deadline);
	__atomic_fetch_add(&threads_done, 1, __ATOMIC_RELEASE);
	return NULL;
}

/* The threads' ends are counted rather than joined: joining waits on the
 * thread's exit word, which this test does not need to exercise. */
static void threads_wait(void)
{
	struct timespec tick = {0, 10000000};
	while (__atomic_load_n(&threads_done, __ATOMIC_ACQUIRE) < TASKS)
		nanosleep(&tick, NULL);
}

/* Runs the hog as processes or as threads; 0 when the spread is even. */
static int run(const char* kind, int cpus, int threads)
{
	for (int c = 0; c < MAX_CPUS; c++)
		shared->passes[c] = 0;
	deadline = now_ns() + RUN_NS;
	pthread_t tid[TASKS];
	int fds[2];
	if (!threads && pipe(fds)) {
		printf("spreadtest: pipe failed\n");
		return 1;
	}
	for (int i = 0; i < TASKS; i++) {
		if (threads) {
			if (pthread_create(&tid[i], NULL, thread_hog, NULL) || pthread_detach(tid[i])) {
				printf("spreadtest: pthread_create failed\n");
				return 1;
			}
			continue;
		}
		pid_t pid = fork();
		if (pid < 0) {
			printf("spreadtest: fork failed\n");
			return 1;
		}
		if (pid == 0) {
			/* Its own tally, sent to the parent whole. */
			struct tally mine = {{0}};
			hog(&mine, deadline);
			_exit(write(fds[1], &mine, sizeof(mine)) == sizeof(mine) ? 0 : 1);
		}
	}
	if (threads)
		threads_wait();
	for (int i = 0; !threads && i < TASKS; i++) {
		struct tally got;
		if (read(fds[0], &got, sizeof(got)) != sizeof(got)) {
			printf("spreadtest: short read of a tally\n");
			return 1;
		}
		for (int c = 0; c < MAX_CPUS; c++)
			shared->passes[c] += got.passes[c];
	}
	if (!threads) {
		while (wait(NULL) > 0)
			;
		close(fds[0]);
		close(fds[1]);
	}
	long total = 0;
	for (int c = 0; c < MAX_CPUS; c++)
		total += shared->passes[c];
	int bad = 0;
	printf("spreadtest: %s:", kind);
	for (int c = 0; c < cpus; c++) {
		printf(" cpu%d %ld%%", c, total ? shared->passes[c] * 100 / total : 0);
		if (shared->passes[c] * 2 * cpus < total)
			bad = 1;
	}
	for (int c = cpus; c < MAX_CPUS; c++)
		if (shared->passes[c])
			bad = 1;
	printf("%s\n", bad ? " uneven" : " even");
	return bad;
}

int main(int argc, char** argv)
{
	int cpus = argc > 1 ? atoi(argv[1]) : 1;
	if (cpus < 1 || cpus > MAX_CPUS) {
		printf("spreadtest: bad CPU count\n");
		return 1;
	}
	int failed = run("processes", cpus, 0) | run("threads", cpus, 1);
	printf("spreadtest: %s\n", failed ? "FAILED" : "all passed");
	fflush(stdout);
	return failed;
}
