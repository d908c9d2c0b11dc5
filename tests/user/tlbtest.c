/* Unmapping a page that threads on other CPUs keep reading: every thread must
 * fault soon after munmap returns, which it only does when the unmap reached
 * the other CPUs' translation caches. The readers spin without system calls,
 * so nothing else would ever drop their cached translation. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define READERS 3

static volatile int *page;
static volatile int started, faulted;
static int reader_cpu[READERS];
static int fault_cpu[READERS];
static __thread sigjmp_buf reader_jump;

static void on_segv(int sig)
{
	(void)sig;
	siglongjmp(reader_jump, 1);
}

static void *reader(void *arg)
{
	long id = (long)arg;
	if (sigsetjmp(reader_jump, 1)) {
		fault_cpu[id] = sched_getcpu();
		__atomic_fetch_add(&faulted, 1, __ATOMIC_SEQ_CST);
		return NULL;
	}
	reader_cpu[id] = sched_getcpu();
	(void)page[0];
	__atomic_fetch_add(&started, 1, __ATOMIC_SEQ_CST);
	for (;;)
		(void)page[0];
}

static double seconds(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_segv;
	sigaction(SIGSEGV, &sa, NULL);
	page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED) {
		printf("tlbtest: mmap failed\n");
		return 1;
	}
	page[0] = 1;
	pthread_t t[READERS];
	for (long i = 0; i < READERS; i++)
		pthread_create(&t[i], NULL, reader, (void *)i);
	while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < READERS)
		sched_yield();
	int self = sched_getcpu();
	unsigned long cpus = 1UL << self;
	for (int i = 0; i < READERS; i++)
		cpus |= 1UL << reader_cpu[i];
	munmap((void *)page, 4096);
	double give_up = seconds() + 5;
	while (__atomic_load_n(&faulted, __ATOMIC_SEQ_CST) < READERS && seconds() < give_up)
		sched_yield();
	if (faulted < READERS) {
		printf("tlbtest: %d of %d readers still read the unmapped page\n", READERS - faulted, READERS);
		return 1;
	}
	printf("tlbtest: %d readers on %d CPUs faulted after the unmap\n", READERS, __builtin_popcountl(cpus));
	return 0;
}
