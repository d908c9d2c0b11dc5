/* Names from user mode, run as the first program: a tree with links, a
 * mounted ramfs and a bind mount is built under /w, the program moves its
 * root there and resolves the same names, with the same flags, as the
 * host's walk tables: each through open and through openat2, whose answers
 * must agree with each other and with the table. Then the open-flag rules
 * (create, exclusive, truncate, tmpfile, openat2's stricter checks) and
 * the order in which the name calls report their errors, as an ordinary
 * user; hard-link protection, a link's access time and getcwd's limits.
 * One line per row ("row <what>: ok" or "row <what>: FAILED ..."),
 * then "pathtest: all passed" only when every row passed; the exit status
 * counts the failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "in_child.h"
#include "rawsys.h"

#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
#define MS_BIND 0x1000

#define NR_OPENAT2 437
#define RESOLVE_NO_XDEV 0x1
#define RESOLVE_NO_MAGICLINKS 0x2
#define RESOLVE_NO_SYMLINKS 0x4
#define RESOLVE_BENEATH 0x8
#define RESOLVE_IN_ROOT 0x10
#define RESOLVE_CACHED 0x20
#define UTIME_OMIT_NS ((1l << 30) - 2)

struct open_how_record {
	unsigned long long flags, mode, resolve;
};

static int failures;

static long do_mount(const char* src, const char* dir, const char* type, unsigned long flags, const void* data)
{
	return SYS(SYS_mount, src, dir, type, flags, data);
}

static void row(const char* what, int ok, const char* detail)
{
	if (!ok)
		failures++;
	printf("row %s: %s%s\n", what, ok ? "ok" : "FAILED ", ok ? "" : detail);
	fflush(stdout);
}

static long sys_openat2(const char* name, unsigned long long flags, unsigned long long mode,
			unsigned long long resolve)
{
	struct open_how_record how = {flags, mode, resolve};
	return SYS(NR_OPENAT2, AT_FDCWD, name, &how, sizeof(how));
}

static long sys_openat(const char* name, long flags, long mode) { return SYS(SYS_openat, AT_FDCWD, name, flags, mode); }

/* An open's answer: the file it names as "dev:ino", or "E<n>". The
 * descriptor is closed. */
static void answer(long fd, char* out, size_t room)
{
	struct stat st;
	if (fd < 0) {
		snprintf(out, room, "E%ld", -fd);
		return;
	}
	if (fstat((int)fd, &st))
		snprintf(out, room, "fstat failed");
	else
		snprintf(out, room, "%lx:%lx", (unsigned long)st.st_dev, (unsigned long)st.st_ino);
	close((int)fd);
}

/* The table's answer: a path (opened without following its last link) or
 * an error number. */
static void expected(const char* result, char* out, size_t room)
{
	if (result[0] == 'E')
		snprintf(out, room, "%s", result);
	else
		answer(sys_openat(result, O_PATH | O_NOFOLLOW, 0), out, room);
}

/* The walk flags of the host tables as open flags: FOLLOW drops
 * O_NOFOLLOW, DIRECTORY adds O_DIRECTORY. */
enum { FOLLOW = 1, DIRECTORY = 2 };

struct walk_row {
	const char* name;
	int walk;
	unsigned long long resolve;
	const char* result;
};

static void walk_rows(const char* table, const struct walk_row* rows, int n)
{
	for (int k = 0; k < n; k++) {
		const struct walk_row* r = &rows[k];
		long flags = O_PATH | (r->walk & FOLLOW ? 0 : O_NOFOLLOW) | (r->walk & DIRECTORY ? O_DIRECTORY : 0);
		char want[64], by_open2[64], by_open[64], what[128], detail[256];
		expected(r->result, want, sizeof(want));
		answer(sys_openat2(r->name, flags, 0, r->resolve), by_open2, sizeof(by_open2));
		/* open has no resolve bits: only rows without them. */
		if (r->resolve)
			snprintf(by_open, sizeof(by_open), "%s", by_open2);
		else
			answer(sys_openat(r->name, flags, 0), by_open, sizeof(by_open));
		snprintf(what, sizeof(what), "%s %s walk %d resolve %#llx", table, r->name, r->walk, r->resolve);
		snprintf(detail, sizeof(detail), "openat2 %s open %s want %s (%s)", by_open2, by_open, want, r->result);
		row(what, !strcmp(want, by_open2) && !strcmp(want, by_open), detail);
	}
}

static void must(const char* what, long result)
{
	if (result < 0) {
		printf("pathtest: setting up %s: error %ld\n", what, result);
		failures++;
	}
}

static void link_at(const char* body, const char* name) { must(name, SYS(SYS_symlink, body, name)); }
static void dir_at(const char* name) { must(name, SYS(SYS_mkdir, name, 0755)); }
static void file_at(const char* name)
{
	long fd = sys_openat(name, O_CREAT | O_WRONLY, 0644);
	must(name, fd);
	if (fd >= 0)
		close((int)fd);
}

/* The host walk fixture's tree, under /w:
 *   /a/b/f   /a/rel -> b   /a/abs -> /a/b   /a/dangle -> none   /a/up -> ..
 *   /c0 -> c1 -> ... -> c40 -> a   /loop -> loop
 *   /nest40 -> c22/../c21   /nest41 -> c21/../c21
 *   /mnt (a ramfs) /mnt/inner/g   /mnt/out -> /a    /bind (/a/b bound) */
static void build_tree(void)
{
	char name[32], body[32];
	dir_at("/w");
	must("chdir /w", SYS(SYS_chdir, "/w"));
	dir_at("a");
	dir_at("a/b");
	file_at("a/b/f");
	link_at("b", "a/rel");
	link_at("/a/b", "a/abs");
	link_at("none", "a/dangle");
	link_at("..", "a/up");
	link_at("loop", "loop");
	for (int i = 0; i <= 40; i++) {
		snprintf(name, sizeof(name), "c%d", i);
		if (i == 40)
			snprintf(body, sizeof(body), "a");
		else
			snprintf(body, sizeof(body), "c%d", i + 1);
		link_at(body, name);
	}
	link_at("c22/../c21", "nest40");
	link_at("c21/../c21", "nest41");
	dir_at("mnt");
	must("mount /w/mnt", do_mount("none", "/w/mnt", "ramfs", 0, NULL));
	dir_at("mnt/inner");
	file_at("mnt/inner/g");
	link_at("/a", "mnt/out");
	dir_at("bind");
	must("bind /w/a/b", do_mount("/w/a/b", "/w/bind", NULL, MS_BIND, NULL));
	must("chroot /w", SYS(SYS_chroot, "/w"));
	must("chdir /", SYS(SYS_chdir, "/"));
}

#define ROWS(table, rows) walk_rows(table, rows, (int)(sizeof(rows) / sizeof(rows[0])))

static void walk_tables(void)
{
	static const struct walk_row plain[] = {
		{"/", 0, 0, "/"},
		{"/a/b/f", 0, 0, "/a/b/f"},
		{"a/b/f", 0, 0, "/a/b/f"},
		{"//a/./b//f", 0, 0, "/a/b/f"},
		{"/..", 0, 0, "/"},
		{"/a/b/../..", 0, 0, "/"},
		{"/a/b/f/", 0, 0, "E20"},
		{"/a/b/f/..", 0, 0, "E20"},
		{"/a/b/f", DIRECTORY, 0, "E20"},
		{"/a/none", 0, 0, "E2"},
		{"/a/none/x", 0, 0, "E2"},
		{"/a/rel", 0, 0, "/a/rel"},
		{"/a/rel", FOLLOW, 0, "/a/b"},
		{"/a/rel/", 0, 0, "/a/b"},
		{"/a/rel/f", 0, 0, "/a/b/f"},
		{"/a/abs/f", 0, 0, "/a/b/f"},
		{"/a/up/a/b", 0, 0, "/a/b"},
		{"/a/dangle", 0, 0, "/a/dangle"},
		{"/a/dangle", FOLLOW, 0, "E2"},
		{"/loop", FOLLOW, 0, "E40"},
		{"/c1/b/f", 0, 0, "/a/b/f"},
		{"/c0/b/f", 0, 0, "E40"},
		{"/c21/../c21/b/f", 0, 0, "/a/b/f"},
		{"/c20/../c21/b/f", 0, 0, "E40"},
		{"/nest40/b/f", 0, 0, "/a/b/f"},
		{"/nest41/b/f", 0, 0, "E40"},
		{"/nest40", FOLLOW, 0, "/a"},
		{"/a/b/f/.", 0, 0, "E20"},
		{"/a/b/", DIRECTORY, 0, "/a/b"},
		{"/mnt/", 0, 0, "/mnt"},
		{"/a/dangle/", 0, 0, "E2"},
		{"/mnt/inner/g", 0, 0, "/mnt/inner/g"},
		{"/mnt/inner/../..", 0, 0, "/"},
		{"/mnt/..", 0, 0, "/"},
		{"/mnt/out/b", 0, 0, "/a/b"},
		{"/mnt/inner/g", 0, RESOLVE_NO_XDEV, "E18"},
		{"/a/rel/f", 0, RESOLVE_NO_SYMLINKS, "E40"},
		{"/a/b/f", 0, RESOLVE_NO_SYMLINKS, "/a/b/f"},
		{"/a/rel/f", 0, RESOLVE_NO_MAGICLINKS, "/a/b/f"}, /* ordinary links are not magic */
		{"/a/b/f", 0, RESOLVE_CACHED, "/a/b/f"},
		{"/a/b/nothing", 0, RESOLVE_CACHED, "E11"},
		{"/bind/f", 0, 0, "/bind/f"},
		{"/bind/..", 0, 0, "/"},
		{"/bind/../a/b/f", 0, 0, "/a/b/f"},
		{"/bind/f/../..", 0, 0, "E20"},
		{"/bind/./../bind/f", 0, 0, "/bind/f"},
		{"/bind/f", 0, RESOLVE_NO_XDEV, "E18"},
	};
	ROWS("plain", plain);

	/* Scoped: relative to /a. */
	must("chdir /a", SYS(SYS_chdir, "/a"));
	static const struct walk_row scoped[] = {
		{"b/f", 0, RESOLVE_BENEATH, "/a/b/f"},
		{"b/..", 0, RESOLVE_BENEATH, "/a"},
		{"..", 0, RESOLVE_BENEATH, "E18"},
		{"/a/b", 0, RESOLVE_BENEATH, "E18"},
		{"abs", FOLLOW, RESOLVE_BENEATH, "E18"},
		{"up", FOLLOW, RESOLVE_BENEATH, "E18"},
		{"rel/f", 0, RESOLVE_BENEATH, "/a/b/f"},
		{"..", 0, RESOLVE_IN_ROOT, "/a"},
		{"../../b", 0, RESOLVE_IN_ROOT, "/a/b"},
		{"/b/f", 0, RESOLVE_IN_ROOT, "/a/b/f"},
		{"b/f", 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT, "E22"},
	};
	ROWS("scoped", scoped);

	/* Scoped at the bind's root: its ".." is outside. */
	must("chdir /bind", SYS(SYS_chdir, "/bind"));
	static const struct walk_row bound[] = {
		{"f", 0, RESOLVE_BENEATH, "/bind/f"},
		{"..", 0, RESOLVE_BENEATH, "E18"},
		{"../../..", 0, RESOLVE_IN_ROOT, "/bind"},
	};
	ROWS("bound", bound);
	must("chdir /", SYS(SYS_chdir, "/"));
}

/* Rows of open flags: the answer of open and of openat2 (0 for a
 * descriptor, else the error). */
struct open_row {
	const char* what;
	const char* name;
	unsigned long long flags, mode, resolve;
	long open_answer, openat2_answer;
};

static long outcome(long fd)
{
	if (fd < 0)
		return fd;
	close((int)fd);
	return 0;
}

static long size_of(const char* name)
{
	struct stat st;
	return stat(name, &st) ? -errno : (long)st.st_size;
}

/* Unnamed files: no links until linkat names one made without O_EXCL. */
static void tmpfile_rows(void)
{
	struct stat st;
	char detail[128];
	for (int through_openat2 = 0; through_openat2 < 2; through_openat2++) {
		const char* how = through_openat2 ? "openat2" : "open";
		long fd = through_openat2 ? sys_openat2("/o", O_TMPFILE | O_RDWR, 0640, 0)
					  : sys_openat("/o", O_TMPFILE | O_RDWR, 0640);
		int ok = fd >= 0 && !fstat((int)fd, &st) && st.st_nlink == 0 && st.st_mode == (S_IFREG | 0640) &&
			 write((int)fd, "tmp", 3) == 3;
		snprintf(detail, sizeof(detail), "%s: fd %ld nlink %lu mode %o", how, fd, (unsigned long)st.st_nlink,
			 st.st_mode);
		row("tmpfile is an unlinked regular file", ok, detail);
		const char* name = through_openat2 ? "/o/named2" : "/o/named1";
		long linked = fd < 0 ? fd : SYS(SYS_linkat, fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
		ok = linked == 0 && !stat(name, &st) && st.st_nlink == 1 && st.st_size == 3;
		snprintf(detail, sizeof(detail), "%s: linkat %ld", how, linked);
		row("linkat names a tmpfile", ok, detail);
		if (fd >= 0)
			close((int)fd);
		fd = through_openat2 ? sys_openat2("/o", O_TMPFILE | O_EXCL | O_WRONLY, 0600, 0)
				     : sys_openat("/o", O_TMPFILE | O_EXCL | O_WRONLY, 0600);
		linked = fd < 0 ? fd : SYS(SYS_linkat, fd, "", AT_FDCWD, "/o/never", AT_EMPTY_PATH);
		snprintf(detail, sizeof(detail), "%s: fd %ld linkat %ld", how, fd, linked);
		row("an exclusive tmpfile cannot be named", fd >= 0 && linked == -ENOENT && size_of("/o/never") == -ENOENT,
		    detail);
		if (fd >= 0)
			close((int)fd);
		long on_file = through_openat2 ? sys_openat2("/o/f", O_TMPFILE | O_RDWR, 0600, 0)
					       : sys_openat("/o/f", O_TMPFILE | O_RDWR, 0600);
		snprintf(detail, sizeof(detail), "%s: %ld", how, on_file);
		row("tmpfile needs a directory", on_file == -ENOTDIR, detail);
	}
}

static void open_tables(void)
{
	dir_at("/o");
	file_at("/o/f");
	link_at("nowhere", "/o/dangling");
	long fd = sys_openat("/o/full", O_CREAT | O_WRONLY, 0644);
	must("/o/full", fd);
	if (fd >= 0) {
		(void)!write((int)fd, "data", 4);
		close((int)fd);
	}
	static const struct open_row rows[] = {
		{"exclusive create of an existing file", "/o/f", O_CREAT | O_EXCL | O_WRONLY, 0644, 0, -EEXIST, -EEXIST},
		{"create opens an existing file", "/o/f", O_CREAT | O_WRONLY, 0644, 0, 0, 0},
		{"create with a trailing slash", "/o/new/", O_CREAT | O_WRONLY, 0644, 0, -EISDIR, -EISDIR},
		{"directory flag on a file", "/o/f", O_DIRECTORY, 0, 0, -ENOTDIR, -ENOTDIR},
		{"a directory for writing", "/o", O_WRONLY, 0, 0, -EISDIR, -EISDIR},
		{"exclusive create through a dangling link", "/o/dangling", O_CREAT | O_EXCL | O_WRONLY, 0644, 0, -EEXIST,
		 -EEXIST},
		{"dangling link read", "/o/dangling", O_RDONLY, 0, 0, -ENOENT, -ENOENT},
		{"no-follow on a link", "/o/dangling", O_RDONLY | O_NOFOLLOW, 0, 0, -ELOOP, -ELOOP},
		{"create with the directory flag", "/o/g", O_CREAT | O_DIRECTORY, 0644, 0, -EINVAL, -EINVAL},
		{"tmpfile read-only", "/o", O_TMPFILE | O_RDONLY, 0600, 0, -EINVAL, -EINVAL},
		{"tmpfile with create", "/o", O_TMPFILE | O_CREAT | O_RDWR, 0600, 0, -EINVAL, -EINVAL},
		{"truncate when opened for reading", "/o/full", O_RDONLY | O_TRUNC, 0, 0, 0, 0},
		{"unknown flag bit", "/o/f", O_RDONLY | 0x40000000, 0, 0, 0, -EINVAL},
		{"mode without create", "/o/f", O_RDONLY, 0644, 0, 0, -EINVAL},
		{"mode above 07777", "/o/h", O_CREAT | O_WRONLY, 010000, 0, 0, -EINVAL},
		{"unknown resolve bit", "/o/f", O_RDONLY, 0, 0x40, 0, -EINVAL},
		{"cached exclusive create", "/o/i", O_CREAT | O_EXCL | O_WRONLY, 0644, RESOLVE_CACHED, 0, -EAGAIN},
		{"cached truncate", "/o/f", O_WRONLY | O_TRUNC, 0, RESOLVE_CACHED, 0, -EAGAIN},
	};
	for (unsigned k = 0; k < sizeof(rows) / sizeof(rows[0]); k++) {
		const struct open_row* r = &rows[k];
		long by_open2 = outcome(sys_openat2(r->name, r->flags, r->mode, r->resolve));
		/* open runs second: what openat2 refused must not have been made. */
		long by_open = r->resolve ? r->open_answer : outcome(sys_openat(r->name, (long)r->flags, (long)r->mode));
		char detail[128];
		snprintf(detail, sizeof(detail), "openat2 %ld (want %ld) open %ld (want %ld)", by_open2, r->openat2_answer,
			 by_open, r->open_answer);
		row(r->what, by_open2 == r->openat2_answer && by_open == r->open_answer, detail);
	}
	/* Truncation asks for write access even when the file is opened for reading. */
	row("truncate when opened for reading empties the file", size_of("/o/full") == 0, "size kept");
	row("open drops mode bits above 07777 and creates", size_of("/o/h") == 0, "no /o/h");
	tmpfile_rows();
	long made = sys_openat("/o/x", O_CREAT | O_EXCL | O_RDWR, 0600);
	struct stat st;
	row("exclusive create makes the file with its mode",
	    made >= 0 && !fstat((int)made, &st) && (st.st_mode & 07777) == 0600 && S_ISREG(st.st_mode), "mode");
	if (made >= 0)
		close((int)made);
}

/* The name calls' errors when several apply, as user 1000: the first one
 * the call checks is the one reported. */
struct order_row {
	const char* what;
	long got, want;
};

static void order_tables(void)
{
	dir_at("/q");
	dir_at("/q/closed");
	file_at("/q/closed/f");
	SYS(SYS_chmod, "/q/closed", 0700);
	dir_at("/q/mine");
	dir_at("/q/mine/d");
	dir_at("/q/mine/full");
	file_at("/q/mine/full/x");
	file_at("/q/mine/f");
	file_at("/q/rootfile");
	SYS(SYS_chown, "/q/mine", 1000, 1000);
	SYS(SYS_chown, "/q/mine/d", 1000, 1000);
	SYS(SYS_chown, "/q/mine/full", 1000, 1000);
	SYS(SYS_chown, "/q/mine/f", 1000, 1000);
	dir_at("/q/ro");
	must("mount /q/ro", do_mount("none", "/q/ro", "ramfs", 0, NULL));
	file_at("/q/ro/f");
	SYS(SYS_chown, "/q/ro/f", 1000, 1000);
	must("remount /q/ro read-only", do_mount("none", "/q/ro", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL));

	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		if (SYS(SYS_setgid, 1000) || SYS(SYS_setuid, 1000))
			_exit(100);
		struct timespec t[2] = {{1, 0}, {2, 0}};
		struct timespec omit[2] = {{0, UTIME_OMIT_NS}, {0, UTIME_OMIT_NS}};
		struct order_row rows[] = {
			/* search permission comes before existence */
			{"create in an unsearchable directory", sys_openat("/q/closed/none", O_CREAT | O_WRONLY, 0644),
			 -EACCES},
			{"unlink in an unsearchable directory", SYS(SYS_unlink, "/q/closed/none"), -EACCES},
			/* existence before write permission */
			{"mkdir of an existing name in a root directory", SYS(SYS_mkdir, "/q/rootfile", 0755), -EEXIST},
			{"mkdir in a directory not writable", SYS(SYS_mkdir, "/q/new", 0755), -EACCES},
			{"unlink of a missing name", SYS(SYS_unlink, "/q/none"), -ENOENT},
			{"unlink in a directory not writable", SYS(SYS_unlink, "/q/rootfile"), -EACCES},
			{"rmdir of a non-empty directory", SYS(SYS_rmdir, "/q/mine/full"), -ENOTEMPTY},
			{"rmdir of a file", SYS(SYS_rmdir, "/q/mine/f"), -ENOTDIR},
			{"unlink of a directory", SYS(SYS_unlink, "/q/mine/d"), -EISDIR},
			{"rename of a file over a directory", SYS(SYS_rename, "/q/mine/f", "/q/mine/d"), -EISDIR},
			{"rename of a directory over a file", SYS(SYS_rename, "/q/mine/d", "/q/mine/f"), -ENOTDIR},
			{"rename over a non-empty directory", SYS(SYS_rename, "/q/mine/d", "/q/mine/full"), -ENOTEMPTY},
			{"rename into a directory not writable", SYS(SYS_rename, "/q/mine/f", "/q/g"), -EACCES},
			{"rename across mounts", SYS(SYS_rename, "/q/mine/f", "/q/ro/g"), -EXDEV},
			/* a read-only mount before ownership */
			{"chmod of another's file", SYS(SYS_chmod, "/q/rootfile", 0600), -EPERM},
			{"chmod on a read-only mount", SYS(SYS_chmod, "/q/ro/f", 0600), -EROFS},
			{"chown to another user", SYS(SYS_chown, "/q/mine/f", 0, 1000), -EPERM},
			{"chown to a group not held", SYS(SYS_chown, "/q/mine/f", 1000, 0), -EPERM},
			{"chown keeping both ids", SYS(SYS_chown, "/q/mine/f", -1, -1), 0},
			{"chown on a read-only mount", SYS(SYS_chown, "/q/ro/f", 1000, 1000), -EROFS},
			{"times set on another's file", SYS(SYS_utimensat, AT_FDCWD, "/q/rootfile", t, 0), -EPERM},
			{"times now on another's unwritable file", SYS(SYS_utimensat, AT_FDCWD, "/q/rootfile", 0, 0), -EACCES},
			{"times both omitted on another's file", SYS(SYS_utimensat, AT_FDCWD, "/q/rootfile", omit, 0), 0},
			{"times on a read-only mount", SYS(SYS_utimensat, AT_FDCWD, "/q/ro/f", t, 0), -EROFS},
			{"times set on one's own file", SYS(SYS_utimensat, AT_FDCWD, "/q/mine/f", t, 0), 0},
			{"times with a bad flag", SYS(SYS_utimensat, AT_FDCWD, "/q/mine/f", t, 0x1), -EINVAL},
		};
		int bad = 0;
		for (unsigned k = 0; k < sizeof(rows) / sizeof(rows[0]); k++) {
			char detail[64];
			snprintf(detail, sizeof(detail), "got %ld want %ld", rows[k].got, rows[k].want);
			printf("row %s: %s%s\n", rows[k].what, rows[k].got == rows[k].want ? "ok" : "FAILED ",
			       rows[k].got == rows[k].want ? "" : detail);
			bad += rows[k].got != rows[k].want;
		}
		fflush(stdout);
		_exit(bad);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	row("the unprivileged rows ran", WIFEXITED(status) && WEXITSTATUS(status) != 100, "could not change ids");
	if (WIFEXITED(status))
		failures += WEXITSTATUS(status) == 100 ? 0 : WEXITSTATUS(status);
}

static int become_user(void) { return SYS(SYS_setgid, 1000) || SYS(SYS_setuid, 1000); }

static long as_user(long (*op)(void)) { return in_child(become_user, op); }

static long link_suid(void) { return SYS(SYS_link, "/h/suid", "/h/mine/l1"); }
static long link_unwritable(void) { return SYS(SYS_link, "/h/rootfile", "/h/mine/l2"); }
static long link_own(void) { return SYS(SYS_link, "/h/mine/f", "/h/mine/l3"); }
static long unshare_mounts(void) { return SYS(SYS_unshare, 0x20000); }

static void check_row(const char* what, long got, long want)
{
	char detail[64];
	snprintf(detail, sizeof(detail), "got %ld want %ld", got, want);
	row(what, got == want, detail);
}

static long read_setting(const char* path)
{
	char text[16] = "";
	int fd = open(path, O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
	if (fd >= 0)
		close(fd);
	return n > 0 ? atol(text) : -1;
}

static void write_setting(const char* path, const char* value)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0 || write(fd, value, strlen(value)) != (long)strlen(value))
		row(path, 0, "not written");
	if (fd >= 0)
		close(fd);
}

/* Hard links by an ordinary user: "protected_hardlinks" (0 by default)
 * allows links only to regular files the user may read and write, or owns. */
static void hardlink_rows(void)
{
	const char* setting = "/proc/sys/fs/protected_hardlinks";
	dir_at("/proc");
	must("mount /proc", do_mount("proc", "/proc", "proc", 0, NULL));
	struct stat st;
	check_row("protected_hardlinks is 0 at start", read_setting(setting), 0);
	check_row("protected_hardlinks has mode 644", stat(setting, &st) ? -1 : (long)st.st_mode, 0100644);
	dir_at("/h");
	dir_at("/h/mine");
	file_at("/h/mine/f");
	file_at("/h/rootfile");
	file_at("/h/suid");
	SYS(SYS_chmod, "/h/suid", 04755);
	SYS(SYS_chown, "/h/mine", 1000, 1000);
	SYS(SYS_chown, "/h/mine/f", 1000, 1000);
	check_row("unprotected: a link to another's set-user-id file", as_user(link_suid), 0);
	SYS(SYS_unlink, "/h/mine/l1");
	write_setting(setting, "1");
	check_row("protected: a link to another's set-user-id file", as_user(link_suid), -EPERM);
	check_row("protected: a link to a file the user may not write", as_user(link_unwritable), -EPERM);
	check_row("protected: a link to the user's own file", as_user(link_own), 0);
	write_setting(setting, "0");
	check_row("a user's unshare of the mount namespace", as_user(unshare_mounts), -EPERM);
}

/* Reading a link updates its access time. */
static void readlink_rows(void)
{
	char target[16];
	struct stat st;
	struct timespec t[2] = {{1, 0}, {2, 0}};
	link_at("target", "/h/link");
	must("link times", SYS(SYS_utimensat, AT_FDCWD, "/h/link", t, AT_SYMLINK_NOFOLLOW));
	check_row("readlink", SYS(SYS_readlink, "/h/link", target, sizeof(target)), 6);
	check_row("the link's access time moved to now", lstat("/h/link", &st) == 0 && st.st_atime > 1000, 1);
}

/* getcwd: exact sizes, and a directory deeper than a page of name. */
static void getcwd_rows(void)
{
	static char name[201], cwd[8192];
	memset(name, 'd', sizeof(name) - 1);
	dir_at("/deep");
	must("chdir /deep", SYS(SYS_chdir, "/deep"));
	long len = 6;
	for (int depth = 0; depth < 21; depth++) {
		dir_at(name);
		must("chdir deeper", SYS(SYS_chdir, name));
		len += 201;
		if (depth == 10) {
			check_row("getcwd with room for the path and its end", SYS(SYS_getcwd, cwd, len), len);
			check_row("getcwd one byte short", SYS(SYS_getcwd, cwd, len - 1), -ERANGE);
		}
	}
	check_row("getcwd of a path longer than a page", SYS(SYS_getcwd, cwd, sizeof(cwd)), -ENAMETOOLONG);
	must("chdir /", SYS(SYS_chdir, "/"));
}

int main(void)
{
	build_tree();
	walk_tables();
	open_tables();
	order_tables();
	hardlink_rows();
	readlink_rows();
	getcwd_rows();
	if (!failures)
		printf("pathtest: all passed\n");
	return failures;
}
