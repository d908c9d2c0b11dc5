/* The file layer's limits, counts and registries, run as the first
 * program: a transfer is capped at 0x7ffff000 bytes; /proc/devices lists
 * the character majors; "file-nr"
 * follows files opened and closed and ends with "file-max"; an ordinary
 * user past "file-max" gets ENFILE while the administrator does not;
 * "inode-nr", "inode-state" and "dentry-state" follow entries made; the
 * overflow ids keep to their range; statfs, fstatfs and ustat report a
 * ramfs and its mount flags. One
 * line per check ("check <what>: ok" or "check <what>: FAILED ..."), then
 * "fsstat: all passed" only when every check passed; the exit status
 * counts the failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

static void check(const char* what, int ok, const char* detail)
{
	if (!ok)
		failures++;
	printf("check %s: %s%s\n", what, ok ? "ok" : "FAILED ", ok ? "" : detail);
	fflush(stdout);
}

/* The whole file, zero-terminated, or null. */
static char* slurp(const char* path)
{
	static char buf[16384];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return NULL;
	size_t len = 0;
	ssize_t n;
	while (len < sizeof(buf) - 1 && (n = read(fd, buf + len, sizeof(buf) - 1 - len)) > 0)
		len += (size_t)n;
	close(fd);
	buf[len] = 0;
	return buf;
}

/* Up to `max` numbers of a statistics file; their count, or -1. The
 * numbers must be separated by tabs and end with a newline. */
static int numbers(const char* path, unsigned long* out, int max)
{
	char* text = slurp(path);
	if (!text)
		return -1;
	int n = 0;
	char* p = text;
	while (n < max && *p >= '0' && *p <= '9') {
		out[n++] = strtoul(p, &p, 10);
		if (*p == '\t')
			p++;
		else
			break;
	}
	return *p == '\n' && p[1] == 0 ? n : -1;
}

static void write_text(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text))
		check(path, 0, "could not be written");
	if (fd >= 0)
		close(fd);
}

static void devices(void)
{
	char* text = slurp("/proc/devices");
	check("/proc/devices opens", text != NULL, "");
	if (!text)
		return;
	printf("%s", text);
	check("/proc/devices starts with the character list", !strncmp(text, "Character devices:\n", 19), text);
	/* "%3d %s" lines, majors rising, up to the block list. */
	char* line = text + 19;
	int majors = 0, last = -1, ordered = 1;
	while (*line && *line != '\n') {
		int major = -1, used = 0;
		char name[64];
		if (sscanf(line, "%3d %63s%n", &major, name, &used) != 2 || line[3] != ' ')
			break;
		ordered &= major >= last;
		last = major;
		majors++;
		line = strchr(line, '\n');
		if (!line)
			break;
		line++;
	}
	check("character majors are listed in order", majors > 0 && ordered, text);
	check("the block list follows", line && !strcmp(line, "\nBlock devices:\n"), text);
}

/* /dev/null takes any count without touching the memory: what a write
 * returns is what reached the device. */
static void transfer_limit(void)
{
	const long cap = 0x7ffff000;
	mkdir("/dev", 0755);
	if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) && errno != EEXIST)
		check("/dev/null made", 0, "");
	int fd = open("/dev/null", O_WRONLY);
	check("/dev/null opens", fd >= 0, "");
	if (fd < 0)
		return;
	char* far = (char*)0x10000; /* never touched */
	char detail[64];
	const size_t counts[] = {0x7ffff000, 0x80000000, 0xffffffff, 0x100000000};
	for (unsigned k = 0; k < sizeof(counts) / sizeof(counts[0]); k++) {
		long got = write(fd, far, counts[k]);
		snprintf(detail, sizeof(detail), "count %#zx gave %#lx", counts[k], got);
		check("a write is capped at the transfer limit", got == cap, detail);
	}
	struct iovec two[2] = {{far, (size_t)cap}, {far, (size_t)cap}};
	long got = writev(fd, two, 2);
	snprintf(detail, sizeof(detail), "gave %#lx", got);
	check("a vector write is capped in total", got == cap, detail);
	close(fd);
}

static int open_many(int* fds, int n)
{
	int opened = 0;
	for (; opened < n; opened++) {
		fds[opened] = open("/proc/devices", O_RDONLY);
		if (fds[opened] < 0)
			break;
	}
	return opened;
}

static void close_all(int* fds, int n)
{
	for (int i = 0; i < n; i++)
		close(fds[i]);
}

static void file_counts(void)
{
	enum { MANY = 500 };
	static int fds[MANY];
	unsigned long before[4], during[4], after[4], max[2];
	char detail[128];
	check("file-nr has three numbers", numbers("/proc/sys/fs/file-nr", before, 4) == 3, "");
	check("file-max has one number", numbers("/proc/sys/fs/file-max", max, 2) == 1, "");
	snprintf(detail, sizeof(detail), "%lu %lu %lu, file-max %lu", before[0], before[1], before[2], max[0]);
	check("file-nr: no free files, then file-max", before[1] == 0 && before[2] == max[0] && max[0] >= 8192, detail);
	int opened = open_many(fds, MANY);
	check("files opened", opened == MANY, "");
	(void)numbers("/proc/sys/fs/file-nr", during, 4);
	close_all(fds, opened);
	(void)numbers("/proc/sys/fs/file-nr", after, 4);
	/* The counter is per CPU: its quick sum may lag by a batch per CPU. */
	snprintf(detail, sizeof(detail), "before %lu during %lu after %lu", before[0], during[0], after[0]);
	check("file-nr follows opens and closes", during[0] >= before[0] + MANY - 200 && after[0] + MANY - 200 <= during[0],
	      detail);

	/* A limit just above what is open: an ordinary user reaches it. */
	char limit[32];
	snprintf(limit, sizeof(limit), "%lu\n", after[0] + 300);
	write_text("/proc/sys/fs/file-max", limit);
	unsigned long now[2];
	check("file-max takes the new limit", numbers("/proc/sys/fs/file-max", now, 2) == 1 && now[0] == after[0] + 300,
	      "");
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		if (setgid(1000) || setuid(1000))
			_exit(100);
		int got = open_many(fds, MANY);
		int err = errno;
		close_all(fds, got);
		_exit(got < MANY && err == ENFILE ? 0 : 1);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	check("an ordinary user past file-max gets ENFILE", WIFEXITED(status) && WEXITSTATUS(status) == 0, "");
	opened = open_many(fds, MANY);
	close_all(fds, opened);
	check("the administrator opens past file-max", opened == MANY, "");
	snprintf(limit, sizeof(limit), "%lu\n", max[0]);
	write_text("/proc/sys/fs/file-max", limit);

	/* The largest limit is 2^63 - 1. */
	int fd = open("/proc/sys/fs/file-max", O_WRONLY);
	long too_big = fd < 0 ? -1 : write(fd, "9223372036854775808\n", 20);
	int err = errno;
	if (fd >= 0)
		close(fd);
	check("file-max above 2^63 - 1 refused", too_big < 0 && err == EINVAL, "");
	write_text("/proc/sys/fs/file-max", "9223372036854775807\n");
	check("file-max takes 2^63 - 1", numbers("/proc/sys/fs/file-max", now, 2) == 1 && now[0] == 9223372036854775807ul,
	      "");
	write_text("/proc/sys/fs/file-max", limit);
}

/* The ids shown for owners a 16-bit file system cannot store: 65534 at
 * first, 0 to 65535 accepted. */
static void overflow_ids(void)
{
	const char* files[] = {"/proc/sys/fs/overflowuid", "/proc/sys/fs/overflowgid"};
	for (int k = 0; k < 2; k++) {
		char* text = slurp(files[k]);
		check("overflow id starts at 65534", text && !strcmp(text, "65534\n"), text ? text : "unreadable");
		int fd = open(files[k], O_WRONLY);
		long too_big = fd < 0 ? -1 : write(fd, "65536\n", 6);
		int err = errno;
		if (fd >= 0)
			close(fd);
		check("overflow id above 65535 refused", too_big < 0 && err == EINVAL, files[k]);
		write_text(files[k], "65535\n");
		text = slurp(files[k]);
		check("overflow id 65535 taken", text && !strcmp(text, "65535\n"), text ? text : "unreadable");
		write_text(files[k], "65534\n");
	}
}

/* statfs, fstatfs and ustat over the ramfs root and a read-only, no-set-id
 * ramfs mount beside it. */
static void usage_statistics(void)
{
	struct statfs sf;
	struct stat st;
	char detail[200];
	int ok = !statfs("/", &sf) && !stat("/", &st);
	snprintf(detail, sizeof(detail), "type %#lx bsize %ld namelen %ld frsize %ld flags %#lx fsid %#x:%#x dev %#lx",
		 (long)sf.f_type, (long)sf.f_bsize, (long)sf.f_namelen, (long)sf.f_frsize, (long)sf.f_flags,
		 sf.f_fsid.__val[0], sf.f_fsid.__val[1], (long)st.st_dev);
	check("statfs of the ramfs root", ok && sf.f_type == 0x858458f6 && sf.f_bsize == 4096 && sf.f_namelen == 255 &&
						  sf.f_frsize == 4096 && sf.f_flags == 0x20 &&
						  (unsigned)sf.f_fsid.__val[0] == st.st_dev && sf.f_fsid.__val[1] == 0,
	      detail);
	mkdir("/ro", 0755);
	symlink("/ro", "/to-ro");
	ok = !mount("none", "/ro", "ramfs", MS_RDONLY | MS_NOSUID | MS_NOEXEC, NULL);
	check("read-only ramfs mounted", ok, "");
	ok = !statfs("/to-ro", &sf); /* the link is followed */
	snprintf(detail, sizeof(detail), "flags %#lx", (long)sf.f_flags);
	/* Read-only, no set-id, no exec, and relative access times by default. */
	check("statfs shows the mount's flags", ok && sf.f_flags == (0x20 | 0x1 | 0x2 | 0x8 | 0x1000), detail);
	int fd = open("/ro", O_PATH);
	struct statfs by_fd;
	ok = fd >= 0 && !fstatfs(fd, &by_fd) && !memcmp(&by_fd, &sf, sizeof(sf));
	check("fstatfs on a path-only descriptor gives the same record", ok, "");
	if (fd >= 0)
		close(fd);
	check("fstatfs of a closed descriptor", fstatfs(fd, &sf) < 0 && errno == EBADF, "");
	check("statfs of a missing name", statfs("/no/such", &sf) < 0 && errno == ENOENT, "");
	check("statfs into an unwritable record", syscall(SYS_statfs, "/", (void*)8) < 0 && errno == EFAULT, "");
	umount("/ro");

	struct {
		int tfree;
		unsigned long tinode;
		char fname[6], fpack[6];
	} u;
	memset(&u, 0xff, sizeof(u));
	ok = stat("/", &st) == 0 && syscall(SYS_ustat, (unsigned)st.st_dev, &u) == 0;
	check("ustat of the root's device", ok && u.tinode == 0 && u.tfree == 0 && !u.fname[0] && !u.fpack[0], "");
	check("ustat of a device without a file system", syscall(SYS_ustat, makedev(200, 300), &u) < 0 && errno == EINVAL,
	      "");
}

static void cache_counts(void)
{
	enum { MANY = 100 };
	unsigned long inr[3], istate[8], d0[7], d1[7], i1[3];
	char detail[160];
	check("inode-nr has two numbers", numbers("/proc/sys/fs/inode-nr", inr, 3) == 2, "");
	check("inode-state has seven numbers", numbers("/proc/sys/fs/inode-state", istate, 8) == 7, "");
	check("inode-state ends in five zeros", !istate[2] && !istate[3] && !istate[4] && !istate[5] && !istate[6], "");
	check("dentry-state has six numbers", numbers("/proc/sys/fs/dentry-state", d0, 7) == 6, "");
	snprintf(detail, sizeof(detail), "%lu %lu %lu %lu %lu %lu", d0[0], d0[1], d0[2], d0[3], d0[4], d0[5]);
	check("dentry-state: age limit 45, want-pages and the last 0", d0[2] == 45 && d0[3] == 0 && d0[5] == 0, detail);
	check("unused and negative entries within the total", d0[1] <= d0[0] && d0[4] <= d0[0], detail);
	mkdir("/many", 0755);
	char name[32];
	for (int i = 0; i < MANY; i++) {
		snprintf(name, sizeof(name), "/many/d%d", i);
		mkdir(name, 0755);
	}
	(void)numbers("/proc/sys/fs/dentry-state", d1, 7);
	(void)numbers("/proc/sys/fs/inode-nr", i1, 3);
	snprintf(detail, sizeof(detail), "dentries %lu -> %lu, inodes %lu -> %lu", d0[0], d1[0], inr[0], i1[0]);
	check("entries made are counted", d1[0] >= d0[0] + MANY && i1[0] >= inr[0] + MANY, detail);
	struct stat st;
	int fd = open("/proc/sys/fs/file-nr", O_WRONLY);
	check("file-nr cannot be opened for writing, even by the administrator", fd < 0 && errno == EACCES, "");
	if (fd >= 0)
		close(fd);
	check("the statistics files are read-only", !stat("/proc/sys/fs/file-nr", &st) && (st.st_mode & 0777) == 0444 &&
							     !stat("/proc/sys/fs/dentry-state", &st) &&
							     (st.st_mode & 0777) == 0444,
	      "");
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL)) {
		printf("fsstat: cannot mount proc: %d\n", errno);
		return 1;
	}
	transfer_limit();
	devices();
	file_counts();
	overflow_ids();
	usage_statistics();
	cache_counts();
	if (!failures)
		printf("fsstat: all passed\n");
	return failures;
}
