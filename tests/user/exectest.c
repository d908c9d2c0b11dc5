/* The failures execve reports before the old image is given up, a
 * running program's file kept from writers, layouts that differ from run
 * to run, then a successful exec of a chain of five scripts. Each result is one line:
 * "<case>: <result>" with the negated error number. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

static void say(const char* s) { (void)write(1, s, strlen(s)); }

static void report(const char* what, long result)
{
	char buf[160];
	snprintf(buf, sizeof(buf), "%s: %ld\n", what, result);
	say(buf);
}

/* The raw call: the C library's wrapper would hide the result in errno. */
static long try_exec(const char* path, char* const* argv, char* const* envp)
{
	long r;
	asm volatile("syscall"
		     : "=a"(r)
		     : "a"((long)SYS_execve), "D"(path), "S"(argv), "d"(envp)
		     : "rcx", "r11", "memory");
	return r;
}

/* A vfork child that executes a program which never ends: the parent
 * goes on once the child's exec lets go of the shared address space. */
static void vfork_then_exec(char* const* env)
{
	char* args[] = {"exectest", "pause", NULL};
	pid_t pid = vfork();
	if (pid == 0) {
		execve("/bin/exectest", args, env);
		_exit(127);
	}
	report("vfork-parent-resumed", pid > 0);
	kill(pid, SIGKILL);
	int status = 0;
	waitpid(pid, &status, 0);
	report("vfork-child-killed", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
}

/* The program's own image: zero-filled data beyond the file's bytes, and
 * initialised data that is private to the process (a write never reaches
 * the file or its cached pages, which other processes map). */
static char bss_area[3 * 4096 + 123];
static volatile unsigned data_value = 0x7e57da7a;

static void check_image(void)
{
	int zero = 1;
	for (size_t i = 0; i < sizeof(bss_area); i++)
		zero &= bss_area[i] == 0;
	report("bss-zero", zero);
	/* A fresh run of the same file must still see the initial value. */
	data_value++;
	pid_t pid = fork();
	if (pid == 0) {
		char* args[] = {"exectest", "peek", NULL};
		execve("/bin/exectest", args, (char* const[]){NULL});
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	report("data-private", WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A copy of a program, written while nothing runs it. */
static int copy_file(const char* from, const char* to)
{
	int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	static char buf[65536];
	ssize_t n = in < 0 || out < 0 ? -1 : 0;
	while (n >= 0 && (n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, (size_t)n) != n)
			n = -1;
	close(in);
	close(out);
	return n < 0 ? -1 : 0;
}

static long open_for_writing(const char* path)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}

/* A running program's file cannot be opened for writing; once the program
 * has exited it can. The new image says when it runs (the exec itself
 * holds the file until then). */
static void running_file_busy(char* const* env)
{
	const char* copy = "/exectest-copy";
	report("copy", copy_file("/bin/exectest", copy));
	int sync[2];
	if (pipe(sync))
		report("pipe", -errno);
	pid_t pid = fork();
	if (pid == 0) {
		char fd[16];
		snprintf(fd, sizeof(fd), "%d", sync[1]);
		char* args[] = {"exectest", "pause", fd, NULL};
		close(sync[0]);
		execve(copy, args, env);
		_exit(127);
	}
	close(sync[1]);
	char c;
	(void)read(sync[0], &c, 1);
	close(sync[0]);
	report("running-open-for-writing", open_for_writing(copy));
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	report("exited-open-for-writing", open_for_writing(copy));
}

/* The output of a program run with the arguments given. */
static void run_capture(const char* path, char* buf, size_t size)
{
	int out[2];
	buf[0] = '\0';
	if (pipe(out))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		char* args[] = {(char*)path, NULL};
		dup2(out[1], 1);
		execve(path, args, (char* const[]){NULL});
		_exit(127);
	}
	close(out[1]);
	size_t got = 0;
	ssize_t n;
	while (got + 1 < size && (n = read(out[0], buf + got, size - 1 - got)) > 0)
		got += (size_t)n;
	buf[got] = '\0';
	close(out[0]);
	waitpid(pid, NULL, 0);
}

/* One field of the "layout:" line, or "" */
static void layout_field(const char* output, const char* name, char* value, size_t size)
{
	value[0] = '\0';
	const char* line = strstr(output, "layout:");
	const char* f = line ? strstr(line, name) : NULL;
	if (f)
		sscanf(f + strlen(name), "%63[0-9a-f]", value);
	(void)size;
}

/* Two runs of one program: its break, stack and random bytes differ. */
static void layout_randomised(const char* path, const char* what)
{
	static char first[8192], second[8192];
	run_capture(path, first, sizeof(first));
	run_capture(path, second, sizeof(second));
	static const char* fields[] = {"brk=", "stack=", "random="};
	for (int i = 0; i < 3; i++) {
		char a[64], b[64], line[128];
		layout_field(first, fields[i], a, sizeof(a));
		layout_field(second, fields[i], b, sizeof(b));
		snprintf(line, sizeof(line), "%s-%.*s-differs", what, (int)strlen(fields[i]) - 1, fields[i]);
		report(line, a[0] && b[0] && strcmp(a, b) != 0);
	}
}

int main(int argc, char** argv)
{
	char* env[] = {"HOME=/", NULL};
	if (argc > 1 && !strcmp(argv[1], "peek"))
		return data_value == 0x7e57da7a ? 0 : 1;
	if (argc > 1 && !strcmp(argv[1], "pause")) {
		/* Running: tell whoever waits on the descriptor named. */
		if (argc > 2)
			(void)write(atoi(argv[2]), "r", 1);
		for (;;)
			pause();
	}
	check_image();
	vfork_then_exec(env);

	/* One argument of 131072 bytes with its NUL fits; one more does not. */
	char* big = malloc(131074);
	memset(big, 'a', 131073);
	big[131072] = '\0';
	char* big_args[] = {"/bin/showargs", big, NULL};
	report("arg-131073", try_exec("/bin/showargs", big_args, env));

	/* Pointers alone beyond the 6 MiB string budget. */
	size_t count = 800000;
	char** many = malloc((count + 1) * sizeof(char*));
	for (size_t i = 0; i < count; i++)
		many[i] = "";
	many[count] = NULL;
	report("pointers-800000", try_exec("/bin/showargs", many, env));

	char* one[] = {"x", NULL};
	report("missing", try_exec("/nonexistent", one, env));
	report("not-a-program", try_exec("/bad-init", one, env));
	report("chain-of-six", try_exec("/chainB1", one, env));
	report("bad-argv-pointer", try_exec("/bin/showargs", (char* const*)8, env));

	int fd = open("/bin/hello", O_WRONLY);
	if (fd >= 0) {
		report("open-for-writing", try_exec("/bin/hello", one, env));
		close(fd);
	} else {
		report("open-for-writing-skipped", -errno);
	}

	running_file_busy(env);
	layout_randomised("/bin/showargs", "static");
	layout_randomised("/bin/showargs-pie", "static-pie");

	/* Descriptor 3 closes at exec, 4 stays. */
	int closing = open("/bin/hello", O_RDONLY | O_CLOEXEC);
	int staying = open("/init", O_RDONLY);
	if (closing != 3 || staying != 4)
		report("descriptors-not-3-and-4", closing * 10 + staying);

	char* chain_args[] = {"chainA1", "second", NULL};
	report("chain-of-five", try_exec("/chainA1", chain_args, env));
	return 1;
}
