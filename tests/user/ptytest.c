/* Pseudo terminals through /dev/ptmx and devpts: a pair's slave appears as
 * /dev/pts/N, opens only once unlocked, carries bytes both ways with the
 * default slave settings (echo, ONLCR), opens again through the master's
 * open-the-peer request, reports packet status, and vanishes when the
 * master closes. Prints "ptytest: all passed" and exits 0 when all hold. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#ifndef TIOCGPTPEER
#define TIOCGPTPEER 0x5441
#endif

static int failures;

static void check(int ok, const char* what)
{
	printf("check %s: %s\n", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

/* Reads exactly len bytes within two seconds; the count read. */
static size_t read_exact(int fd, char* buf, size_t len)
{
	size_t got = 0;
	while (got < len) {
		struct pollfd p = { .fd = fd, .events = POLLIN };
		if (poll(&p, 1, 2000) <= 0)
			break;
		ssize_t n = read(fd, buf + got, len - got);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	return got;
}

static int read_is(int fd, const char* want)
{
	char buf[64] = { 0 };
	size_t len = strlen(want);
	return read_exact(fd, buf, len) == len && !memcmp(buf, want, len);
}

/* Nothing more arrives within a short time. */
static int quiet(int fd)
{
	struct pollfd p = { .fd = fd, .events = POLLIN };
	return poll(&p, 1, 100) == 0;
}

/* Mount options through the file-system context calls: fspick (433) on
 * /dev/pts, fsconfig (431) strings, then reconfigure; 0 or -errno of the
 * first failing step. */
enum { FSCONFIG_SET_STRING = 1, FSCONFIG_CMD_RECONFIGURE = 7 };

static int remount_pts(const char* key, const char* value, const char* bad_key)
{
	int fd = (int)syscall(433, AT_FDCWD, "/dev/pts", 0);
	if (fd < 0)
		return -errno;
	int err = 0;
	if (key && syscall(431, fd, FSCONFIG_SET_STRING, key, value, 0))
		err = -errno;
	if (!err && bad_key && syscall(431, fd, FSCONFIG_SET_STRING, bad_key, "1", 0))
		err = -errno;
	if (!err && syscall(431, fd, FSCONFIG_CMD_RECONFIGURE, NULL, NULL, 0))
		err = -errno;
	close(fd);
	return err;
}

static int mode_of(const char* name)
{
	struct stat st;
	return stat(name, &st) ? -1 : (int)(st.st_mode & 07777);
}

static void check_options(void)
{
	check(remount_pts("ptmxmode", "666", NULL) == 0 && mode_of("/dev/pts/ptmx") == 0666,
	      "remount with ptmxmode=666 opens the ptmx node");
	check(remount_pts("ptmxmode", "600", "bogus") == -EINVAL && mode_of("/dev/pts/ptmx") == 0666,
	      "remount with a bogus option fails and changes nothing");
	check(remount_pts("max", "1048577", NULL) == -EINVAL, "max=1048577 is refused");
	check(remount_pts("mode", "620", NULL) == 0 && mode_of("/dev/pts/ptmx") == 0,
	      "remount without ptmxmode returns it to 000");
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	char* name = m >= 0 ? ptsname(m) : NULL;
	check(name && mode_of(name) == 0620, "mode=620 applies to new slave nodes");
	if (m >= 0)
		close(m);
	check(remount_pts("max", "0", NULL) == 0 && posix_openpt(O_RDWR | O_NOCTTY) < 0 && errno == ENOSPC,
	      "max=0 refuses every pair (ENOSPC)");
	check(remount_pts(NULL, NULL, NULL) == 0 && mode_of("/dev/pts/ptmx") == 0, "remount back to defaults");
}

static int open_master(char* name, size_t size)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	if (m < 0 || grantpt(m) || ptsname_r(m, name, size))
		return -1;
	return m;
}

/* A reader blocked on the slave when the master goes away wakes with end
 * of file or EIO; bytes the slave wrote before it closed are still read
 * by the master, then EIO. */
static void check_hangups(void)
{
	char name[64];
	int m = open_master(name, sizeof(name));
	int s = m >= 0 && unlockpt(m) == 0 ? open(name, O_RDWR | O_NOCTTY) : -1;
	check(s >= 0, "a pair for the hang-up checks");
	if (s < 0)
		return;
	pid_t reader = fork();
	if (reader == 0) {
		close(m); /* the parent's close is the last one */
		char c;
		ssize_t r = read(s, &c, 1);
		_exit(r == 0 ? 0 : (r < 0 && errno == EIO) ? 1 : 2);
	}
	struct timespec pause = {0, 200000000};
	nanosleep(&pause, NULL);
	close(m);
	int status = 0;
	check(waitpid(reader, &status, 0) == reader && WIFEXITED(status) && WEXITSTATUS(status) < 2,
	      "a reader blocked on the slave wakes at the hang-up");
	close(s);

	m = open_master(name, sizeof(name));
	s = m >= 0 && unlockpt(m) == 0 ? open(name, O_RDWR | O_NOCTTY) : -1;
	check(s >= 0, "a second pair");
	if (s < 0)
		return;
	struct termios t;
	tcgetattr(m, &t);
	cfmakeraw(&t);
	tcsetattr(m, TCSANOW, &t);
	check(write(s, "kept-bytes", 10) == 10, "the slave writes before it closes");
	close(s);
	char buf[32];
	check(read_exact(m, buf, 10) == 10 && memcmp(buf, "kept-bytes", 10) == 0,
	      "the master reads what the slave wrote before closing");
	check(read(m, buf, sizeof(buf)) < 0 && errno == EIO, "then EIO");
	close(m);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	check(syscall(SYS_mount, "devpts", "/dev/pts", "devpts", 0, NULL) == 0, "mount devpts on /dev/pts");
	struct stat st;
	check(stat("/dev/pts/ptmx", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 &&
		      minor(st.st_rdev) == 2 && (st.st_mode & 07777) == 0,
	      "devpts ptmx node is 5:2 with mode 000");

	char name[64];
	int m = open_master(name, sizeof(name));
	check(m >= 0, "posix_openpt and grantpt");
	if (m < 0) {
		printf("posix_openpt: %s\n", strerror(errno));
		return 1;
	}
	check(strcmp(name, "/dev/pts/0") == 0, "first slave is /dev/pts/0");
	int n = -1;
	check(ioctl(m, TIOCGPTN, &n) == 0 && n == 0, "TIOCGPTN gives 0");
	check(stat(name, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 136 && minor(st.st_rdev) == 0 &&
		      (st.st_mode & 07777) == 0600,
	      "slave node is 136:0 with mode 600");

	check(open(name, O_RDWR | O_NOCTTY) < 0 && errno == EIO, "locked slave refuses to open (EIO)");
	check(unlockpt(m) == 0, "unlockpt");
	int s = open(name, O_RDWR | O_NOCTTY);
	check(s >= 0, "slave opens after unlock");

	/* Master to slave: a canonical line, echoed back with ONLCR. */
	check(write(m, "hello\n", 6) == 6, "master writes a line");
	check(read_is(s, "hello\n"), "slave reads the line");
	check(read_is(m, "hello\r\n"), "master reads the echo with CR-NL");
	/* Slave to master: output processing maps NL to CR-NL. */
	check(write(s, "hi\n", 3) == 3, "slave writes");
	check(read_is(m, "hi\r\n"), "master reads CR-NL");
	check(quiet(m), "nothing more on the master");

	/* The peer request opens the slave again. */
	int peer = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	check(peer >= 0, "TIOCGPTPEER opens the slave");
	check(peer >= 0 && write(peer, "p\n", 2) == 2 && read_is(m, "p\r\n"), "peer descriptor writes to the master");
	check(ioctl(s, TIOCGPTPEER, O_RDWR) < 0 && errno == EIO, "TIOCGPTPEER on a slave fails with EIO");

	/* Packet mode: data arrives behind a zero status byte. */
	int on = 1;
	check(ioctl(m, TIOCPKT, &on) == 0, "packet mode on");
	char pkt[8] = { 0 };
	check(write(s, "x", 1) == 1 && read_exact(m, pkt, 2) == 2 && pkt[0] == 0 && pkt[1] == 'x',
	      "packet mode reads status byte then data");

	/* A second pair gets the next index. */
	char name2[64];
	int m2 = open_master(name2, sizeof(name2));
	check(m2 >= 0 && strcmp(name2, "/dev/pts/1") == 0, "second pair is /dev/pts/1");

	/* Closing the master removes the node and hangs the slave up. */
	close(m);
	check(stat(name, &st) < 0 && errno == ENOENT, "slave node removed when the master closes");
	char c;
	ssize_t r = read(s, &c, 1);
	check(r == 0 || (r < 0 && errno == EIO), "slave reads end of file or EIO after hang-up");
	close(s);
	if (peer >= 0)
		close(peer);
	close(m2);
	check(stat(name2, &st) < 0 && errno == ENOENT, "second slave node removed");

	/* The index is free again once the pair is gone. */
	char name3[64];
	int m3 = open_master(name3, sizeof(name3));
	check(m3 >= 0 && strcmp(name3, "/dev/pts/0") == 0, "index 0 reused");
	close(m3);

	check_hangups();

	check_options();

	if (failures) {
		printf("ptytest: %d FAILED\n", failures);
		return 1;
	}
	printf("ptytest: all passed\n");
	return 0;
}
