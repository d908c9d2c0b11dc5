/* Address spaces are given back: many fork + exec + exit rounds, then the
 * free memory must be what it was before them.
 *
 * Free here means the free lists plus the per-CPU lists: a page freed by a
 * task goes to its CPU's list first, and MemFree does not count those.
 * Objects freed after a grace period come back a few seconds late, so the
 * figure after the rounds is read once it has stopped rising. */
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Sums every "<key> <n>" line of a /proc file, n taken as a count of kB
 * (scale 1) or of pages (scale 4); -1 if the file cannot be read. */
static long proc_sum(const char* path, const char* key, long scale)
{
	FILE* f = fopen(path, "r");
	if (!f)
		return -1;
	char line[256];
	long sum = 0;
	size_t len = strlen(key);
	while (fgets(line, sizeof line, f)) {
		const char* p = line;
		while (*p == ' ')
			p++;
		long n;
		if (strncmp(p, key, len) == 0 && sscanf(p + len, " %ld", &n) == 1)
			sum += n * scale;
	}
	fclose(f);
	return sum;
}

/* proc stays mounted only while reading, so its per-task entries play no
 * part in the rounds. */
static long free_kib(void)
{
	mkdir("/proc", 0555); /* the archive may not hold one */
	if (mount("proc", "/proc", "proc", 0, NULL) != 0)
		return -1;
	long free_lists = proc_sum("/proc/meminfo", "MemFree:", 1);
	long cpu_lists = proc_sum("/proc/zoneinfo", "count:", 4);
	umount("/proc");
	if (free_lists < 0 || cpu_lists < 0)
		return -1;
	return free_lists + cpu_lists;
}

/* The deferred frees run within about five seconds of being queued: the
 * figure must hold still for longer than that. */
static long settled_free_kib(void)
{
	long best = free_kib();
	for (int quiet = 0, i = 0; quiet < 7 && i < 40; i++) {
		sleep(1);
		long now = free_kib();
		quiet = now > best ? 0 : quiet + 1;
		if (now > best)
			best = now;
	}
	return best;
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
	long before = settled_free_kib();
	if (before < 0) {
		printf("forkexec: cannot read /proc/meminfo and /proc/zoneinfo\n");
		return 1;
	}
	for (int i = 0; i < 400; i++) {
		if (round_trip(self)) {
			printf("forkexec: round %d failed\n", i);
			return 1;
		}
	}
	long after = settled_free_kib();
	printf("forkexec: free %ld KiB before, %lu KiB after 400 rounds\n", before, after);
	/* A leak of even one page table per round would show as 1600 KiB. */
	if (after + 512 < before) {
		printf("forkexec: memory not returned\n");
		return 1;
	}
	printf("forkexec: memory returned\n");
	return 0;
}
