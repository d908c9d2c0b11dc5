/* The binary commands of /proc/mtrr, run as the first program: read the
 * firmware's range, add a write-combining range twice (counted for this
 * file), remove it once, and see the last use given back when the file is
 * closed; misaligned, unknown and out-of-range requests are refused. One
 * line per failed check, then "mtrrtest: all passed" when none failed; the
 * exit status counts the failures. */
#define TEST_NAME "mtrrtest"
#include <fcntl.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"

struct sentry {
	uint64_t base;
	uint32_t size, type;
};
struct gentry {
	uint64_t base;
	uint32_t size, regnum, type, pad;
};

#define IOC(dir, nr, size) (((unsigned long)(dir) << 30) | ((size) << 16) | ('M' << 8) | (nr))
#define ADD_ENTRY IOC(1, 0, 16)
#define DEL_ENTRY IOC(1, 2, 16)
#define GET_ENTRY IOC(3, 3, 24)
#define KILL_ENTRY IOC(1, 4, 16)
#define GET_PAGE_ENTRY IOC(3, 8, 24)
#define EINVAL_ 22
#define ENOTTY_ 25

static long set(int fd, unsigned long cmd, uint64_t base, uint32_t size, uint32_t type)
{
	struct sentry s = {base, size, type};
	return raw(SYS_ioctl, fd, (long)cmd, (long)&s, 0, 0);
}

static long get(int fd, unsigned long cmd, uint32_t reg, struct gentry* g)
{
	*g = (struct gentry){.regnum = reg};
	return raw(SYS_ioctl, fd, (long)cmd, (long)g, 0, 0);
}

int main(void)
{
	mkdir("/proc", 0755);
	check("mount proc", mount("proc", "/proc", "proc", 0, NULL), 0);
	int fd = open("/proc/mtrr", O_RDWR);
	check("open", fd >= 0, 1);
	struct gentry g;
	check("get register 0", get(fd, GET_ENTRY, 0, &g), 0);
	check("register 0 base", (long)g.base, 0x80000000L);
	check("register 0 size", g.size, 0x80000000L);
	check("register 0 type", g.type, 0);
	check("get register 200", get(fd, GET_ENTRY, 200, &g), -EINVAL_);
	check("add write-combining", set(fd, ADD_ENTRY, 0xf0000000, 0x100000, 1), 1);
	check("add it again", set(fd, ADD_ENTRY, 0xf0000000, 0x100000, 1), 1);
	check("get register 1 in pages", get(fd, GET_PAGE_ENTRY, 1, &g), 0);
	check("register 1 base in pages", (long)g.base, 0xf0000);
	check("register 1 size in pages", g.size, 0x100);
	check("register 1 type", g.type, 1);
	check("misaligned base", set(fd, ADD_ENTRY, 0xf0000800, 0x100000, 1), -EINVAL_);
	check("remove one use", set(fd, DEL_ENTRY, 0xf0000000, 0x100000, 0), 1);
	check("remove a range never added", set(fd, KILL_ENTRY, 0xe0000000, 0x100000, 0), -EINVAL_);
	check("unknown command", raw(SYS_ioctl, fd, IOC(1, 10, 16), (long)&g, 0, 0), -ENOTTY_);
	check("close", close(fd), 0);
	/* The file's remaining use went with it. */
	fd = open("/proc/mtrr", O_RDONLY);
	check("get register 1 after close", get(fd, GET_ENTRY, 1, &g), 0);
	check("register 1 is free", g.size, 0);
	close(fd);
	if (!failures)
		printf("mtrrtest: all passed\n");
	return failures;
}
