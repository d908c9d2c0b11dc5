/* A program the kernel starts as a helper, and the small tools the helper
 * tests need around it.
 *   umhtest                      (as the event helper) appends one record
 *                                to /umh-log: its arguments, environment,
 *                                capabilities (the bounding set when /proc
 *                                is mounted) and which of the descriptors
 *                                0-2 it was given;
 *   umhtest exit N               exits with status N;
 *   umhtest sleep N              sleeps N seconds, then logs as above;
 *   umhtest asuser UID FILE TEXT writes TEXT to FILE as user UID and
 *                                prints "asuser: ok" or the error name. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

static int log_record(int argc, char** argv)
{
	static char rec[8192];
	size_t len = 0;
#define ADD(...) len += (size_t)snprintf(rec + len, sizeof(rec) - len, __VA_ARGS__)
	ADD("record pid=%d\n", getpid());
	for (int i = 0; i < argc; i++)
		ADD("argv[%d]=%s\n", i, argv[i]);
	for (char** e = environ; *e; e++)
		ADD("env %s\n", *e);
	/* capget's third-version header and its two 32-bit data records */
	struct { uint32_t version; int pid; } head = {0x20080522, 0};
	struct { uint32_t effective, permitted, inheritable; } data[2];
	memset(data, 0, sizeof(data));
	if (syscall(SYS_capget, &head, data) == 0)
		ADD("caps effective=%08x%08x inheritable=%08x%08x\n", data[1].effective, data[0].effective,
		    data[1].inheritable, data[0].inheritable);
	char status[4096];
	int sfd = open("/proc/self/status", O_RDONLY);
	ssize_t got = sfd < 0 ? -1 : read(sfd, status, sizeof(status) - 1);
	if (got > 0) {
		status[got] = '\0';
		const char* bnd = strstr(status, "CapBnd:\t");
		if (bnd)
			ADD("caps bounding=%.16s\n", bnd + 8);
	}
	if (sfd >= 0)
		close(sfd);
	ADD("fds");
	for (int fd = 0; fd < 3; fd++)
		ADD(" %d:%s", fd, fcntl(fd, F_GETFD) < 0 ? "closed" : "open");
	ADD("\nend\n");
	if (len > sizeof(rec))
		len = sizeof(rec);
	int fd = open("/umh-log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return 1;
	ssize_t n = write(fd, rec, len); /* one write: records of helpers running at once do not mix */
	close(fd);
	return n == (ssize_t)len ? 0 : 1;
}

static int as_user(const char* uid_text, const char* file, const char* text)
{
	uid_t uid = (uid_t)strtoul(uid_text, NULL, 10);
	if (setresgid(uid, uid, uid) || setresuid(uid, uid, uid)) {
		printf("asuser: setuid %s\n", strerrorname_np(errno));
		return 1;
	}
	int fd = open(file, O_WRONLY);
	if (fd < 0 || write(fd, text, strlen(text)) < 0) {
		printf("asuser: %s\n", strerrorname_np(errno));
		return 1;
	}
	close(fd);
	printf("asuser: ok\n");
	return 0;
}

int main(int argc, char** argv)
{
	if (argc == 3 && strcmp(argv[1], "exit") == 0)
		return atoi(argv[2]);
	if (argc == 3 && strcmp(argv[1], "sleep") == 0)
		sleep((unsigned int)atoi(argv[2]));
	if (argc == 5 && strcmp(argv[1], "asuser") == 0)
		return as_user(argv[2], argv[3], argv[4]);
	return log_record(argc, argv);
}
