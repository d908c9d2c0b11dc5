/* The failures execve reports before the old image is given up, a
 * running program's file kept from writers, layouts that differ from run
 * to run, execveat's names, no-exec mounts, damaged ELF files, a NULL
 * argument array, an executable stack and the FPU's control values, then
 * a successful exec of a chain of five scripts. Each result is one line:
 * "<case>: <result>" with the negated error number. */
#define _GNU_SOURCE
#include <errno.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "elfhead.h"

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

/* The output of a child that runs start(arg) with its standard output
 * into a pipe. */
static void capture(void (*start)(const void*), const void* arg, char* buf, size_t size)
{
	int out[2];
	buf[0] = '\0';
	if (pipe(out))
		return;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		start(arg);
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

static void exec_path(const void* path)
{
	char* args[] = {(char*)path, NULL};
	execve(path, args, (char* const[]){NULL});
}

static void run_capture(const char* path, char* buf, size_t size) { capture(exec_path, path, buf, size); }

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

static long raw_execveat(int dfd, const char* path, char* const* argv, char* const* envp, long flags)
{
	long r;
	register long r10 asm("r10") = (long)envp;
	register long r8 asm("r8") = flags;
	asm volatile("syscall"
		     : "=a"(r)
		     : "a"((long)SYS_execveat), "D"((long)dfd), "S"(path), "d"(argv), "r"(r10), "r"(r8)
		     : "rcx", "r11", "memory");
	return r;
}

/* The value of "name=" in a program's output, up to the line's end. */
static void report_value(const char* what, const char* output, const char* name)
{
	char value[128] = "(none)", line[200];
	const char* at = strstr(output, name);
	if (at)
		sscanf(at + strlen(name), "%127[^\n]", value);
	if (at && at[strlen(name)] == '\n')
		value[0] = '\0';
	snprintf(line, sizeof(line), "%s: %s\n", what, value);
	say(line);
}

static int write_file(const char* path, const void* data, size_t len, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	int ok = fd >= 0 && write(fd, data, len) == (ssize_t)len;
	close(fd);
	return ok ? 0 : -1;
}

/* An x86-64 executable whose PT_INTERP names interp with p_filesz len
 * (interp and its NUL at offset 4096), one loadable page, and phnum
 * program headers in all. */
static int write_elf(const char* path, const char* interp, size_t len, int phnum)
{
	static unsigned char buf[8192];
	memset(buf, 0, sizeof(buf));
	Elf64_Ehdr* h = (Elf64_Ehdr*)buf;
	elf_header_fill(h, 0x400000, phnum);
	Elf64_Phdr* ph = (Elf64_Phdr*)(buf + sizeof(*h));
	ph[0] = (Elf64_Phdr){.p_type = PT_INTERP, .p_flags = PF_R, .p_offset = 4096, .p_filesz = len, .p_memsz = len,
			     .p_align = 1};
	ph[1] = (Elf64_Phdr){.p_type = PT_LOAD, .p_flags = PF_R | PF_X, .p_vaddr = 0x400000, .p_filesz = 4096,
			     .p_memsz = 4096, .p_align = 4096};
	memcpy(buf + 4096, interp, strlen(interp) + 1);
	return write_file(path, buf, 4096 + len, 0755);
}

/* A copy of a program whose PT_GNU_STACK asks for an executable stack. */
static int copy_with_executable_stack(const char* from, const char* to)
{
	if (copy_file(from, to))
		return -1;
	int fd = open(to, O_RDWR);
	Elf64_Ehdr h;
	int found = -1;
	if (pread(fd, &h, sizeof(h), 0) == sizeof(h)) {
		for (int i = 0; i < h.e_phnum; i++) {
			Elf64_Phdr p;
			off_t at = (off_t)(h.e_phoff + (Elf64_Off)i * sizeof(p));
			if (pread(fd, &p, sizeof(p), at) != sizeof(p) || p.p_type != PT_GNU_STACK)
				continue;
			p.p_flags |= PF_X;
			found = pwrite(fd, &p, sizeof(p), at) == sizeof(p) ? 0 : -1;
		}
	}
	close(fd);
	return found;
}

static int empty_path_fd;

static void exec_empty_path(const void* unused)
{
	(void)unused;
	char* args[] = {"showargs", NULL};
	raw_execveat(empty_path_fd, "", args, (char* const[]){NULL}, AT_EMPTY_PATH);
}

static void exec_null_argv(const void* unused)
{
	(void)unused;
	try_exec("/bin/showargs", NULL, (char* const[]){NULL});
}

/* A new program starts with the initial SSE and x87 control values,
 * whatever the old one set (rounding toward zero here). */
static void fpu_reset_at_exec(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		unsigned mxcsr = 0x7f80;
		unsigned short cw = 0x0f7f;
		asm volatile("ldmxcsr %0; fldcw %1" : : "m"(mxcsr), "m"(cw));
		char* args[] = {"exectest", "fpu-check", NULL};
		execve("/bin/exectest", args, (char* const[]){NULL});
		_exit(127);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	report("fpu-reset-at-exec", status);
}

static int run_status(const char* path)
{
	pid_t pid = fork();
	if (pid == 0) {
		exec_path(path);
		_exit(127);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	return status;
}

/* What execveat's flags and empty names, no-exec mounts, files no handler
 * takes and damaged ELF files give; a NULL argument array; a program that
 * asks for an executable stack. */
static void edge_cases(char* const* env)
{
	static char out[8192];
	char* one[] = {"x", NULL};
	report("execveat-flag-2", raw_execveat(AT_FDCWD, "/bin/showargs", one, env, 2));

	/* The program is named after the descriptor; its command name is the
	 * file's. */
	empty_path_fd = open("/bin/showargs", O_RDONLY);
	capture(exec_empty_path, NULL, out, sizeof(out));
	char want[32];
	snprintf(want, sizeof(want), "/dev/fd/%d", empty_path_fd);
	close(empty_path_fd);
	report_value("empty-path-argv0", out, "argv[0]=");
	report("empty-path-execfn-names-the-descriptor", strstr(out, want) != NULL);
	report_value("empty-path-comm", out, "comm=");

	/* A script through a close-on-exec descriptor: its path would be gone
	 * by the time the interpreter opens it. */
	int script = open("/script", O_RDONLY | O_CLOEXEC);
	report("cloexec-script", raw_execveat(script, "", one, env, AT_EMPTY_PATH));
	close(script);

	mkdir("/noexec", 0755);
	report("mount-noexec", mount("none", "/noexec", "ramfs", MS_NOEXEC, NULL) ? -errno : 0);
	report("copy-noexec", copy_file("/bin/hello", "/noexec/hello"));
	report("noexec-mount", try_exec("/noexec/hello", one, env));

	const char text[] = "echo not a program\n";
	write_file("/text-program", text, sizeof(text) - 1, 0755);
	report("printable-text", try_exec("/text-program", one, env));

	/* An interpreter shorter than an ELF header, and one that is not ELF. */
	write_elf("/elf-interp-script", "/script", strlen("/script") + 1, 2);
	report("interpreter-short", try_exec("/elf-interp-script", one, env));
	write_elf("/elf-interp-bad", "/bad-init", strlen("/bad-init") + 1, 2);
	report("interpreter-not-elf", try_exec("/elf-interp-bad", one, env));
	write_elf("/elf-interp-4097", "/bin/showargs", 4097, 2);
	report("interpreter-4097", try_exec("/elf-interp-4097", one, env));
	write_elf("/elf-phnum-74", "/bin/showargs", strlen("/bin/showargs") + 1, 74);
	report("phnum-74", try_exec("/elf-phnum-74", one, env));

	capture(exec_null_argv, NULL, out, sizeof(out));
	report_value("null-argv-argc", out, "argc=");
	report_value("null-argv-argv0", out, "argv[0]=");

	report("execstack-copy", copy_with_executable_stack("/bin/hello", "/hello-execstack"));
	report("execstack-status", run_status("/hello-execstack"));
	fpu_reset_at_exec();
}

int main(int argc, char** argv)
{
	char* env[] = {"HOME=/", NULL};
	if (argc > 1 && !strcmp(argv[1], "peek"))
		return data_value == 0x7e57da7a ? 0 : 1;
	if (argc > 1 && !strcmp(argv[1], "fpu-check")) {
		unsigned mxcsr = 0;
		unsigned short cw = 0;
		asm volatile("stmxcsr %0; fnstcw %1" : "=m"(mxcsr), "=m"(cw));
		return mxcsr == 0x1f80 && cw == 0x037f ? 0 : 1;
	}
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
	edge_cases(env);

	/* Descriptor 3 closes at exec, 4 stays. */
	int closing = open("/bin/hello", O_RDONLY | O_CLOEXEC);
	int staying = open("/init", O_RDONLY);
	if (closing != 3 || staying != 4)
		report("descriptors-not-3-and-4", closing * 10 + staying);

	char* chain_args[] = {"chainA1", "second", NULL};
	report("chain-of-five", try_exec("/chainA1", chain_args, env));
	return 1;
}
