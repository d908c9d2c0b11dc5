/* Readers of short-lived processes' /proc files, run as the first program:
 * one process starts children that exit at once (half of them after an
 * exec of this program, which replaces the address space), while three
 * readers on other processors read each new child's maps, stat, status,
 * environ, cwd, root and fd entries as it goes. A read may fail because
 * the child is gone (ENOENT, ESRCH) or its space is (nothing to read); what
 * it returns must still be well formed. One line per check, then
 * "procrace: all passed" only when every check passed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { CHILDREN = 400, READERS = 3 };

/* Each reader's count of bad reads and the first one's text. */
static int bad_reads;
static char bad_text[160];

static int gone(int err) { return err == ENOENT || err == ESRCH; }

/* Reads a whole file; its length, or -errno. */
static long read_file(const char* path, char* buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	size_t len = 0;
	ssize_t n;
	while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
		len += (size_t)n;
	int err = n < 0 ? errno : 0;
	close(fd);
	buf[len] = '\0';
	return err ? -err : (long)len;
}

static void note_bad(int me, const char* what, const char* text)
{
	(void)me;
	if (bad_reads++ == 0)
		snprintf(bad_text, sizeof(bad_text), "%s: %.100s", what, text);
}

/* Every line of maps starts with an address range. */
static int maps_well_formed(const char* text)
{
	for (const char* p = text; *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : p + strlen(p)) {
		unsigned long a, b;
		if (sscanf(p, "%lx-%lx ", &a, &b) != 2 || a >= b)
			return 0;
	}
	return 1;
}

static void read_child(int me, int pid)
{
	static char buf[16384];
	char path[320], target[256];
	long n;

	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	n = read_file(path, buf, sizeof(buf));
	int spid = 0;
	if (n > 0 && (sscanf(buf, "%d (", &spid) != 1 || spid != pid))
		note_bad(me, "stat", buf);
	else if (n < 0 && !gone((int)-n))
		note_bad(me, "stat error", strerror((int)-n));

	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	n = read_file(path, buf, sizeof(buf));
	if (n > 0 && strncmp(buf, "Name:\t", 6) != 0)
		note_bad(me, "status", buf);
	else if (n < 0 && !gone((int)-n))
		note_bad(me, "status error", strerror((int)-n));

	snprintf(path, sizeof(path), "/proc/%d/maps", pid);
	n = read_file(path, buf, sizeof(buf));
	if (n > 0 && !maps_well_formed(buf))
		note_bad(me, "maps", buf);
	else if (n < 0 && !gone((int)-n))
		note_bad(me, "maps error", strerror((int)-n));

	snprintf(path, sizeof(path), "/proc/%d/environ", pid);
	n = read_file(path, buf, sizeof(buf));
	/* The block the program started with: "name=value" strings. */
	if (n > 0 && (!strchr(buf, '=') || buf[n - 1] != '\0'))
		note_bad(me, "environ", buf);
	else if (n < 0 && !gone((int)-n))
		note_bad(me, "environ error", strerror((int)-n));

	static const char* const links[] = {"cwd", "root"};
	for (unsigned i = 0; i < 2; i++) {
		snprintf(path, sizeof(path), "/proc/%d/%s", pid, links[i]);
		n = readlink(path, target, sizeof(target) - 1);
		target[n > 0 ? n : 0] = '\0';
		if (n > 0 && strcmp(target, "/") != 0)
			note_bad(me, links[i], target);
		else if (n < 0 && !gone(errno))
			note_bad(me, "link error", strerror(errno));
	}

	snprintf(path, sizeof(path), "/proc/%d/fd", pid);
	DIR* d = opendir(path);
	if (!d) {
		if (!gone(errno))
			note_bad(me, "fd directory", strerror(errno));
		return;
	}
	struct dirent* e;
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		snprintf(path, sizeof(path), "/proc/%d/fd/%s", pid, e->d_name);
		n = readlink(path, target, sizeof(target) - 1);
		target[n > 0 ? n : 0] = '\0';
		if (n > 0 && target[0] != '/' && !strchr(target, ':'))
			note_bad(me, "fd link", target);
		else if (n < 0 && !gone(errno))
			note_bad(me, "fd link error", strerror(errno));
	}
	closedir(d);
}

/* Takes the newest child from the pipe (without waiting) and reads its
 * files again and again until a newer one comes: the race is with its
 * exit. The end of the pipe ends the reader; its status is 0 when every
 * read was well formed. */
static void reader(int me, int from)
{
	fcntl(from, F_SETFL, O_NONBLOCK);
	int pid = 0, reads = 0;
	for (;;) {
		int got;
		ssize_t n;
		while ((n = read(from, &got, sizeof(got))) == sizeof(got))
			pid = got;
		if (n == 0)
			break;
		if (pid) {
			read_child(me, pid);
			reads++;
		}
	}
	if (bad_reads)
		printf("reader %d: %d bad reads of %d, first %s\n", me, bad_reads, reads, bad_text);
	fflush(stdout);
	_exit(bad_reads ? 1 : reads ? 0 : 2);
}

static void check(const char* what, int ok, const char* detail, int* failures)
{
	if (!ok)
		(*failures)++;
	printf("check %s: %s%s\n", what, ok ? "ok" : "FAILED ", ok ? "" : detail);
	fflush(stdout);
}

int main(int argc, char** argv)
{
	if (argc > 1 && strcmp(argv[1], "exit") == 0)
		return 0;
	int failures = 0;
	mkdir("/proc", 0555);
	check("proc mounts", mount("proc", "/proc", "proc", 0, NULL) == 0, strerror(errno), &failures);

	pid_t readers[READERS];
	int to_reader[READERS];
	for (int r = 0; r < READERS; r++) {
		int p[2];
		if (pipe(p))
			return 1;
		readers[r] = fork();
		if (readers[r] == 0) {
			/* Only the spawner may hold a pipe's writing end, or the
			 * reader at the other end never sees the end. */
			close(p[1]);
			for (int other = 0; other < r; other++)
				close(to_reader[other]);
			reader(r, p[0]);
		}
		close(p[0]);
		to_reader[r] = p[1];
	}
	int started = 0;
	for (int i = 0; i < CHILDREN; i++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (i & 1) {
				char* args[] = {argv[0], "exit", NULL};
				execve(argv[0], args, environ);
			}
			_exit(0);
		}
		if (pid < 0)
			break;
		started++;
		for (int r = 0; r < READERS; r++)
			(void)write(to_reader[r], &pid, sizeof(pid));
		waitpid(pid, NULL, 0);
	}
	int statuses[READERS];
	for (int r = 0; r < READERS; r++) {
		close(to_reader[r]);
		int status = 0;
		waitpid(readers[r], &status, 0);
		statuses[r] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}
	char detail[64];
	snprintf(detail, sizeof(detail), "%d of %d", started, CHILDREN);
	check("every child started and was reaped", started == CHILDREN, detail, &failures);
	int died = 0, bad = 0, idle = 0;
	for (int r = 0; r < READERS; r++) {
		died += statuses[r] > 2;
		bad += statuses[r] == 1;
		idle += statuses[r] == 2;
	}
	snprintf(detail, sizeof(detail), "%d readers died", died);
	check("every reader finished", died == 0, detail, &failures);
	snprintf(detail, sizeof(detail), "%d readers saw bad text", bad);
	check("what the readers read was well formed", bad == 0, detail, &failures);
	snprintf(detail, sizeof(detail), "%d readers read nothing", idle);
	check("the readers read children", idle == 0, detail, &failures);
	printf(failures ? "procrace: %d failed\n" : "procrace: all passed\n", failures);
	fflush(stdout);
	return failures;
}
