/* An operation's result as another identity sees it: op runs in a child
 * after become (0 on success) and its result comes back through a pipe.
 * -1001 when become failed, -1002 when nothing came back. */
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static inline long in_child(int (*become)(void), long (*op)(void))
{
	int pipefd[2];
	if (pipe(pipefd))
		return -1000;
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		long r = become() ? -1001 : op();
		if (write(pipefd[1], &r, sizeof(r)) != sizeof(r))
			_exit(1);
		_exit(0);
	}
	long r = -1002;
	close(pipefd[1]);
	if (read(pipefd[0], &r, sizeof(r)) != sizeof(r))
		r = -1002;
	close(pipefd[0]);
	waitpid(pid, NULL, 0);
	return r;
}
