/* Pid file descriptors checked from user mode: pidfd_open's rules, a
 * signal sent through a pidfd, polling for the exit, waitid on a pidfd
 * (blocking and not), clone3 handing out a pidfd, and pidfd_getfd. Runs as the first
 * program; the last line is "pidfdtest: all passed" when no check failed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { P_PIDFD_TYPE = 3, PIDFD_THREAD_FLAG = 0x80, CLONE_PIDFD_FLAG = 0x1000 };
enum { WEXITED_OPT = 4, WNOHANG_OPT = 1 };

#define TEST_NAME "pidfdtest"
#include "check.h"

static long poll_in(int fd, int timeout_ms)
{
	struct pollfd p = { fd, POLLIN, 0 };
	long n = raw(SYS_poll, (long)&p, 1, timeout_ms, 0, 0);
	return n == 1 ? p.revents : n;
}

/* waitid on a pidfd: the result, with the child's pid, code and status. */
static long wait_pidfd(int fd, int options, siginfo_t* si)
{
	memset(si, 0, sizeof(*si));
	return raw(SYS_waitid, P_PIDFD_TYPE, fd, (long)si, options, 0);
}

static void test_open_rules(void)
{
	check("flags 1", raw(SYS_pidfd_open, getpid(), 1, 0, 0, 0), -22);
	check("pid 0", raw(SYS_pidfd_open, 0, 0, 0, 0, 0), -22);
	check("no such pid", raw(SYS_pidfd_open, 999999, 0, 0, 0, 0), -3);
	long self = raw(SYS_pidfd_open, getpid(), PIDFD_THREAD_FLAG, 0, 0, 0);
	check("thread pidfd of self", self >= 0, 1);
	check("close-on-exec", fcntl((int)self, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	check("signal 0 through it", raw(SYS_pidfd_send_signal, self, 0, 0, 0, 0), 0);
	close((int)self);
}

static void test_signal_poll_wait(void)
{
	int child = fork_sleeper();
	int fd = (int)raw(SYS_pidfd_open, child, 0, 0, 0, 0);
	check("open", fd >= 0, 1);
	check("not ready while it runs", poll_in(fd, 0), 0);
	check("two scopes refused", raw(SYS_pidfd_send_signal, fd, SIGKILL, 0, 3, 0), -22);
	check("not a descriptor", raw(SYS_pidfd_send_signal, 1000, SIGKILL, 0, 0, 0), -9);
	check("not a pid file", raw(SYS_pidfd_send_signal, 1, SIGKILL, 0, 0, 0), -9);
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGUSR1;
	info.si_code = 0; /* SI_USER: only towards oneself */
	check("claimed code refused", raw(SYS_pidfd_send_signal, fd, SIGUSR1, (long)&info, 0, 0), -1);
	int nb = (int)raw(SYS_pidfd_open, child, O_NONBLOCK, 0, 0, 0);
	siginfo_t si;
	check("non-blocking wait", wait_pidfd(nb, WEXITED_OPT, &si), -11);
	check("kill", raw(SYS_pidfd_send_signal, fd, SIGKILL, 0, 0, 0), 0);
	check("ready after the exit", poll_in(fd, 5000), POLLIN);
	check("wait on the pidfd", wait_pidfd(fd, WEXITED_OPT, &si), 0);
	check("waited child", si.si_pid, child);
	check("killed", si.si_code, CLD_KILLED);
	check("by SIGKILL", si.si_status, SIGKILL);
	check("signal after the reap", raw(SYS_pidfd_send_signal, fd, SIGKILL, 0, 0, 0), -3);
	close(nb);
	close(fd);
}

static void test_clone_pidfd(void)
{
	struct {
		uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
	} args;
	int fd = -1;
	memset(&args, 0, sizeof(args));
	args.flags = CLONE_PIDFD_FLAG;
	args.pidfd = (uint64_t)(uintptr_t)&fd;
	args.exit_signal = SIGCHLD;
	fflush(stdout);
	long child = raw(SYS_clone3, (long)&args, sizeof(args), 0, 0, 0);
	if (child == 0)
		raw(SYS_exit_group, 5, 0, 0, 0, 0);
	check("clone3 with a pidfd", child > 0, 1);
	check("pidfd stored", fd >= 0, 1);
	check("close-on-exec", fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	check("ready after the exit", poll_in(fd, 5000), POLLIN);
	siginfo_t si;
	check("wait on it", wait_pidfd(fd, WEXITED_OPT, &si), 0);
	check("its pid", si.si_pid, child);
	check("exited", si.si_code, CLD_EXITED);
	check("with 5", si.si_status, 5);
	close(fd);
}

/* pidfd_getfd: a copy of a descriptor of a process the caller may attach
 * to, close-on-exec; refused for other users' processes and for one whose
 * files are gone. */
static int getfd_as_user(void)
{
	int parent = (int)raw(SYS_pidfd_open, getppid(), 0, 0, 0, 0);
	if (parent < 0 || setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
		return 100;
	return raw(SYS_pidfd_getfd, parent, 0, 0, 0, 0) == -1 ? 0 : 1; /* EPERM */
}

static void test_getfd(void)
{
	int pipefd[2];
	check("pipe", pipe(pipefd), 0);
	int child = fork_sleeper();
	close(pipefd[1]); /* the child's copy is the only writer left */
	int fd = (int)raw(SYS_pidfd_open, child, 0, 0, 0, 0);
	check("flags 1", raw(SYS_pidfd_getfd, fd, pipefd[1], 1, 0, 0), -22);
	check("not a descriptor", raw(SYS_pidfd_getfd, 1000, pipefd[1], 0, 0, 0), -9);
	check("not a pid file", raw(SYS_pidfd_getfd, pipefd[0], pipefd[1], 0, 0, 0), -9);
	check("not open in the target", raw(SYS_pidfd_getfd, fd, 900, 0, 0, 0), -9);
	long got = raw(SYS_pidfd_getfd, fd, pipefd[1], 0, 0, 0);
	check("the child's writer", got >= 0, 1);
	check("close-on-exec", fcntl((int)got, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	char c = 0;
	check("written through the copy", write((int)got, "x", 1), 1);
	check("read from the pipe", read(pipefd[0], &c, 1) == 1 && c == 'x', 1);
	close((int)got);

	fflush(stdout);
	int user = fork();
	if (user == 0)
		_exit(getfd_as_user());
	int status = 0;
	waitpid(user, &status, 0);
	check("another user's process", WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);

	kill(child, SIGKILL);
	check("ready after the exit", poll_in(fd, 5000), POLLIN);
	check("a target without files", raw(SYS_pidfd_getfd, fd, pipefd[1], 0, 0, 0), -3);
	siginfo_t si;
	wait_pidfd(fd, WEXITED_OPT, &si);
	close(fd);
	close(pipefd[0]);
}

int main(void)
{
	test_open_rules();
	test_signal_poll_wait();
	test_clone_pidfd();
	test_getfd();
	if (!failures)
		printf("pidfdtest: all passed\n");
	fflush(stdout);
	return failures ? 1 : 0;
}
