/* Threads that fault while the process exits: three threads keep writing
 * fresh pages of their own areas while a fourth keeps changing the
 * protection of each area's first page (which takes the address space's
 * lock for writing and so sends the faults to wait for it), until the
 * first thread ends the process with _exit. A thread whose wait for the
 * lock is cut short by the exit must die of the exit, without a segfault
 * report. Each round is one child process; its status must be the exit's.
 * No thread is joined: the process ends with all of them running. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define FAULTERS 6
#define PAGES 64
#define ROUNDS 100
#define EXIT_CODE 7

static char* areas[FAULTERS];
static long page_bytes;

static void* faulter(void* arg)
{
	char* area = arg;
	for (;;) {
		for (int p = 1; p < PAGES; p++)
			area[p * page_bytes] = 1;
		madvise(area + page_bytes, (PAGES - 1) * page_bytes, MADV_DONTNEED);
	}
	return NULL;
}

static void* protector(void* arg)
{
	(void)arg;
	for (int prot = PROT_READ;; prot ^= PROT_WRITE)
		for (int i = 0; i < FAULTERS; i++)
			mprotect(areas[i], page_bytes, prot);
	return NULL;
}

static void round_child(void)
{
	pthread_t tid;
	for (int i = 0; i < FAULTERS; i++) {
		areas[i] = mmap(NULL, PAGES * page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (areas[i] == MAP_FAILED || pthread_create(&tid, NULL, faulter, areas[i]))
			_exit(1);
	}
	if (pthread_create(&tid, NULL, protector, NULL))
		_exit(1);
	struct timespec run = {0, 20000000};
	nanosleep(&run, NULL);
	_exit(EXIT_CODE);
}

/* The child's status, polled: a blocking wait is not what is tested. */
static int child_status(pid_t pid)
{
	struct timespec tick = {0, 5000000};
	int status;
	for (;;) {
		pid_t got = waitpid(pid, &status, WNOHANG);
		if (got == pid)
			return status;
		if (got < 0)
			return -1;
		nanosleep(&tick, NULL);
	}
}

int main(void)
{
	page_bytes = sysconf(_SC_PAGESIZE);
	int bad = 0;
	for (int r = 0; r < ROUNDS && !bad; r++) {
		pid_t pid = fork();
		if (pid < 0) {
			printf("faultkill: fork failed\n");
			return 1;
		}
		if (pid == 0)
			round_child();
		int status = child_status(pid);
		if (!WIFEXITED(status) || WEXITSTATUS(status) != EXIT_CODE) {
			printf("faultkill: round %d: status %#x FAILED\n", r, status);
			bad = 1;
		}
	}
	printf("faultkill: %s\n", bad ? "FAILED" : "all passed");
	fflush(stdout);
	/* Exiting ends the machine: the output leaves the serial port first. */
	tcdrain(STDOUT_FILENO);
	return bad;
}
