/* Memory exhaustion, checked from user mode in a small guest. Runs as the
 * first program (as root). Each filler runs in a child: full pipes until a
 * write fails, a ramfs file until a write comes up short, and a process
 * that touches more anonymous memory than there is. The writers must get
 * ENOMEM or a short count, the toucher must die of SIGKILL or SIGBUS, and
 * afterwards new processes still start and run. Each failed check prints one line; the last line is "oomtest: all
 * passed" when none failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define TEST_NAME "oomtest"
#include "check.h"

#define MIB (1L << 20)
#define CHUNK (1 * MIB)
#define MAX_PIPES 8192
#define FILE_PATH "/ram/big"

/* Exit codes of the filler children. */
enum { FILLED = 0, NEVER_FULL = 2, OTHER_ERROR = 3 };

static char chunk[CHUNK];

/* Fills pipes until a pipe cannot be made or a write fails for want of
 * memory; exit FILLED when that was ENOMEM. */
static int fill_pipes(void)
{
	struct rlimit files = {2 * MAX_PIPES + 16, 2 * MAX_PIPES + 16};
	if (setrlimit(RLIMIT_NOFILE, &files))
		return OTHER_ERROR;
	for (int i = 0; i < MAX_PIPES; i++) {
		int fds[2];
		if (pipe2(fds, O_NONBLOCK))
			return errno == ENOMEM ? FILLED : OTHER_ERROR;
		for (;;) {
			long n = raw(SYS_write, fds[1], (long)chunk, 4096, 0, 0);
			if (n == 4096)
				continue;
			if (n == -EAGAIN)
				break; /* this one is full */
			return n == -ENOMEM ? FILLED : OTHER_ERROR;
		}
	}
	return NEVER_FULL;
}

/* Writes the file until a write comes up short or fails with ENOMEM and
 * leaves it in place; exit FILLED then. */
static int fill_file(void)
{
	int fd = open(FILE_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return OTHER_ERROR;
	for (long written = 0; written < 1024 * MIB;) {
		ssize_t n = write(fd, chunk, CHUNK);
		if (n == CHUNK) {
			written += n;
			continue;
		}
		return (n >= 0 || errno == ENOMEM) ? FILLED : OTHER_ERROR;
	}
	return NEVER_FULL;
}

/* Touches a page at a time of an area larger than the guest's memory. */
static int touch_too_much(void)
{
	long size = 1024 * MIB;
	char* area = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (area == MAP_FAILED)
		return OTHER_ERROR;
	for (long off = 0; off < size; off += 4096)
		area[off] = 1;
	return NEVER_FULL;
}

/* Runs fn in a child; its wait status. */
static int run_child(int (*fn)(void))
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status = -1;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }

/* A new process starts, runs a program and reports. */
static void still_usable(const char* when)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		char* argv[] = {"hello", NULL};
		char* envp[] = {NULL};
		int devnull = open("/dev/null", O_WRONLY);
		if (devnull >= 0)
			dup2(devnull, 1);
		execve("/bin/hello", argv, envp);
		_exit(127);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	if (status != 0)
		printf("oomtest: %s: a new program ended with status %#x\n", when, status);
	check(when, status, 0);
}

int main(void)
{
	memset(chunk, 0x5a, sizeof(chunk));
	mkdir("/ram", 0755);
	check("mount ramfs", mount("none", "/ram", "ramfs", 0, NULL), 0);

	check("pipes filled to ENOMEM", exit_code(run_child(fill_pipes)), FILLED);
	still_usable("after the pipes");

	check("file filled to a short write", exit_code(run_child(fill_file)), FILLED);
	check("remove the file", unlink(FILE_PATH), 0);
	still_usable("after the file");

	int status = run_child(touch_too_much);
	int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	if (sig != SIGKILL && sig != SIGBUS)
		printf("oomtest: the toucher ended with status %#x\n", status);
	check("toucher killed", sig == SIGKILL || sig == SIGBUS, 1);
	still_usable("after the toucher");

	if (failures)
		printf("oomtest: %d failed\n", failures);
	else
		printf("oomtest: all passed\n");
	fflush(stdout);
	return failures != 0;
}
