/* Exec of a static binary, counted in guest instructions: under QEMU with
 * "-icount shift=0" the time stamp counter counts instructions. The program
 * runs ROUNDS of fork, execve of itself with the argument "child" (which
 * returns at once) and wait, then as the peer the same rounds of fork, _exit
 * and wait; it prints "execbench: rounds=N exec=X fork=Y" with the counts of
 * both loops. */
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define ROUNDS 200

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

int main(int argc, char** argv)
{
	if (argc > 1 && strcmp(argv[1], "child") == 0)
		return 0;
	char* const child_argv[] = {argv[0], "child", NULL};
	char* const envp[] = {NULL};
	unsigned long long start = counter();
	for (int i = 0; i < ROUNDS; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			execve(argv[0], child_argv, envp);
			_exit(127);
		}
		wait_child(pid);
	}
	unsigned long long exec_loop = counter() - start;
	start = counter();
	for (int i = 0; i < ROUNDS; i++) {
		pid_t pid = fork();
		if (pid == 0)
			_exit(0);
		wait_child(pid);
	}
	unsigned long long fork_loop = counter() - start;
	printf("execbench: rounds=%d exec=%llu fork=%llu\n", ROUNDS, exec_loop, fork_loop);
	return 0;
}
