/* Waiting for a child another thread of the process forked, run as the
 * first program. Each row of the table has one thread fork a child and
 * another thread wait for it; the child naps first, so the waiter is
 * asleep when the child exits or stops, and only that event can wake it
 * (SIGCHLD is blocked):
 *   - a thread waits (wait4 for the pid, wait4 for any child, waitid) for
 *     a child the leader forked, and the leader for a child a thread
 *     forked;
 *   - a thread waits with WUNTRACED for a child of the leader that stops;
 *   - with __WNOTHREAD a thread sees no child of another thread.
 * Threads are made by the clone call itself and use only raw system calls
 * (the C library's thread locks need futexes). A waiter still asleep after
 * ten seconds is interrupted by the other thread and the row fails. Failed checks print one line each;
 * "waitwake: all passed" when none did; the exit status counts the
 * failures. */
#define _GNU_SOURCE
#define TEST_NAME "waitwake"
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"

enum who { LEADER, THREAD };
enum how { WAIT4_PID, WAIT4_ANY, WAITID_PID, WAIT4_STOP, WAIT4_OTHERS_CHILD };

struct row {
	const char* what;
	enum who forker; /* the waiter is the other one */
	enum how how;
	long want;	  /* the wait's result: 1 stands for the child's pid */
	long want_status; /* wait4's status word, or waitid's si_status */
};

static const struct row rows[] = {
	{ "thread waits for the leader's child by pid", LEADER, WAIT4_PID, 1, 7 << 8 },
	{ "thread waits for any child of the leader", LEADER, WAIT4_ANY, 1, 7 << 8 },
	{ "thread waitid for the leader's child", LEADER, WAITID_PID, 0, 7 },
	{ "leader waits for a thread's child by pid", THREAD, WAIT4_PID, 1, 7 << 8 },
	{ "leader waits for any child of a thread", THREAD, WAIT4_ANY, 1, 7 << 8 },
	{ "leader waitid for a thread's child", THREAD, WAITID_PID, 0, 7 },
	{ "thread sees the leader's child stop", LEADER, WAIT4_STOP, 1, (SIGSTOP << 8) | 0x7f },
	{ "leader sees a thread's child stop", THREAD, WAIT4_STOP, 1, (SIGSTOP << 8) | 0x7f },
	{ "__WNOTHREAD: no child of another thread", LEADER, WAIT4_OTHERS_CHILD, -ECHILD, -1 },
};

/* One case's shared state; written by one thread, read by the other. */
static const struct row* cur;
static volatile int child_pid;
static volatile int waiter_tid;
static volatile int waited; /* the waiter's call returned */
static volatile long result, result_status;
static volatile int interrupted; /* the waiter slept on and was interrupted */

static void nap_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000 };
	raw(SYS_nanosleep, (long)&ts, 0, 0, 0, 0);
}

/* The child naps so that its parent's group is asleep in the wait, then
 * exits with 7 or stops itself. */
static void fork_child(void)
{
	long pid = raw(SYS_fork, 0, 0, 0, 0, 0);
	if (pid == 0) {
		nap_ms(200);
		if (cur->how == WAIT4_STOP)
			raw(SYS_kill, raw(SYS_getpid, 0, 0, 0, 0, 0), SIGSTOP, 0, 0, 0);
		raw(SYS_exit_group, 7, 0, 0, 0, 0);
	}
	child_pid = (int)pid;
}

static void do_wait(void)
{
	waiter_tid = (int)raw(SYS_gettid, 0, 0, 0, 0, 0);
	while (!child_pid)
		nap_ms(1);
	int status = -1;
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	long r;
	switch (cur->how) {
	case WAIT4_ANY:
		r = raw(SYS_wait4, -1, (long)&status, 0, 0, 0);
		break;
	case WAITID_PID:
		r = raw(SYS_waitid, P_PID, child_pid, (long)&info, WEXITED, 0);
		status = info.si_status;
		break;
	case WAIT4_STOP:
		r = raw(SYS_wait4, child_pid, (long)&status, WUNTRACED, 0, 0);
		break;
	case WAIT4_OTHERS_CHILD:
		r = raw(SYS_wait4, child_pid, (long)&status, __WNOTHREAD, 0, 0);
		break;
	default:
		r = raw(SYS_wait4, child_pid, (long)&status, 0, 0, 0);
		break;
	}
	result = r;
	result_status = status;
	__atomic_store_n(&waited, 1, __ATOMIC_RELEASE);
}

/* The other thread: forks when it is the forker, then stays until the
 * waiter is done (interrupting it when it sleeps on too long). */
static void play(enum who me)
{
	if (cur->forker != me) {
		do_wait();
		return;
	}
	fork_child();
	for (int i = 0; i < 1000 && !__atomic_load_n(&waited, __ATOMIC_ACQUIRE); i++)
		nap_ms(10);
	if (!__atomic_load_n(&waited, __ATOMIC_ACQUIRE)) {
		interrupted = 1;
		raw(SYS_tgkill, raw(SYS_getpid, 0, 0, 0, 0, 0), waiter_tid, SIGUSR1, 0, 0);
		while (!__atomic_load_n(&waited, __ATOMIC_ACQUIRE))
			nap_ms(10);
	}
}

static volatile int thread_tid; /* cleared by the kernel when the thread is gone */

static void thread_body(void)
{
	play(THREAD);
	raw(SYS_exit, 0, 0, 0, 0, 0);
}

/* A thread made by the clone call itself, running thread_body on `stack`;
 * its id is written to thread_tid and cleared again at its exit. */
static long start_thread(void* stack_top)
{
	const long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			   CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
	register long r10 __asm__("r10") = (long)&thread_tid;
	register long r8 __asm__("r8") = 0;
	register void (*r12)(void) __asm__("r12") = thread_body;
	long ret;
	__asm__ volatile("syscall\n\t"
			 "test %%rax, %%rax\n\t"
			 "jnz 1f\n\t"
			 "xor %%ebp, %%ebp\n\t"
			 "call *%%r12\n\t"
			 "ud2\n"
			 "1:"
			 : "=a"(ret)
			 : "a"((long)SYS_clone), "D"(flags), "S"(stack_top), "d"(&thread_tid), "r"(r10), "r"(r8),
			   "r"(r12)
			 : "rcx", "r11", "memory");
	return ret;
}

static void on_usr1(int sig) { (void)sig; }

static void run_row(const struct row* r)
{
	static char stack[65536] __attribute__((aligned(16)));
	cur = r;
	child_pid = 0;
	waiter_tid = 0;
	waited = 0;
	interrupted = 0;
	result = result_status = -1;
	long tid = start_thread(stack + sizeof(stack));
	check(r->what, tid > 0, 1);
	if (tid <= 0)
		return;
	play(LEADER);
	while (thread_tid)
		nap_ms(1);
	int pid = child_pid;
	check(r->what, interrupted ? -EINTR : 0, 0);
	check(r->what, result, r->want == 1 ? pid : r->want);
	if (r->want_status >= 0)
		check(r->what, result_status, r->want_status);
	/* Whatever the row left (a stopped child, a child not waited for). */
	if (r->how == WAIT4_STOP || r->how == WAIT4_OTHERS_CHILD) {
		raw(SYS_kill, pid, SIGKILL, 0, 0, 0);
		check("leftover child reaped", raw(SYS_wait4, pid, 0, 0, 0, 0), pid);
	}
	check("nothing more to wait for", raw(SYS_wait4, -1, 0, WNOHANG, 0, 0), -ECHILD);
}

int main(void)
{
	/* No SA_RESTART: a waiter interrupted by the other thread returns. */
	struct sigaction sa = { .sa_handler = on_usr1 };
	sigaction(SIGUSR1, &sa, NULL);
	/* SIGCHLD blocked (the threads inherit the mask): its delivery must not
	 * be what wakes a waiter. */
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, NULL);
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++)
		run_row(&rows[i]);
	if (!failures)
		printf(TEST_NAME ": all passed\n");
	fflush(stdout);
	return failures;
}
