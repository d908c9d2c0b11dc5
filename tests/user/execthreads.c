/* Exec from a process with several threads, run as the first program.
 * Each case runs in a child the program forks and waits for:
 *   - a thread that is not the leader executes while the leader and the
 *     other threads are blocked (pause, read, nanosleep);
 *   - the leader executes while the others are blocked in read and sleep;
 *   - one thread executes while another calls exit_group at the same time,
 *     many rounds, while another thread makes new threads: the process
 *     either exits with exit_group's status or runs the new image alone,
 *     never hangs, and leaves none of its threads;
 *   - a child that shares the handler table (but not the thread group)
 *     executes: the parent's handlers are untouched;
 *   - an unprivileged child executes a readable copy, an unreadable copy
 *     and a set-user-ID-root copy of this program with a parent-death
 *     signal and a 16 MiB stack limit, and the set-user-ID copy again with
 *     no new privileges, under an unprivileged tracer and on a mount that
 *     ignores set-id bits: the new image ("probe" mode) reports whether it
 *     is dumpable, keeps the signal and the limit, runs as root and is
 *     told the exec was a secure one.
 * The new image ("image" mode) checks that it keeps the process id and
 * parent, is the only thread (its thread id is its process id, /proc
 * shows one task and "Threads: 1") and exits with the status it was given.
 * Failed checks print one line each; "execthreads: all passed" when none
 * did; the exit status counts the failures. */
#define _GNU_SOURCE
#define TEST_NAME "execthreads"
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"

static const char* self_path;

/* ---- The new image ---------------------------------------------------- */

static long count_tasks(void)
{
	DIR* d = opendir("/proc/self/task");
	if (!d)
		return -errno;
	long n = 0;
	struct dirent* e;
	while ((e = readdir(d)))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

static long status_threads(void)
{
	char buf[4096];
	int fd = open("/proc/self/status", O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = '\0';
	const char* p = strstr(buf, "Threads:");
	return p ? strtol(p + 8, NULL, 10) : -1;
}

static int image_main(char** argv)
{
	check("image: pid kept", getpid(), atol(argv[2]));
	check("image: parent kept", getppid(), atol(argv[3]));
	check("image: thread id is the pid", raw(SYS_gettid, 0, 0, 0, 0, 0), getpid());
	check("image: one task in /proc", count_tasks(), 1);
	check("image: Threads line", status_threads(), 1);
	fflush(stdout);
	_exit(failures ? 100 + failures : atoi(argv[4]));
}

/* What a privilege change at exec leaves: bit 0 dumpable, bit 1 the
 * parent-death signal kept, bit 2 the 16 MiB stack limit kept, bit 3 the
 * effective user is root, bit 4 the vector's AT_SECURE is set, bit 5
 * dumpable by the administrator only. */
static int probe_main(void)
{
	struct rlimit stack;
	getrlimit(RLIMIT_STACK, &stack);
	int pdeath = 0;
	prctl(PR_GET_PDEATHSIG, &pdeath);
	_exit((prctl(PR_GET_DUMPABLE) == 1) | (pdeath == SIGUSR2) << 1 | (stack.rlim_cur == 16 << 20) << 2 |
	      (geteuid() == 0) << 3 | (getauxval(AT_SECURE) == 1) << 4 | (prctl(PR_GET_DUMPABLE) == 2) << 5);
}

/* ---- Threads of the executing process ----------------------------------- */

static int pipe_fds[2];
static volatile int go;
/* The child's threads send their ids to the parent through this pipe. */
static int tid_fds[2];

static void note_tid(int slot)
{
	(void)slot;
	int tid = (int)raw(SYS_gettid, 0, 0, 0, 0, 0);
	(void)write(tid_fds[1], &tid, sizeof(tid));
}

static void nap_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	nanosleep(&ts, NULL);
}

static void* pauser(void* arg)
{
	note_tid((int)(long)arg);
	for (;;)
		pause();
	return NULL;
}

static void* reader(void* arg)
{
	note_tid((int)(long)arg);
	char c;
	for (;;)
		(void)read(pipe_fds[0], &c, 1);
	return NULL;
}

static void* sleeper(void* arg)
{
	note_tid((int)(long)arg);
	for (;;)
		nap_ms(100000);
	return NULL;
}

static void exec_image(int status)
{
	char pid[16], ppid[16], code[16];
	snprintf(pid, sizeof(pid), "%d", getpid());
	snprintf(ppid, sizeof(ppid), "%d", getppid());
	snprintf(code, sizeof(code), "%d", status);
	char* args[] = { (char*)self_path, "image", pid, ppid, code, NULL };
	long err = raw(SYS_execve, (long)self_path, (long)args, (long)environ, 0, 0);
	/* Failure is only allowed while the process is being killed. */
	printf(TEST_NAME ": exec failed: %ld\n", err);
	fflush(stdout);
	_exit(98);
}

static void* late_exec(void* arg)
{
	note_tid((int)(long)arg);
	nap_ms(30); /* the others reach their blocking calls */
	exec_image(42);
	return NULL;
}

static void start(void* (*fn)(void*), long slot)
{
	pthread_t t;
	if (pthread_create(&t, NULL, fn, (void*)slot) != 0) {
		printf(TEST_NAME ": pthread_create failed\n");
		_exit(97);
	}
}

static void non_leader_execs(void)
{
	note_tid(0);
	start(pauser, 1);
	start(reader, 2);
	start(sleeper, 3);
	start(late_exec, 4);
	for (;;)
		pause();
}

static void leader_execs(void)
{
	note_tid(0);
	start(reader, 1);
	start(sleeper, 2);
	start(pauser, 3);
	nap_ms(30);
	exec_image(43);
}

static void* exit_group_at_go(void* arg)
{
	note_tid((int)(long)arg);
	while (!__atomic_load_n(&go, __ATOMIC_ACQUIRE))
		;
	raw(SYS_exit_group, 3, 0, 0, 0, 0);
	return NULL;
}

static void* exec_at_go(void* arg)
{
	note_tid((int)(long)arg);
	while (!__atomic_load_n(&go, __ATOMIC_ACQUIRE))
		;
	exec_image(44);
	return NULL;
}

/* A bare thread that only pauses: made by the clone call itself, so it
 * takes none of the C library's thread locks (there is no futex call to
 * wait on them). Its stack is never used. */
static long bare_pausing_thread(void* stack_top)
{
	const long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
	register long r10 __asm__("r10") = 0;
	register long r8 __asm__("r8") = 0;
	long ret;
	__asm__ volatile("syscall\n\t"
			 "test %%rax, %%rax\n\t"
			 "jnz 1f\n"
			 "2:\tmov $34, %%eax\n\t" /* pause */
			 "syscall\n\t"
			 "jmp 2b\n"
			 "1:"
			 : "=a"(ret)
			 : "a"((long)SYS_clone), "D"(flags), "S"(stack_top), "d"(0L), "r"(r10), "r"(r8)
			 : "rcx", "r11", "memory");
	return ret;
}

/* Makes threads until the process ends: a thread made while the others
 * are told to exit must go with them. */
static void* spawner(void* arg)
{
	static char stacks[64][256] __attribute__((aligned(16)));
	note_tid((int)(long)arg);
	for (int i = 0; i < 64; i++) {
		long tid = bare_pausing_thread(stacks[i] + sizeof(stacks[i]));
		if (tid <= 0)
			break;
		(void)write(tid_fds[1], &(int){ (int)tid }, sizeof(int));
	}
	return sleeper(arg);
}

static void exec_races_exit_group(void)
{
	note_tid(0);
	start(sleeper, 1);
	start(spawner, 4);
	start(exit_group_at_go, 2);
	start(exec_at_go, 3);
	nap_ms(10);
	__atomic_store_n(&go, 1, __ATOMIC_RELEASE);
	for (;;)
		pause();
}

/* ---- The parent side ------------------------------------------------------ */

/* None of the child's threads is left once it was reaped. */
static void check_threads_gone(const char* what)
{
	int tid;
	while (read(tid_fds[0], &tid, sizeof(tid)) == sizeof(tid)) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/%d/stat", tid);
		check(what, access(path, F_OK) == 0 ? tid : 0, 0);
	}
}

/* A child that did not end in time: what its threads are doing. */
static void show_stuck(int pid)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/task", pid);
	DIR* d = opendir(path);
	struct dirent* e;
	while (d && (e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		static const char* const names[] = { "stat", "syscall" };
		for (int i = 0; i < 2; i++) {
			char file[384], buf[512];
			snprintf(file, sizeof(file), "%s/%s/%s", path, e->d_name, names[i]);
			int fd = open(file, O_RDONLY);
			ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
			if (fd >= 0)
				close(fd);
			buf[n > 0 ? n : 0] = '\0';
			printf(TEST_NAME ": stuck: %s\n", buf);
		}
	}
	if (d)
		closedir(d);
}

/* Runs a case in a child; its wait status, after checking that the wait
 * reports the child once and nothing else is left to wait for. A child
 * still there after 20 seconds is shown, killed and counted as a failure. */
static int run_case(const char* what, void (*body)(void))
{
	if (getenv("EXECTHREADS_TRACE"))
		printf("case %s\n", what);
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		body();
		_exit(96);
	}
	int status = -1, got = 0;
	for (int waited = 0; got == 0 && waited < 2000; waited++) {
		got = waitpid(pid, &status, WNOHANG);
		if (got == 0)
			nap_ms(10);
	}
	if (got == 0) {
		show_stuck(pid);
		kill(pid, SIGKILL);
		got = waitpid(pid, &status, 0);
		check("the case ended in time", 0, 1);
	}
	check(what, got, pid);
	check("nothing more to wait for", waitpid(-1, NULL, WNOHANG), -1);
	check("no other child", errno, ECHILD);
	check_threads_gone(what);
	return status;
}

static volatile int usr1_seen;
static void on_usr1(int sig) { usr1_seen = sig; }

static int shared_table_child(void* arg)
{
	(void)arg;
	exec_image(45);
	return 0;
}

/* A child made with a shared handler table and descriptor table but its
 * own thread group: its exec takes tables of its own, so its handler reset
 * and its closing of close-on-exec descriptors leave the parent's alone. */
static void shared_table_exec(void)
{
	struct sigaction sa = { .sa_handler = on_usr1 };
	sigaction(SIGUSR1, &sa, NULL);
	int cloexec_fds[2];
	check("close-on-exec pipe", pipe2(cloexec_fds, O_CLOEXEC), 0);
	size_t size = 256 * 1024;
	char* stack = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	fflush(stdout);
	int pid = clone(shared_table_child, stack + size, CLONE_VM | CLONE_SIGHAND | CLONE_FILES | SIGCHLD, NULL);
	check("clone with a shared table", pid > 0, 1);
	int status = -1;
	check("shared table: wait", waitpid(pid, &status, 0), pid);
	check("shared table: image status", status, 45 << 8);
	struct sigaction now;
	sigaction(SIGUSR1, NULL, &now);
	check("shared table: parent's handler kept", now.sa_handler == on_usr1, 1);
	raise(SIGUSR1);
	check("shared table: handler runs", usr1_seen, SIGUSR1);
	check("shared table: parent's close-on-exec descriptor kept", fcntl(cloexec_fds[0], F_GETFD), FD_CLOEXEC);
	close(cloexec_fds[0]);
	close(cloexec_fds[1]);
}

/* A copy of this program with the given mode. */
static int copy_self(const char* path, mode_t mode)
{
	int in = open(self_path, O_RDONLY), out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	if (in < 0 || out < 0)
		return -1;
	static char buf[65536];
	ssize_t n;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, (size_t)n) != n)
			return -1;
	close(in);
	close(out);
	return chmod(path, mode);
}

enum how { PLAIN, NO_NEW_PRIVS, TRACED };

static int report_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100 | status; }

static void become_user(void)
{
	if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
		_exit(90);
}

static void exec_probe(const char* path, enum how how)
{
	struct rlimit stack = { 16 << 20, RLIM_INFINITY };
	setrlimit(RLIMIT_STACK, &stack);
	prctl(PR_SET_PDEATHSIG, SIGUSR2);
	if (how == NO_NEW_PRIVS)
		prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	if (how == TRACED && raw(SYS_ptrace, 0 /* TRACEME */, 0, 0, 0, 0))
		_exit(92);
	char* args[] = { (char*)path, "probe", NULL };
	execv(path, args);
	_exit(91);
}

/* The probe's report of an exec of path by user 1000; traced, the tracer
 * is an unprivileged parent (user 1000 too) that lets it run on. */
static int probe_as_user(const char* path, enum how how)
{
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		become_user();
		if (how != TRACED)
			exec_probe(path, how);
		int tracee = fork();
		if (tracee == 0)
			exec_probe(path, how);
		int status;
		while (waitpid(tracee, &status, 0) == tracee && WIFSTOPPED(status))
			raw(SYS_ptrace, 7 /* CONT */, tracee, 0, 0, 0);
		_exit(report_of(status));
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return report_of(status);
}

static int set_suid_dumpable(const char* value)
{
	int fd = open("/proc/sys/fs/suid_dumpable", O_WRONLY);
	if (fd < 0)
		return -errno;
	int r = write(fd, value, strlen(value)) < 0 ? -errno : 0;
	close(fd);
	return r;
}

static void privilege_changes(void)
{
	static const struct {
		const char* path;
		mode_t mode;
		enum how how;
		int report;
		const char* suid_dumpable; /* the setting during the exec */
	} cases[] = {
		{ "/probe-readable", 0755, PLAIN, 1 | 2 | 4 },
		{ "/probe-unreadable", 0711, PLAIN, 2 | 4 },
		{ "/probe-setuid", 04755, PLAIN, 8 | 16 },
		/* The set-user-ID bit is not looked at: nothing changes. */
		{ "/probe-setuid", 04755, NO_NEW_PRIVS, 1 | 2 | 4 },
		/* The ids stay the caller's, but the exec still counts as a
		 * privileged one: the signal and the large limit go. */
		{ "/probe-setuid", 04755, TRACED, 1 | 16 },
		/* On a mount that ignores set-id bits nothing changes. */
		{ "/nosuid/probe-setuid", 04755, PLAIN, 1 | 2 | 4 },
		/* The set-id setting gives the dumpability. */
		{ "/probe-setuid", 04755, PLAIN, 1 | 8 | 16, "1" },
		{ "/probe-setuid", 04755, PLAIN, 8 | 16 | 32, "2" },
		{ "/probe-unreadable", 0711, PLAIN, 2 | 4 | 32, "2" },
	};
	mkdir("/nosuid", 0755);
	check("mount nosuid", mount("none", "/nosuid", "ramfs", MS_NOSUID, "mode=0755"), 0);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char what[64];
		snprintf(what, sizeof(what), "%s (%d)", cases[i].path, cases[i].how);
		check(what, copy_self(cases[i].path, cases[i].mode), 0);
		check(what, set_suid_dumpable(cases[i].suid_dumpable ? cases[i].suid_dumpable : "0"), 0);
		check(what, probe_as_user(cases[i].path, cases[i].how), cases[i].report);
	}
	check("suid_dumpable 3 refused", set_suid_dumpable("3"), -EINVAL);
	check("suid_dumpable back to 0", set_suid_dumpable("0"), 0);
}

int main(int argc, char** argv)
{
	self_path = argv[0];
	if (argc == 5 && strcmp(argv[1], "image") == 0)
		return image_main(argv);
	if (argc == 2 && strcmp(argv[1], "probe") == 0)
		return probe_main();

	mkdir("/proc", 0555);
	check("mount proc", mount("proc", "/proc", "proc", 0, NULL), 0);
	check("pipe", pipe(pipe_fds), 0);
	check("tid pipe", pipe2(tid_fds, O_NONBLOCK), 0);

	check("non-leader exec: status", run_case("non-leader exec", non_leader_execs), 42 << 8);
	check("leader exec: status", run_case("leader exec", leader_execs), 43 << 8);

	int exec_won = 0, exit_won = 0;
	for (int round = 0; round < 40; round++) {
		int status = run_case("exec against exit_group", exec_races_exit_group);
		if (status == 44 << 8)
			exec_won++;
		else if (status == 3 << 8)
			exit_won++;
		else
			check("exec against exit_group: status", status, 3 << 8);
	}
	printf(TEST_NAME ": exec against exit_group: %d exec, %d exit_group\n", exec_won, exit_won);

	shared_table_exec();
	privilege_changes();

	if (!failures)
		printf(TEST_NAME ": all passed\n");
	fflush(stdout);
	return failures;
}
