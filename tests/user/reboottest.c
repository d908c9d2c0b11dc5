/* The reboot system call and the reboot settings, run as the first
 * program: the guard values and commands are checked (a wrong one is
 * EINVAL even for root; without the boot capability everything is EPERM
 * first), the Ctrl-Alt-Del switch shows in /proc/sys/kernel/ctrl-alt-del,
 * and the files of /sys/kernel/reboot read and take the names, numbers and
 * truth values they document. Then "reboottest: all passed" when no check
 * failed, and the machine is powered off. */
#define _GNU_SOURCE
#define TEST_NAME "reboottest"
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"

#define MAGIC1 0xfee1deadL
#define MAGIC2 672274793L
#define CMD_POWER_OFF 0x4321fedcL
#define CMD_CAD_ON 0x89abcdefL
#define CMD_CAD_OFF 0L
#define EPERM_ 1
#define EINVAL_ 22
#define ERANGE_ 34

static long reboot_call(long magic1, long magic2, long cmd) { return raw(SYS_reboot, magic1, magic2, cmd, 0, 0); }

/* The file's text, or "" when it cannot be read. */
static const char* read_text(const char* path)
{
	static char buf[64];
	buf[0] = '\0';
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return buf;
	long n = read(fd, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = '\0';
	close(fd);
	return buf;
}

static void check_text(const char* path, const char* want)
{
	const char* got = read_text(path);
	if (strcmp(got, want)) {
		printf(TEST_NAME ": %s reads \"%s\", want \"%s\"\n", path, got, want);
		failures++;
	}
}

/* 0 when the whole text was taken, else the negated error. */
static long write_text(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long ret = n == (long)strlen(text) ? 0 : n < 0 ? -errno : -1;
	close(fd);
	return ret;
}

static void system_call_checks(void)
{
	check("wrong first guard", reboot_call(0x12345678L, MAGIC2, CMD_CAD_ON), -EINVAL_);
	check("wrong second guard", reboot_call(MAGIC1, 1, CMD_CAD_ON), -EINVAL_);
	check("unknown command", reboot_call(MAGIC1, MAGIC2, 0x1234L), -EINVAL_);
	check("Ctrl-Alt-Del signals", reboot_call(MAGIC1, MAGIC2, CMD_CAD_OFF), 0);
	check_text("/proc/sys/kernel/ctrl-alt-del", "0\n");
	check("Ctrl-Alt-Del restarts", reboot_call(MAGIC1, MAGIC2, CMD_CAD_ON), 0);
	check_text("/proc/sys/kernel/ctrl-alt-del", "1\n");
}

static void settings_checks(void)
{
	check_text("/sys/kernel/reboot/mode", "cold\n");
	check_text("/sys/kernel/reboot/type", "kbd\n"); /* from "reboot=k" */
	check_text("/sys/kernel/reboot/cpu", "0\n");
	check_text("/sys/kernel/reboot/force", "0\n");
	check("mode warm", write_text("/sys/kernel/reboot/mode", "warm\n"), 0);
	check_text("/sys/kernel/reboot/mode", "warm\n");
	check("mode wa", write_text("/sys/kernel/reboot/mode", "wa"), -EINVAL_);
	check("type pci", write_text("/sys/kernel/reboot/type", "pci"), 0);
	check_text("/sys/kernel/reboot/type", "pci\n");
	check("type none", write_text("/sys/kernel/reboot/type", "none"), -EINVAL_);
	char cpus[16];
	snprintf(cpus, sizeof(cpus), "%ld", sysconf(_SC_NPROCESSORS_CONF));
	check("cpu past the last", write_text("/sys/kernel/reboot/cpu", cpus), -ERANGE_);
	check("force on", write_text("/sys/kernel/reboot/force", "y"), 0);
	check_text("/sys/kernel/reboot/force", "1\n");
	check("force off", write_text("/sys/kernel/reboot/force", "0"), 0);
	check("mode cold", write_text("/sys/kernel/reboot/mode", "cold"), 0);
}

/* In a child without the boot capability (an ordinary user). */
static void unprivileged_checks(void)
{
	fflush(stdout);
	int pid = fork();
	if (pid == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		check("unprivileged", reboot_call(MAGIC1, MAGIC2, CMD_POWER_OFF), -EPERM_);
		check("unprivileged, wrong guard", reboot_call(0, 0, CMD_POWER_OFF), -EPERM_);
		fflush(stdout);
		_exit(failures);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	check("unprivileged child", status, 0);
}

int main(void)
{
	mkdir("/proc", 0755);
	mkdir("/sys", 0755);
	check("mount proc", mount("proc", "/proc", "proc", 0, NULL), 0);
	check("mount sysfs", mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	system_call_checks();
	settings_checks();
	unprivileged_checks();
	if (!failures)
		printf(TEST_NAME ": all passed\n");
	fflush(stdout);
	check("power off", reboot_call(MAGIC1, MAGIC2, CMD_POWER_OFF), 0);
	return failures;
}
