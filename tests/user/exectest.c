/* The failures execve reports before the old image is given up, then a
 * successful exec of a chain of five scripts. Each result is one line:
 * "<case>: <result>" with the negated error number. */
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
	char buf[128];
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

int main(int argc, char** argv)
{
	char* env[] = {"HOME=/", NULL};
	if (argc > 1 && !strcmp(argv[1], "peek"))
		return data_value == 0x7e57da7a ? 0 : 1;
	if (argc > 1 && !strcmp(argv[1], "pause")) {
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

	/* Descriptor 3 closes at exec, 4 stays. */
	int closing = open("/bin/hello", O_RDONLY | O_CLOEXEC);
	int staying = open("/init", O_RDONLY);
	if (closing != 3 || staying != 4)
		report("descriptors-not-3-and-4", closing * 10 + staying);

	char* chain_args[] = {"chainA1", "second", NULL};
	report("chain-of-five", try_exec("/chainA1", chain_args, env));
	return 1;
}
