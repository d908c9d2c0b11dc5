/* Address spaces are given back: many fork + exec + exit rounds, then the
 * free memory the kernel reports must be what it was before them. */
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

static unsigned long free_kib(void)
{
	struct sysinfo si;
	if (sysinfo(&si) != 0)
		return 0;
	return (unsigned long)(si.freeram * si.mem_unit / 1024);
}

static int round_trip(const char* self)
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		char* const argv[] = {(char*)self, "child", NULL};
		char* const envp[] = {NULL};
		execve(self, argv, envp);
		_exit(127);
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return 0;
}

int main(int argc, char** argv)
{
	if (argc > 1 && strcmp(argv[1], "child") == 0)
		return 0;
	const char* self = "/bin/forkexec";
	for (int i = 0; i < 20; i++) /* settle the caches first */
		if (round_trip(self))
			return 1;
	unsigned long before = free_kib();
	for (int i = 0; i < 400; i++) {
		if (round_trip(self)) {
			printf("forkexec: round %d failed\n", i);
			return 1;
		}
	}
	unsigned long after = free_kib();
	printf("forkexec: free %lu KiB before, %lu KiB after 400 rounds\n", before, after);
	/* A leak of even one page table per round would show as 1600 KiB. */
	if (after + 512 < before) {
		printf("forkexec: memory not returned\n");
		return 1;
	}
	printf("forkexec: memory returned\n");
	return 0;
}
