/* The per-user counts, checked from user mode: the process limit
 * (RLIMIT_NPROC) and the queued signals of many users at once. Runs
 * as the first program (as root); each part runs in a child that sets its
 * own limit and identity. Each failed check prints one line; the last
 * line is "nproctest: all passed" when none failed.
 *
 * With "exec-ok" as its argument the program is the target of the exec
 * part: it ends the other processes of its user and exits 42. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define TEST_NAME "nproctest"
#include "check.h"

#define LIMIT 20
#define USER 1000
#define EXEC_OK_STATUS 42

static long set_nproc(unsigned long soft)
{
	struct rlimit r = {soft, soft};
	return raw(SYS_setrlimit, RLIMIT_NPROC, (long)&r, 0, 0, 0);
}

/* Forks children that sleep until killed, until the kernel refuses one
 * (its error in *err) or room is full (*err 0). */
static int fork_until_refused(int* pids, int room, long* err)
{
	fflush(stdout);
	for (int n = 0;; n++) {
		long pid = raw(SYS_fork, 0, 0, 0, 0, 0);
		if (pid == 0)
			for (;;)
				raw(SYS_pause, 0, 0, 0, 0, 0);
		if (pid < 0 || n == room) {
			if (pid > 0) {
				kill((int)pid, SIGKILL);
				waitpid((int)pid, NULL, 0);
			}
			*err = pid < 0 ? pid : 0;
			return n;
		}
		pids[n] = (int)pid;
	}
}

static void reap(const int* pids, int n)
{
	for (int i = 0; i < n; i++)
		kill(pids[i], SIGKILL);
	for (int i = 0; i < n; i++)
		waitpid(pids[i], NULL, 0);
}

/* Runs fn in a child and checks that it exits with want. */
static void in_child(const char* what, int (*fn)(void), int want)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		int rc = fn();
		fflush(stdout);
		_exit(failures ? 100 + failures : rc);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	check(what, WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status, want);
}

/* An ordinary user gets LIMIT processes (itself included), then EAGAIN;
 * reaping gives every one back, and a refused fork takes none. */
static int user_limited(void)
{
	int pids[2 * LIMIT];
	long err;
	check("limit", set_nproc(LIMIT), 0);
	check("become the user", raw(SYS_setresuid, USER, USER, USER, 0, 0), 0);
	for (int round = 0; round < 3; round++) {
		int n = fork_until_refused(pids, 2 * LIMIT, &err);
		check("forks within the limit", n, LIMIT - 1);
		check("fork past the limit", err, -EAGAIN);
		reap(pids, n);
	}
	/* Threads count as processes of their user too. */
	int n = fork_until_refused(pids, LIMIT - 2, &err);
	static char stack[16384];
	long tid = sys6(SYS_clone, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND, (long)(stack + sizeof(stack)), 0, 0, 0, 0);
	if (tid == 0)
		for (;;)
			raw(SYS_pause, 0, 0, 0, 0, 0);
	check("thread as the last process", tid > 0, 1);
	check("fork after the thread", raw(SYS_fork, 0, 0, 0, 0, 0), -EAGAIN);
	reap(pids, n);
	return 0;
}

/* Root's own processes are not limited; a process of another real user
 * that keeps the administrator's capabilities is not either. */
static int privileged_exempt(void)
{
	int pids[2 * LIMIT];
	long err;
	check("limit of one", set_nproc(1), 0);
	int n = fork_until_refused(pids, 5, &err);
	check("root forks past the limit", n, 5);
	reap(pids, n);
	check("real user only", raw(SYS_setresuid, USER, 0, 0, 0, 0), 0);
	n = fork_until_refused(pids, 5, &err);
	check("capable forks past the limit", n, 5);
	/* Those children count for the user: without the capabilities no
	 * more. */
	check("drop privilege", raw(SYS_setresuid, USER, USER, USER, 0, 0), 0);
	check("fork once unprivileged", raw(SYS_fork, 0, 0, 0, 0, 0), -EAGAIN);
	reap(pids, n);
	return 0;
}

/* Sleepers of the user that report once they have become it. */
static int user_sleepers(int* pids, int count)
{
	int ready[2];
	if (pipe(ready))
		return 0;
	fflush(stdout);
	for (int i = 0; i < count; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			if (raw(SYS_setresuid, USER, USER, USER, 0, 0) == 0 && write(ready[1], "", 1) == 1)
				for (;;)
					pause();
			_exit(1);
		}
	}
	char byte;
	int got = 0;
	while (got < count && read(ready[0], &byte, 1) == 1)
		got++;
	close(ready[0]);
	close(ready[1]);
	return got;
}

/* Becoming a user that is already at the limit succeeds, but the next
 * exec refuses until the user is back under it. */
static int setuid_then_exec(void)
{
	int pids[LIMIT];
	check("limit", set_nproc(LIMIT), 0);
	check("sleepers of the user", user_sleepers(pids, LIMIT), LIMIT);
	check("become the user at the limit", raw(SYS_setresuid, USER, USER, USER, 0, 0), 0);
	char* argv[] = {"nproctest", "exec-ok", NULL};
	char* envp[] = {NULL};
	check("exec over the limit", raw(SYS_execve, (long)"/bin/nproctest", (long)argv, (long)envp, 0, 0), -EAGAIN);
	reap(pids, 2);
	fflush(stdout);
	raw(SYS_execve, (long)"/bin/nproctest", (long)argv, (long)envp, 0, 0);
	printf("nproctest: exec back under the limit failed\n");
	return 1;
}

/* Every user starts with half the thread limit for processes and for
 * pending signals (the limit is at least 600). */
static void initial_limit(void)
{
	struct rlimit procs, signals;
	getrlimit(RLIMIT_NPROC, &procs);
	getrlimit(RLIMIT_SIGPENDING, &signals);
	check("initial process limit", procs.rlim_cur >= 300 && procs.rlim_cur < 0x20000000, 1);
	check("initial process hard limit", (long)procs.rlim_max, (long)procs.rlim_cur);
	check("initial pending-signal limit", (long)signals.rlim_cur, (long)procs.rlim_cur);
}

/* Each of more users than a small table would hold queues a signal to
 * itself; every queue succeeds and /proc shows each user's own count. */
#define SIGNAL_USERS 80
static int many_users_queue_signals(void)
{
	int ready[2], pids[SIGNAL_USERS];
	if (pipe(ready))
		return 1;
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL))
		return 2;
	fflush(stdout);
	for (int i = 0; i < SIGNAL_USERS; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			sigset_t rt;
			sigemptyset(&rt);
			sigaddset(&rt, SIGRTMIN);
			sigprocmask(SIG_BLOCK, &rt, NULL);
			char answer = 'u';
			if (raw(SYS_setresuid, 3000 + i, 3000 + i, 3000 + i, 0, 0) == 0) {
				union sigval v = {0};
				answer = sigqueue(getpid(), SIGRTMIN, v) == 0 && sigqueue(getpid(), SIGRTMIN, v) == 0 ? 'q' : 'e';
			}
			char text[2048] = "";
			int fd = open("/proc/self/status", O_RDONLY);
			long n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
			if (answer == 'q' && (n <= 0 || !strstr(text, "\nSigQ:\t2/")))
				answer = 's';
			if (write(ready[1], &answer, 1) == 1)
				for (;;)
					pause();
			_exit(1);
		}
	}
	int queued = 0;
	for (int i = 0; i < SIGNAL_USERS; i++) {
		char answer = 0;
		if (read(ready[0], &answer, 1) != 1)
			break;
		if (answer == 'q')
			queued++;
		else
			printf("nproctest: a user's signals: answer %c\n", answer);
	}
	reap(pids, SIGNAL_USERS);
	umount("/proc");
	check("users with their signals queued", queued, SIGNAL_USERS);
	return 0;
}

int main(int argc, char** argv)
{
	if (argc > 1 && strcmp(argv[1], "exec-ok") == 0) {
		kill(-1, SIGKILL);
		return EXEC_OK_STATUS;
	}
	initial_limit();
	in_child("user limited", user_limited, 0);
	in_child("privileged exempt", privileged_exempt, 0);
	in_child("setuid then exec", setuid_then_exec, EXEC_OK_STATUS);
	in_child("many users queue signals", many_users_queue_signals, 0);
	if (failures)
		printf("nproctest: %d failed\n", failures);
	else
		printf("nproctest: all passed\n");
	fflush(stdout);
	return failures != 0;
}
