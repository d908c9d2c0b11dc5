/* Costs of common system calls, counted in guest instructions: under QEMU
 * with "-icount shift=0" the time stamp counter counts instructions (and, with
 * several CPUs, the virtual time any CPU waits). Each loop runs ROUNDS times:
 * open+close of a file, stat of it, fork+_exit+wait, mmap+munmap of 4 KiB
 * never touched, and a one-byte ping-pong round trip through two pipes
 * between two processes. Prints "callcost: rounds=N open=... stat=... fork=...
 * mmap=... pipe=..." with each loop's total. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define ROUNDS 200
#define FILE_PATH "/bin/hello"

static unsigned long long counter(void)
{
	unsigned lo, hi;
	__asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static void wait_child(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		;
}

static unsigned long long open_close_loop(void)
{
	unsigned long long start = counter();
	for (int i = 0; i < ROUNDS; i++) {
		int fd = open(FILE_PATH, O_RDONLY);
		if (fd < 0)
			return 0;
		close(fd);
	}
	return counter() - start;
}

static unsigned long long stat_loop(void)
{
	struct stat st;
	unsigned long long start = counter();
	for (int i = 0; i < ROUNDS; i++)
		if (stat(FILE_PATH, &st) < 0)
			return 0;
	return counter() - start;
}

static unsigned long long fork_loop(void)
{
	unsigned long long start = counter();
	for (int i = 0; i < ROUNDS; i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(0);
		if (pid < 0)
			return 0;
		wait_child(pid);
	}
	return counter() - start;
}

static unsigned long long mmap_loop(void)
{
	unsigned long long start = counter();
	for (int i = 0; i < ROUNDS; i++) {
		void* p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return 0;
		munmap(p, 4096);
	}
	return counter() - start;
}

/* The child echoes every byte back until its pipe closes. */
static unsigned long long pipe_loop(void)
{
	int to_child[2], to_parent[2];
	if (pipe(to_child) < 0 || pipe(to_parent) < 0)
		return 0;
	pid_t pid = fork();
	if (pid < 0)
		return 0;
	if (pid == 0) {
		char c;
		close(to_child[1]);
		close(to_parent[0]);
		while (read(to_child[0], &c, 1) == 1)
			if (write(to_parent[1], &c, 1) != 1)
				break;
		_exit(0);
	}
	close(to_child[0]);
	close(to_parent[1]);
	char c = 'x';
	/* One round first, so that both processes are running. */
	if (write(to_child[1], &c, 1) != 1 || read(to_parent[0], &c, 1) != 1)
		return 0;
	unsigned long long start = counter();
	for (int i = 0; i < ROUNDS; i++)
		if (write(to_child[1], &c, 1) != 1 || read(to_parent[0], &c, 1) != 1)
			return 0;
	unsigned long long total = counter() - start;
	close(to_child[1]);
	wait_child(pid);
	return total;
}

int main(void)
{
	/* Warm the caches the loops go through. */
	open_close_loop();
	stat_loop();
	unsigned long long open_close = open_close_loop();
	unsigned long long stat_total = stat_loop();
	unsigned long long fork_total = fork_loop();
	unsigned long long mmap_total = mmap_loop();
	unsigned long long pipe_total = pipe_loop();
	if (!open_close || !stat_total || !fork_total || !mmap_total || !pipe_total) {
		printf("callcost: a loop failed\n");
		return 1;
	}
	printf("callcost: rounds=%d open=%llu stat=%llu fork=%llu mmap=%llu pipe=%llu\n", ROUNDS, open_close,
	       stat_total, fork_total, mmap_total, pipe_total);
	return 0;
}
