/* The per-process files of a child, read by its parent, run as the first
 * program: it mounts proc, forks a child that waits on a pipe, and checks
 * the child's status, stat, statm, cmdline, environ, comm, maps, limits,
 * fd and fdinfo entries, and that the fd, cwd, root and exe links lead to
 * their objects; then an unprivileged reader is refused another
 * user's environ, and a mount with hidepid=2 hides the first
 * process from it. One line per check ("check <what>: ok" or "check
 * <what>: FAILED ..."), then "proctest: all passed" only when every check
 * passed; the exit status counts the failures. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
/* The same address in parent and child (the program is not relocated). */
static char mem_marker[32] = "untouched";

static void check(const char* what, int ok, const char* detail)
{
	if (!ok)
		failures++;
	printf("check %s: %s%s\n", what, ok ? "ok" : "FAILED ", ok ? "" : detail);
	fflush(stdout);
}

/* The whole file, zero-terminated; its length in *len. */
static char* slurp(const char* path, size_t* len)
{
	static char buf[65536];
	int fd = open(path, O_RDONLY);
	*len = 0;
	if (fd < 0)
		return NULL;
	ssize_t n;
	while ((n = read(fd, buf + *len, sizeof(buf) - 1 - *len)) > 0)
		*len += (size_t)n;
	close(fd);
	buf[*len] = '\0';
	return n < 0 ? NULL : buf;
}

static char* file_of(int pid, const char* name, size_t* len)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
	return slurp(path, len);
}

static int has_line(const char* text, const char* line)
{
	size_t n = strlen(line);
	for (const char* p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : NULL)
		if (strncmp(p, line, n) == 0)
			return 1;
	return 0;
}

static void child_files(int pid)
{
	size_t len;
	char want[64];
	char* status = file_of(pid, "status", &len);
	check("status names the child", status && has_line(status, "Name:\tproctest"), status ? status : "no file");
	snprintf(want, sizeof(want), "Pid:\t%d", pid);
	check("status gives its pid", status && has_line(status, want), want);
	snprintf(want, sizeof(want), "PPid:\t%d", getpid());
	check("status gives its parent", status && has_line(status, want), want);
	check("status shows it sleeping", status && has_line(status, "State:\tS (sleeping)"), "state");
	check("status has memory lines", status && has_line(status, "VmRSS:\t") && has_line(status, "VmSize:\t"),
	      "Vm lines");
	check("status shows the blocked set", status && has_line(status, "SigBlk:\t0000000000004000"), "SigBlk");

	char* stat = file_of(pid, "stat", &len);
	int spid = 0, sppid = 0;
	char state = 0;
	char comm[32] = "";
	int fields = stat ? sscanf(stat, "%d (%31[^)]) %c %d", &spid, comm, &state, &sppid) : 0;
	check("stat starts with pid, name, state, parent",
	      fields == 4 && spid == pid && strcmp(comm, "proctest") == 0 && state == 'S' && sppid == getpid(),
	      stat ? stat : "no file");
	int spaces = 0;
	for (char* p = stat; p && *p; p++)
		spaces += *p == ' ';
	check("stat has 52 fields", spaces == 51, stat ? stat : "no file");

	char* statm = file_of(pid, "statm", &len);
	unsigned long size = 0, resident = 0;
	check("statm counts pages", statm && sscanf(statm, "%lu %lu", &size, &resident) == 2 && size >= resident &&
		  resident > 0, statm ? statm : "no file");

	char* cmdline = file_of(pid, "cmdline", &len);
	check("cmdline is the argument block",
	      cmdline && len == sizeof("/bin/proctest\0child") && memcmp(cmdline, "/bin/proctest\0child", len) == 0,
	      cmdline ? cmdline : "no file");
	char* environ_text = file_of(pid, "environ", &len);
	check("environ holds the child's variable", environ_text && memmem(environ_text, len, "PROCTEST=yes", 13),
	      "environ");
	char* comm_text = file_of(pid, "comm", &len);
	check("comm is the name and a newline", comm_text && strcmp(comm_text, "proctest\n") == 0,
	      comm_text ? comm_text : "no file");
	char* maps = file_of(pid, "maps", &len);
	check("maps lists the stack", maps && strstr(maps, " rw-p 00000000 00:00 0") && strstr(maps, "[stack]\n"),
	      maps ? maps : "no file");
	char* limits = file_of(pid, "limits", &len);
	check("limits lists open files",
	      limits && strstr(limits, "Max open files            1024                 "), limits ? limits : "no file");

	char path[64], target[256];
	snprintf(path, sizeof(path), "/proc/%d/fd/9", pid);
	ssize_t n = readlink(path, target, sizeof(target) - 1);
	target[n > 0 ? n : 0] = '\0';
	check("fd link names the open file", n > 0 && strcmp(target, "/proctest-file") == 0, target);
	struct stat st;
	check("fd link mode follows the open mode", lstat(path, &st) == 0 && (st.st_mode & 0777) == 0300,
	      "write-only link mode");
	char* fdinfo = file_of(pid, "fdinfo/9", &len);
	unsigned long flags = 0;
	char* line = fdinfo ? strstr(fdinfo, "flags:\t") : NULL;
	check("fdinfo shows position and write-only flags",
	      line && sscanf(line, "flags:\t%lo", &flags) == 1 && (flags & 3) == 1 && !(flags & 02000000) &&
		  strstr(fdinfo, "pos:\t3\n"),
	      fdinfo ? fdinfo : "no file");
	snprintf(path, sizeof(path), "/proc/%d/fd/07", pid);
	check("descriptor names are canonical", lstat(path, &st) < 0 && errno == ENOENT, "07 found");
	char* sys = file_of(pid, "syscall", &len);
	check("syscall shows the read the child sleeps in", sys && strncmp(sys, "0 0x0 0x", 8) == 0,
	      sys ? sys : "no file");
	char* slack = file_of(pid, "timerslack_ns", &len);
	check("timerslack_ns shows the default", slack && strcmp(slack, "50000\n") == 0, slack ? slack : "no file");
	snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, pid);
	check("the thread directory has stat", slurp(path, &len) != NULL, path);
}

/* A new name through "comm": the first 15 bytes, and only for the
 * writer's own thread group. */
static void comm_writes(int other)
{
	size_t len;
	int fd = open("/proc/self/comm", O_WRONLY);
	ssize_t n = fd >= 0 ? write(fd, "renamed-process-longer", 22) : -1;
	if (fd >= 0)
		close(fd);
	char* comm = file_of(getpid(), "comm", &len);
	check("comm takes the first 15 bytes", n == 22 && comm && strcmp(comm, "renamed-process\n") == 0,
	      comm ? comm : "no file");
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/comm", other);
	fd = open(path, O_WRONLY);
	n = fd >= 0 ? write(fd, "x", 1) : -1;
	int err = errno;
	if (fd >= 0)
		close(fd);
	check("comm of another process is refused", n < 0 && err == EINVAL, "written");
	fd = open("/proc/self/timerslack_ns", O_WRONLY);
	n = fd >= 0 ? write(fd, "123456", 6) : -1;
	if (fd >= 0)
		close(fd);
	char* slack = file_of(getpid(), "timerslack_ns", &len);
	check("timerslack_ns takes a new slack", n == 6 && slack && strcmp(slack, "123456\n") == 0,
	      slack ? slack : "no file");
}

struct area_query {
	unsigned long long size, query_flags, query_addr, vma_start, vma_end, vma_flags, vma_page_size, vma_offset,
		inode;
	unsigned int dev_major, dev_minor, name_size, build_id_size;
	unsigned long long name_addr, build_id_addr;
};
#define AREA_QUERY 0xc0686611u

/* The area query of "maps" on the caller's own address space. */
static void maps_query(void)
{
	int fd = open("/proc/self/maps", O_RDONLY);
	struct area_query q;
	char big[200];
	memset(&q, 0, sizeof(q));
	q.size = 16;
	check("a query of 16 bytes is invalid", ioctl(fd, AREA_QUERY, &q) < 0 && errno == EINVAL, "accepted");
	memset(big, 0, sizeof(big));
	*(unsigned long long*)big = sizeof(big);
	big[150] = 1;
	check("non-zero bytes past the record are refused", ioctl(fd, AREA_QUERY, big) < 0 && errno == E2BIG,
	      "accepted");
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_flags = 0x40;
	check("unknown query flags are invalid", ioctl(fd, AREA_QUERY, &q) < 0 && errno == EINVAL, "accepted");

	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_flags = 0x03;
	q.query_addr = (unsigned long)mem_marker;
	int rc = ioctl(fd, AREA_QUERY, &q);
	check("the data area is found", rc == 0 && q.vma_start <= q.query_addr && q.query_addr < q.vma_end &&
		  (q.vma_flags & 3) == 3 && q.vma_page_size == 4096, "no area");
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_addr = 0x1000;
	check("a gap is not an area", ioctl(fd, AREA_QUERY, &q) < 0 && errno == ENOENT, "found");
	q.query_flags = 0x10;
	check("covering-or-next gives the next area", ioctl(fd, AREA_QUERY, &q) == 0 && q.vma_start > 0x1000,
	      "none");
	char name[32] = "";
	memset(&q, 0, sizeof(q));
	q.size = sizeof(q);
	q.query_addr = (unsigned long)&q;
	q.name_size = sizeof(name);
	q.name_addr = (unsigned long)name;
	rc = ioctl(fd, AREA_QUERY, &q);
	check("the stack area is named", rc == 0 && q.name_size == 8 && strcmp(name, "[stack]") == 0, name);
	check("other commands are not handled", ioctl(fd, 0x5401, &q) < 0 && errno == ENOTTY, "handled");
	close(fd);
}

/* The child's memory read and written through its "mem" file. */
static void mem_access(int pid)
{
	strcpy(mem_marker, "parent-copy");
	char path[64], buf[32] = "";
	snprintf(path, sizeof(path), "/proc/%d/mem", pid);
	int fd = open(path, O_RDWR);
	ssize_t n = fd >= 0 ? pread(fd, buf, sizeof(buf), (off_t)(unsigned long)mem_marker) : -1;
	check("mem reads the child's data", n == (ssize_t)sizeof(buf) && strcmp(buf, "untouched") == 0, buf);
	n = fd >= 0 ? pwrite(fd, "poked", 6, (off_t)(unsigned long)mem_marker) : -1;
	check("mem writes the child's data", n == 6, "short write");
	n = fd >= 0 ? pread(fd, buf, 8, 0x1000) : 0;
	check("mem at an unmapped address is EIO", n < 0 && errno == EIO, "read");
	if (fd >= 0)
		close(fd);
}

static int write_text(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	int err = errno;
	close(fd);
	errno = err;
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Whether a child running fn exits 0. */
static int child_passes(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int become_user(void) { return setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000); }

/* The whole log through the syslog call: 0 when it could be read. */
static int log_readable_as_user(void)
{
	static char buf[4096];
	if (become_user())
		return 100;
	return klogctl(3, buf, sizeof(buf)) >= 0 ? 0 : errno == EPERM ? 1 : 2;
}

static int log_refused_as_user(void) { return log_readable_as_user() == 1 ? 0 : 1; }

/* Root without the administration capability may not change who reads
 * the log. */
static int restrict_write_refused_without_admin(void)
{
	struct { unsigned version; int pid; } header = {0x20080522, 0};
	struct { unsigned effective, permitted, inheritable; } caps[2];
	if (syscall(SYS_capget, &header, caps))
		return 100;
	caps[0].effective &= ~(1u << 21); /* the administration capability */
	if (syscall(SYS_capset, &header, caps))
		return 101;
	return write_text("/proc/sys/kernel/dmesg_restrict", "0") < 0 && errno == EPERM ? 0 : 1;
}

/* kernel.dmesg_restrict decides whether a user may read the log. */
static void log_access(void)
{
	check("a user may not read a restricted log", child_passes(log_refused_as_user), "read");
	check("the restriction needs the administration capability", child_passes(restrict_write_refused_without_admin),
	      "written");
	int opened = write_text("/proc/sys/kernel/dmesg_restrict", "0") == 0;
	check("a user may read the log once unrestricted", opened && child_passes(log_readable_as_user), "refused");
	write_text("/proc/sys/kernel/dmesg_restrict", "1");
}

/* The out-of-memory adjustments and their legacy scale. */
static void oom_writes(void)
{
	static const struct {
		const char* file;
		const char* value;
		int refused;
		const char* adj;     /* oom_score_adj afterwards */
		const char* legacy;  /* oom_adj afterwards */
	} cases[] = {
		{"oom_adj", "-17", 0, "-1000\n", "-17\n"},
		{"oom_adj", "15", 0, "1000\n", "15\n"},
		{"oom_adj", "16", EINVAL, "1000\n", "15\n"},
		{"oom_score_adj", "500\n", 0, "500\n", "8\n"},
		{"oom_score_adj", "1001", EINVAL, "500\n", "8\n"},
		{"oom_score_adj", "0", 0, "0\n", "0\n"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char path[64], what[96], detail[64];
		snprintf(path, sizeof(path), "/proc/self/%s", cases[i].file);
		int rc = write_text(path, cases[i].value);
		int err = errno;
		size_t len;
		char adj[16] = "", legacy[16] = "";
		char* t = file_of(getpid(), "oom_score_adj", &len);
		snprintf(adj, sizeof(adj), "%s", t ? t : "");
		t = file_of(getpid(), "oom_adj", &len);
		snprintf(legacy, sizeof(legacy), "%s", t ? t : "");
		snprintf(what, sizeof(what), "%s %s", cases[i].file, cases[i].value);
		what[strcspn(what, "\n")] = '\0';
		snprintf(detail, sizeof(detail), "rc %d errno %d adj %s legacy %s", rc, err, adj, legacy);
		int ok = (cases[i].refused ? rc < 0 && err == cases[i].refused : rc == 0) &&
			 strcmp(adj, cases[i].adj) == 0 && strcmp(legacy, cases[i].legacy) == 0;
		check(what, ok, detail);
	}
}

/* As an unprivileged user: another user's environ is refused, and a
 * hidepid=2 (invisible) mount hides processes it may not inspect. */
static void unprivileged_reader(int other)
{
	unsigned long first_area[2] = {0, 0};
	FILE* maps = fopen("/proc/self/maps", "r");
	if (maps) {
		if (fscanf(maps, "%lx-%lx", &first_area[0], &first_area[1]) != 2)
			first_area[0] = first_area[1] = 0;
		fclose(maps);
	}
	pid_t pid = fork();
	if (pid == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		size_t len;
		char path[64];
		snprintf(path, sizeof(path), "/proc/%d/environ", other);
		int fd = open(path, O_RDONLY);
		char c;
		int refused = fd < 0 ? errno == EACCES : (read(fd, &c, 1) < 0 && errno == EACCES);
		if (!refused)
			_exit(101);
		if (!file_of(other, "status", &len))
			_exit(102); /* status stays readable */
		snprintf(path, sizeof(path), "/proc/%d/mem", other);
		if (open(path, O_RDONLY) >= 0 || errno != EACCES)
			_exit(107);
		/* Its own mapped program is listed and its link reads, but
		 * following the link needs a capability. */
		char target[64];
		snprintf(path, sizeof(path), "/proc/self/map_files/%lx-%lx", first_area[0], first_area[1]);
		struct stat lst;
		if (lstat(path, &lst) != 0 || readlink(path, target, sizeof(target)) <= 0 || stat(path, &lst) == 0 ||
		    errno != EPERM)
			_exit(108);
		/* A process of the same user that made itself not dumpable keeps
		 * its environment and memory from that user, and its files belong
		 * to root. */
		int hold[2];
		if (pipe(hold))
			_exit(109);
		pid_t guarded = fork();
		if (guarded == 0) {
			char c;
			prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
			close(hold[1]);
			read(hold[0], &c, 1);
			_exit(0);
		}
		close(hold[0]);
		usleep(100000);
		struct stat gst;
		snprintf(path, sizeof(path), "/proc/%d/environ", guarded);
		int guarded_fd = open(path, O_RDONLY);
		int guarded_refused = guarded_fd < 0 ? errno == EACCES : (read(guarded_fd, &c, 1) < 0 && errno == EACCES);
		int guarded_root = stat(path, &gst) == 0 && gst.st_uid == 0;
		snprintf(path, sizeof(path), "/proc/%d/mem", guarded);
		int mem_refused = open(path, O_RDONLY) < 0 && errno == EACCES;
		close(hold[1]);
		waitpid(guarded, NULL, 0);
		if (!guarded_refused || !guarded_root || !mem_refused)
			_exit(110);
		struct stat st;
		if (stat("/hidden/1", &st) == 0 || errno != ENOENT)
			_exit(103);
		DIR* d = opendir("/hidden");
		if (!d)
			_exit(104);
		struct dirent* e;
		int saw_self = 0, saw_one = 0;
		while ((e = readdir(d))) {
			saw_one |= strcmp(e->d_name, "1") == 0;
			saw_self |= strcmp(e->d_name, "self") == 0;
		}
		closedir(d);
		_exit(saw_one ? 105 : saw_self ? 0 : 106);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	char detail[32];
	snprintf(detail, sizeof(detail), "child status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
	check("an unprivileged reader is refused and pids are hidden", WIFEXITED(status) && WEXITSTATUS(status) == 0,
	      detail);
}

/* openat2 from dfd: the descriptor, or the error as a negative number. */
static long openat2_at(int dfd, const char* name, unsigned long long flags, unsigned long long resolve)
{
	struct {
		unsigned long long flags, mode, resolve;
	} how = {flags, 0, resolve};
	long fd = syscall(437, dfd, name, &how, sizeof(how));
	return fd < 0 ? -errno : fd;
}

#define RESOLVE_NO_XDEV 0x1
#define RESOLVE_NO_MAGICLINKS 0x2
#define RESOLVE_BENEATH 0x8

/* The link's text ("" when it cannot be read). */
static const char* link_text(const char* name)
{
	static char text[256];
	ssize_t n = readlink(name, text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	return text;
}

/* The fd, cwd, root and exe links lead to the object itself, not to what
 * their text names now: a deleted file, a pipe and a removed working
 * directory are reached through them; reading them still gives text. */
static void magic_links(void)
{
	char name[64], buf[8] = "";
	int fd = open("/magic-file", O_CREAT | O_RDWR | O_TRUNC, 0644);
	(void)write(fd, "kept", 4);
	unlink("/magic-file");
	snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
	check("a deleted file's fd link reads as deleted", strcmp(link_text(name), "/magic-file (deleted)") == 0,
	      link_text(name));
	int again = open(name, O_RDONLY);
	check("a deleted file reopens through its fd link", again >= 0 && read(again, buf, 8) == 4 && !memcmp(buf, "kept", 4),
	      strerror(errno));
	close(again);

	int p[2];
	if (pipe(p))
		return;
	(void)write(p[1], "xy", 2);
	snprintf(name, sizeof(name), "/proc/self/fd/%d", p[1]);
	again = open(name, O_RDONLY);
	check("a pipe's read end opens through its write end's link",
	      again >= 0 && read(again, buf, 8) == 2 && !memcmp(buf, "xy", 2) && !strncmp(link_text(name), "pipe:[", 6),
	      link_text(name));
	close(again);
	close(p[0]);
	close(p[1]);

	struct stat before, st;
	mkdir("/magic-dir", 0755);
	check("into a working directory", chdir("/magic-dir") == 0 && stat(".", &before) == 0, strerror(errno));
	close(open("f", O_CREAT | O_WRONLY, 0644));
	rename("/magic-dir", "/magic-moved");
	check("the cwd link follows a renamed working directory", stat("/proc/self/cwd/f", &st) == 0, strerror(errno));
	unlink("f");
	rmdir("/magic-moved");
	check("the cwd link reaches a removed working directory",
	      stat("/proc/self/cwd", &st) == 0 && st.st_ino == before.st_ino &&
		      !strcmp(link_text("/proc/self/cwd"), "/magic-moved (deleted)"),
	      link_text("/proc/self/cwd"));
	if (chdir("/"))
		return;

	struct stat program;
	check("the exe link leads to the running program",
	      stat("/proc/self/exe", &st) == 0 && stat("/bin/proctest", &program) == 0 && st.st_ino == program.st_ino &&
		      st.st_dev == program.st_dev,
	      strerror(errno));
	unsigned long area[2] = {0, 0};
	FILE* maps = fopen("/proc/self/maps", "r");
	if (maps) {
		if (fscanf(maps, "%lx-%lx", &area[0], &area[1]) != 2)
			area[0] = area[1] = 0;
		fclose(maps);
	}
	snprintf(name, sizeof(name), "/proc/self/map_files/%lx-%lx", area[0], area[1]);
	check("a mapped-file link leads to the program for a privileged caller",
	      stat(name, &st) == 0 && st.st_ino == program.st_ino && st.st_dev == program.st_dev, strerror(errno));
	check("the running program is not opened for writing through it",
	      open("/proc/self/exe", O_WRONLY) < 0 && errno == ETXTBSY, strerror(errno));

	int self_dir = open("/proc/self", O_PATH | O_DIRECTORY);
	snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
	const struct {
		const char* what;
		int dfd;
		const char* name;
		unsigned long long flags, resolve;
		long want; /* 0: a descriptor */
	} rows[] = {
		{"an fd link refused without magic links", AT_FDCWD, name, O_RDONLY, RESOLVE_NO_MAGICLINKS, -ELOOP},
		{"a cwd link inside a name refused too", AT_FDCWD, "/proc/self/cwd/bin", O_PATH, RESOLVE_NO_MAGICLINKS, -ELOOP},
		{"the link itself without following", AT_FDCWD, name, O_PATH | O_NOFOLLOW, RESOLVE_NO_MAGICLINKS, 0},
		{"the root link followed", AT_FDCWD, "/proc/self/root/bin/proctest", O_RDONLY, 0, 0},
		{"the cwd link from its directory", self_dir, "cwd", O_PATH, 0, 0},
		{"a jump to another mount refused", self_dir, "cwd", O_PATH, RESOLVE_NO_XDEV, -EXDEV},
		{"a jump out of a scoped walk refused", self_dir, "cwd", O_PATH, RESOLVE_BENEATH, -EXDEV},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long got = openat2_at(rows[i].dfd, rows[i].name, rows[i].flags, rows[i].resolve);
		char detail[64];
		snprintf(detail, sizeof(detail), "got %ld want %ld", got, rows[i].want);
		check(rows[i].what, rows[i].want ? got == rows[i].want : got >= 0, detail);
		if (got >= 0)
			close((int)got);
	}
	close(self_dir);
	close(fd);
}

int main(int argc, char** argv)
{
	if (argc > 1 && strcmp(argv[1], "child") == 0) {
		/* Blocks on the pipe until the parent is done looking. */
		char c;
		(void)read(0, &c, 1);
		/* The parent wrote into this through /proc/<pid>/mem. */
		return strcmp(mem_marker, "poked") == 0 ? 0 : 3;
	}
	mkdir("/proc", 0555);
	mkdir("/hidden", 0555);
	check("proc mounts", mount("proc", "/proc", "proc", 0, NULL) == 0, strerror(errno));
	check("a hidepid mount", mount("proc", "/hidden", "proc", 0, "hidepid=2") == 0, strerror(errno));

	int gate[2];
	if (pipe(gate))
		return 1;
	int out = open("/proctest-file", O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(gate[0], 0);
		close(gate[1]);
		dup2(out, 9);
		(void)write(9, "abc", 3);
		sigset_t block;
		sigemptyset(&block);
		sigaddset(&block, SIGTERM);
		sigprocmask(SIG_BLOCK, &block, NULL);
		char* args[] = {"/bin/proctest", "child", NULL};
		char* env[] = {"PROCTEST=yes", NULL};
		execve(args[0], args, env);
		_exit(127);
	}
	close(gate[0]);
	/* Waits until the child has executed and sits in its read. */
	for (int tries = 0; tries < 200; tries++) {
		size_t len;
		char* status = file_of(pid, "status", &len);
		if (status && has_line(status, "Name:\tproctest") && has_line(status, "State:\tS (sleeping)")) {
			char* args = file_of(pid, "cmdline", &len);
			if (args && len > 14 && strcmp(args + 14, "child") == 0)
				break;
		}
		usleep(50000);
	}
	child_files(pid);
	size_t len;
	char name[32];
	snprintf(name, sizeof(name), "fdinfo/%d", out);
	char* own = file_of(getpid(), name, &len);
	unsigned long flags = 0;
	char* line = own ? strstr(own, "flags:\t") : NULL;
	check("fdinfo marks a close-on-exec descriptor",
	      line && sscanf(line, "flags:\t%lo", &flags) == 1 && (flags & 02000000), own ? own : "no file");
	mem_access(pid);
	maps_query();
	comm_writes(pid);
	oom_writes();
	log_access();
	magic_links();
	unprivileged_reader(pid);
	close(gate[1]);
	int status = 0;
	waitpid(pid, &status, 0);
	check("the child saw the poke", WIFEXITED(status) && WEXITSTATUS(status) == 0, "child status");
	printf(failures ? "proctest: %d failed\n" : "proctest: all passed\n", failures);
	return failures;
}
