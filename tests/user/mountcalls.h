/* What the mount test programs share: the mount and umount2 calls with
 * their errors negated, and small file checks. Include after rawsys.h. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The flags and call numbers the mount tests use. */
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NOEXEC 0x8
#define MS_REMOUNT 0x20
#define MS_NOATIME 0x400
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4

#define NR_OPEN_TREE 428
#define NR_MOVE_MOUNT 429
#define NR_FSOPEN 430
#define NR_FSCONFIG 431
#define NR_FSMOUNT 432
#define NR_MOUNT_SETATTR 442
#define OPEN_TREE_CLONE 0x1
#define AT_RECURSIVE 0x8000
#define MOVE_MOUNT_F_EMPTY_PATH 0x4
#define MOVE_MOUNT_BENEATH 0x200
#define FSCONFIG_CMD_CREATE 6
#define MOUNT_ATTR_RDONLY 0x1
#define MOUNT_ATTR_NOATIME 0x10

static long do_mount(const char* src, const char* dir, const char* type, unsigned long flags, const void* data)
{
	return SYS(SYS_mount, src, dir, type, flags, data);
}
static long do_umount(const char* dir, int flags) { return SYS(SYS_umount2, dir, flags); }

static int exists(const char* p) { return access(p, F_OK) == 0; }

/* The device of the file system p is on, or -errno. */
static long dev_of(const char* p)
{
	struct stat st;
	return stat(p, &st) ? -errno : (long)st.st_dev;
}

/* Creates (and closes) a file: 0 or -errno. */
static long make_file(const char* p)
{
	int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -errno;
	close(fd);
	return 0;
}

/* The last line of a mount test program; its exit status. */
static int summary(const char* program, int failed)
{
	char buf[64];
	int n = failed ? snprintf(buf, sizeof(buf), "%s: %d failed\n", program, failed)
		       : snprintf(buf, sizeof(buf), "%s: all passed\n", program);
	(void)write(1, buf, (size_t)n);
	return failed ? 1 : 0;
}
