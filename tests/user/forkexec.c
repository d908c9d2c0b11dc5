/* Address spaces are given back: many fork + exec + exit rounds, then the
 * free memory must be what it was before them.
 *
 * Free here means the free lists plus the per-CPU lists: a page freed by a
 * task goes to its CPU's list first, and MemFree does not count those.
 * Objects freed after a grace period come back a few seconds late, so the
 * figure after the rounds is read once it has stopped rising. The memory
 * committed to address spaces must also come back to where it was. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Sums every "<key> <n>" line of a /proc file, n taken as a count of kB
 * (scale 1) or of pages (scale 4). A figure that has gone below zero shows
 * as a huge unsigned number: the wrapped sum reads it back as negative. */
static int proc_sum(const char* path, const char* key, unsigned long scale, long* sum)
{
	FILE* f = fopen(path, "r");
	if (!f)
		return -1;
	char line[256];
	unsigned long total = 0;
	size_t len = strlen(key);
	while (fgets(line, sizeof line, f)) {
		const char* p = line;
		while (*p == ' ')
			p++;
		unsigned long n;
		if (strncmp(p, key, len) == 0 && sscanf(p + len, " %lu", &n) == 1)
			total += n * scale;
	}
	fclose(f);
	*sum = (long)total;
	return 0;
}

/* The number of lines of a /proc file that begin with key. */
static int proc_count(const char* path, const char* key, long* count)
{
	FILE* f = fopen(path, "r");
	if (!f)
		return -1;
	char line[256];
	*count = 0;
	while (fgets(line, sizeof line, f))
		*count += strncmp(line, key, strlen(key)) == 0;
	fclose(f);
	return 0;
}

struct figures {
	long free_kib;	    /* the free lists plus the per-CPU lists */
	long committed_kib; /* memory promised to address spaces */
	long cpus;	    /* online CPUs */
};

/* proc stays mounted only while reading, so its per-task entries play no
 * part in the rounds. */
static int read_figures(struct figures* out)
{
	mkdir("/proc", 0555); /* the archive may not hold one */
	if (mount("proc", "/proc", "proc", 0, NULL) != 0)
		return -1;
	long free_lists = 0, cpu_lists = 0;
	int err = proc_sum("/proc/meminfo", "MemFree:", 1, &free_lists) |
		  proc_sum("/proc/zoneinfo", "count:", 4, &cpu_lists) |
		  proc_sum("/proc/meminfo", "Committed_AS:", 1, &out->committed_kib) |
		  proc_count("/proc/cpuinfo", "processor", &out->cpus);
	umount("/proc");
	out->free_kib = free_lists + cpu_lists;
	return err;
}

/* The deferred frees run within about five seconds of being queued: the
 * figure must hold still for longer than that. */
static int settled_figures(struct figures* out)
{
	if (read_figures(out))
		return -1;
	for (int quiet = 0, i = 0; quiet < 7 && i < 40; i++) {
		sleep(1);
		struct figures now;
		if (read_figures(&now))
			return -1;
		quiet = now.free_kib > out->free_kib ? 0 : quiet + 1;
		if (now.free_kib > out->free_kib)
			*out = now;
	}
	return 0;
}

/* Reads the stat file of a child that has exited and is not reaped yet. */
static int read_stat_of(pid_t pid)
{
	char name[32], text[512];
	snprintf(name, sizeof name, "/proc/%d/stat", (int)pid);
	int fd = open(name, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t len = read(fd, text, sizeof text);
	close(fd);
	return len > 0 ? 0 : -1;
}

static int read_proc;	/* read each child's stat before reaping it */
static pid_t last_child; /* the pid number the last wait reported */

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
	siginfo_t info;
	if (read_proc && (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 || read_stat_of(pid)))
		return -1;
	int status = 0;
	last_child = waitpid(pid, &status, 0);
	if (last_child != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return 0;
}

static long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

/* Under QEMU's "-icount shift=0" the time stamp counter counts guest
 * instructions (and the time the guest sat idle). */
static unsigned long long tsc(void)
{
	unsigned lo, hi;
	__asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

/* "rounds N [proc]": N rounds and nothing else, each hundredth reported
 * with the guest time and time-stamp cycles a round took; with "proc",
 * /proc is mounted and each child's stat is read before the reap. */
static int rounds_only(const char* self, int count, int with_proc)
{
	if (with_proc) {
		mkdir("/proc", 0555);
		if (mount("proc", "/proc", "proc", 0, NULL) != 0) {
			printf("forkexec: cannot mount /proc\n");
			return 1;
		}
		read_proc = 1;
	}
	long start = now_ns();
	unsigned long long start_tsc = tsc();
	for (int i = 1; i <= count; i++) {
		if (round_trip(self)) {
			printf("forkexec: round %d failed\n", i);
			return 1;
		}
		if (i % 100 == 0 || i == count) {
			printf("forkexec: %d rounds, %ld us and %llu cycles per round\n", i, (now_ns() - start) / 1000 / i,
			       (tsc() - start_tsc) / i);
			fflush(stdout);
		}
	}
	printf("forkexec: all %d rounds done, the last child was pid %d\n", count, (int)last_child);
	return 0;
}

int main(int argc, char** argv)
{
	if (argc > 1 && strcmp(argv[1], "child") == 0)
		return 0;
	const char* self = "/bin/forkexec";
	if (argc > 2 && strcmp(argv[1], "rounds") == 0)
		return rounds_only(self, atoi(argv[2]), argc > 3 && strcmp(argv[3], "proc") == 0);
	for (int i = 0; i < 20; i++) /* settle the caches first */
		if (round_trip(self))
			return 1;
	struct figures before, after;
	if (settled_figures(&before)) {
		printf("forkexec: cannot read /proc/meminfo and /proc/zoneinfo\n");
		return 1;
	}
	for (int i = 0; i < 400; i++) {
		if (round_trip(self)) {
			printf("forkexec: round %d failed\n", i);
			return 1;
		}
	}
	if (settled_figures(&after)) {
		printf("forkexec: cannot read /proc/meminfo and /proc/zoneinfo\n");
		return 1;
	}
	printf("forkexec: free %ld KiB before, %ld KiB after 400 rounds\n", before.free_kib, after.free_kib);
	printf("forkexec: committed %ld KiB before, %ld KiB after\n", before.committed_kib, after.committed_kib);
	/* A leak of even one page table per round would show as 1600 KiB.
	 * The allowance is for what the caches keep, which is more with each
	 * CPU, since each CPU's caches fill on their own: 512 KiB on one CPU,
	 * 1280 KiB on four. */
	if (after.free_kib + 256 * (before.cpus + 1) < before.free_kib) {
		printf("forkexec: memory not returned\n");
		return 1;
	}
	/* Every charge an exited address space took is given back. */
	if (after.committed_kib != before.committed_kib || after.committed_kib < 0) {
		printf("forkexec: commitment not returned\n");
		return 1;
	}
	printf("forkexec: memory returned\n");
	return 0;
}
