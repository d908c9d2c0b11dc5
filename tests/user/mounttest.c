/* The mount calls from user mode, run as the first program: new mounts of
 * ramfs, the flag word (magic, high bits, propagation types), bind and
 * recursive bind, move, remount and per-mount read-only, umount2 with its
 * flags (busy mounts, lazy detach, expiry), the descriptor-based calls
 * (open_tree, move_mount, fsmount, mount_setattr) and the errors of each,
 * also for an unprivileged caller. One line per check ("check <what>: ok" or
 * "check <what>: FAILED ..."), then "mounttest: all passed" only when every
 * check passed; the exit status counts the failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>



static int failures;

static void say(const char* s) { (void)write(1, s, strlen(s)); }

static void check(const char* what, int ok, long got, long want)
{
	char buf[256];
	if (!ok)
		failures++;
	if (ok)
		snprintf(buf, sizeof(buf), "check %s: ok\n", what);
	else
		snprintf(buf, sizeof(buf), "check %s: FAILED got %ld want %ld\n", what, got, want);
	say(buf);
}

static void check_result(const char* what, long got, long want) { check(what, got == want, got, want); }

#include "rawsys.h"
#include "mountcalls.h"

static void test_new_mounts(void)
{
	long root_dev = dev_of("/");
	check_result("mount ramfs on /mnt/a", do_mount("none", "/mnt/a", "ramfs", 0, NULL), 0);
	check("the mount has its own device", dev_of("/mnt/a") != root_dev && dev_of("/mnt/a") > 0, dev_of("/mnt/a"),
	      root_dev);
	check_result("file created on the new mount", make_file("/mnt/a/file"), 0);
	check_result("unknown type gives ENODEV", do_mount("none", "/mnt/b", "nosuchfs", 0, NULL), -ENODEV);
	check_result("no type gives EINVAL", do_mount("none", "/mnt/b", NULL, 0, NULL), -EINVAL);
	check_result("missing directory gives ENOENT", do_mount("none", "/mnt/nothere", "ramfs", 0, NULL), -ENOENT);
	check_result("a flag bit above 31 gives EINVAL", do_mount("none", "/mnt/b", "ramfs", 1UL << 32, NULL), -EINVAL);
	check_result("bit 31 without the magic gives EINVAL", do_mount("none", "/mnt/b", "ramfs", 0x80000000UL, NULL),
		     -EINVAL);
	check_result("unreadable type name gives EFAULT", do_mount("none", "/mnt/b", (const char*)8, 0, NULL), -EFAULT);
	check_result("unreadable options give EFAULT", do_mount("none", "/mnt/b", "ramfs", 0, (const void*)8), -EFAULT);
	/* The old magic in the upper half selects the lower half's flags. */
	check_result("magic 0xC0ED with read-only mounts", do_mount("none", "/mnt/b", "ramfs", 0xC0ED0001UL, NULL), 0);
	check_result("magic mount is read-only", make_file("/mnt/b/x"), -EROFS);
	check_result("unmount the read-only mount", do_umount("/mnt/b", 0), 0);
	check_result("ramfs takes a mode option", do_mount("none", "/mnt/b", "ramfs", 0, "mode=700"), 0);
	struct stat st;
	check("option applied to the root", stat("/mnt/b", &st) == 0 && (st.st_mode & 0777) == 0700, st.st_mode & 0777,
	      0700);
	check_result("mounting on top of a mount", do_mount("none", "/mnt/b", "ramfs", 0, NULL), 0);
	check_result("the top one goes first", do_umount("/mnt/b", 0), 0);
	check_result("then the lower one", do_umount("/mnt/b", 0), 0);
	check_result("nothing left to unmount gives EINVAL", do_umount("/mnt/b", 0), -EINVAL);
}

static void test_bind_and_move(void)
{
	check_result("bind mount /mnt/a on /mnt/b", do_mount("/mnt/a", "/mnt/b", NULL, MS_BIND, NULL), 0);
	check("bound file visible", exists("/mnt/b/file"), 0, 1);
	check_result("bind without a source gives EINVAL", do_mount("", "/mnt/c", NULL, MS_BIND, NULL), -EINVAL);
	check_result("bind of a missing source gives ENOENT", do_mount("/mnt/none", "/mnt/c", NULL, MS_BIND, NULL),
		     -ENOENT);
	check_result("bind a file onto a directory gives ENOTDIR",
		     do_mount("/mnt/a/file", "/mnt/c", NULL, MS_BIND, NULL), -ENOTDIR);
	/* Per-mount read-only: the bind refuses writes, the original does not. */
	check_result("bind remount read-only", do_mount(NULL, "/mnt/b", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL),
		     0);
	check_result("write through the read-only bind", make_file("/mnt/b/new"), -EROFS);
	check_result("write through the original", make_file("/mnt/a/new"), 0);
	check_result("bind remount of a non-root path gives EINVAL",
		     do_mount(NULL, "/mnt/a/..", NULL, MS_REMOUNT | MS_BIND, NULL), -EINVAL);
	check_result("bind remount read-write again", do_mount(NULL, "/mnt/b", NULL, MS_REMOUNT | MS_BIND, NULL), 0);
	int fd = open("/mnt/b/new", O_WRONLY);
	check_result("bind remount read-only with a writer gives EBUSY",
		     do_mount(NULL, "/mnt/b", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL), -EBUSY);
	check_result("whole-instance remount read-only with a writer gives EBUSY",
		     do_mount(NULL, "/mnt/a", NULL, MS_REMOUNT | MS_RDONLY, NULL), -EBUSY);
	close(fd);
	check_result("whole-instance remount read-only", do_mount(NULL, "/mnt/a", NULL, MS_REMOUNT | MS_RDONLY, NULL),
		     0);
	check_result("both mounts now refuse writes", make_file("/mnt/b/other") == -EROFS ? make_file("/mnt/a/other") : 0,
		     -EROFS);
	check_result("whole-instance remount read-write", do_mount(NULL, "/mnt/a", NULL, MS_REMOUNT, NULL), 0);
	check_result("writes work again", make_file("/mnt/a/other"), 0);

	/* Move the bind from /mnt/b to /mnt/c. */
	check_result("move /mnt/b to /mnt/c", do_mount("/mnt/b", "/mnt/c", NULL, MS_MOVE, NULL), 0);
	check("moved: /mnt/c has the file, /mnt/b not", exists("/mnt/c/file") && !exists("/mnt/b/file"), 0, 1);
	check_result("move of a non-root path gives EINVAL", do_mount("/mnt/a/..", "/mnt/b", NULL, MS_MOVE, NULL),
		     -EINVAL);
	mkdir("/mnt/c/sub", 0755);
	check_result("move below itself gives ELOOP", do_mount("/mnt/c", "/mnt/c/sub", NULL, MS_MOVE, NULL), -ELOOP);
	check_result("move without a source gives EINVAL", do_mount(NULL, "/mnt/b", NULL, MS_MOVE, NULL), -EINVAL);

	/* A recursive bind copies what is mounted below; a plain one does not. */
	check_result("mount below the moved bind", do_mount("none", "/mnt/c/sub", "ramfs", 0, NULL), 0);
	make_file("/mnt/c/sub/deep");
	check_result("recursive bind", do_mount("/mnt/c", "/mnt/b", NULL, MS_BIND | MS_REC, NULL), 0);
	check("recursive bind carries the submount", exists("/mnt/b/sub/deep"), 0, 1);
	check_result("umount of a mount with children gives EBUSY", do_umount("/mnt/b", 0), -EBUSY);
	check_result("lazy umount of the recursive bind", do_umount("/mnt/b", MNT_DETACH), 0);
	check("gone after the lazy umount", !exists("/mnt/b/sub"), 0, 1);
	check_result("umount the submount", do_umount("/mnt/c/sub", 0), 0);
	check_result("umount the moved bind", do_umount("/mnt/c", 0), 0);
}

static void test_propagation_flags(void)
{
	check_result("make shared", do_mount(NULL, "/mnt/a", NULL, MS_SHARED, NULL), 0);
	check_result("make slave", do_mount(NULL, "/mnt/a", NULL, MS_SLAVE, NULL), 0);
	check_result("make private, silent accepted", do_mount(NULL, "/mnt/a", NULL, MS_PRIVATE | MS_SILENT, NULL), 0);
	check_result("two propagation types give EINVAL",
		     do_mount(NULL, "/mnt/a", NULL, MS_SHARED | MS_PRIVATE, NULL), -EINVAL);
	check_result("a type with another flag gives EINVAL", do_mount(NULL, "/mnt/a", NULL, MS_SHARED | MS_NOSUID, NULL),
		     -EINVAL);
	check_result("type change on a non-root path gives EINVAL", do_mount(NULL, "/mnt", NULL, MS_PRIVATE, NULL),
		     -EINVAL);
	check_result("make unbindable", do_mount(NULL, "/mnt/a", NULL, MS_UNBINDABLE, NULL), 0);
	check_result("bind of an unbindable mount gives EINVAL", do_mount("/mnt/a", "/mnt/b", NULL, MS_BIND, NULL),
		     -EINVAL);
	check_result("make private again", do_mount(NULL, "/mnt/a", NULL, MS_PRIVATE, NULL), 0);
	/* A remount that names no atime setting keeps noatime. */
	check_result("bind remount noatime", do_mount(NULL, "/mnt/a", NULL, MS_REMOUNT | MS_BIND | MS_NOATIME, NULL), 0);
	check_result("remount naming no atime flag", do_mount(NULL, "/mnt/a", NULL, MS_REMOUNT | MS_BIND | MS_NOEXEC, NULL),
		     0);
}

/* Mounts and unmounts below a shared mount repeat in its peers, and reach
 * a slave but not back. */
static void test_propagation_events(void)
{
	do_mount("none", "/mnt/a", "ramfs", 0, NULL);
	mkdir("/mnt/a/sub", 0755);
	mkdir("/mnt/a/sub2", 0755);
	check_result("make /mnt/a shared", do_mount(NULL, "/mnt/a", NULL, MS_SHARED, NULL), 0);
	check_result("bind it on /mnt/b: a peer", do_mount("/mnt/a", "/mnt/b", NULL, MS_BIND, NULL), 0);
	do_mount("none", "/mnt/a/sub", "ramfs", 0, NULL);
	make_file("/mnt/a/sub/p");
	check("a mount below a peer appears in the other", exists("/mnt/b/sub/p"), 0, 1);
	check_result("umount below the peer", do_umount("/mnt/a/sub", 0), 0);
	check("and it leaves the other too", !exists("/mnt/b/sub/p"), 0, 1);
	check_result("make /mnt/b a slave", do_mount(NULL, "/mnt/b", NULL, MS_SLAVE, NULL), 0);
	do_mount("none", "/mnt/a/sub", "ramfs", 0, NULL);
	make_file("/mnt/a/sub/q");
	check("the master's mount reaches the slave", exists("/mnt/b/sub/q"), 0, 1);
	do_mount("none", "/mnt/b/sub2", "ramfs", 0, NULL);
	make_file("/mnt/b/sub2/r");
	check("the slave's mount stays its own", !exists("/mnt/a/sub2/r"), 0, 1);
	check_result("umount the slave's own mount", do_umount("/mnt/b/sub2", 0), 0);
	check_result("umount the master's, with its copy", do_umount("/mnt/a/sub", 0), 0);
	check("the copy went with it", !exists("/mnt/b/sub/q"), 0, 1);
	check_result("umount the slave", do_umount("/mnt/b", 0), 0);
	check_result("umount the master", do_umount("/mnt/a", 0), 0);
}

static void test_umount_flags(void)
{
	check_result("unknown umount2 flag gives EINVAL", do_umount("/mnt/a", 0x10), -EINVAL);
	check_result("umount2 of a missing path gives ENOENT", do_umount("/mnt/nothere", 0), -ENOENT);
	check_result("umount2 of a non-mountpoint gives EINVAL", do_umount("/mnt", 0), -EINVAL);
	check_result("expire with detach gives EINVAL", do_umount("/mnt/a", MNT_EXPIRE | MNT_DETACH), -EINVAL);
	check_result("expire with force gives EINVAL", do_umount("/mnt/a", MNT_EXPIRE | MNT_FORCE), -EINVAL);
	int fd = open("/mnt/a/file", O_RDONLY);
	check_result("expire of a busy mount gives EBUSY", do_umount("/mnt/a", MNT_EXPIRE), -EBUSY);
	check_result("umount of a mount with an open file gives EBUSY", do_umount("/mnt/a", 0), -EBUSY);
	close(fd);
	check_result("first expire only marks: EAGAIN", do_umount("/mnt/a", MNT_EXPIRE), -EAGAIN);
	check_result("second expire unmounts", do_umount("/mnt/a", MNT_EXPIRE), 0);
	check("expired mount gone", !exists("/mnt/a/file"), 0, 1);

	/* A working directory inside keeps it busy; a lazy umount still goes. */
	do_mount("none", "/mnt/a", "ramfs", 0, NULL);
	make_file("/mnt/a/kept");
	chdir("/mnt/a");
	check_result("umount of the working directory's mount gives EBUSY", do_umount("/mnt/a", 0), -EBUSY);
	check_result("lazy umount of a busy mount", do_umount("/mnt/a", MNT_DETACH), 0);
	check("detached tree still reachable from inside", exists("kept"), 0, 1);
	check("and gone from the namespace", !exists("/mnt/a/kept"), 0, 1);
	chdir("/");
}

static void test_unprivileged(void)
{
	do_mount("none", "/mnt/a", "ramfs", 0, NULL);
	pid_t pid = fork();
	if (pid == 0) {
		if (SYS(SYS_setresuid, 1000, 1000, 1000))
			_exit(10);
		long r = do_mount("none", "/mnt/b", "ramfs", 0, NULL);
		if (r != -EPERM)
			_exit(r == 0 ? 1 : 20 + (int)(-r & 0x3f));
		if (do_mount("/mnt/a", "/mnt/b", NULL, MS_BIND, NULL) != -EPERM)
			_exit(2);
		if (do_umount("/mnt/a", 0) != -EPERM)
			_exit(3);
		if (SYS(NR_OPEN_TREE, AT_FDCWD, "/mnt/a", OPEN_TREE_CLONE) != -EPERM)
			_exit(4);
		long fd = SYS(NR_OPEN_TREE, AT_FDCWD, "/mnt/a", 0);
		if (fd < 0)
			_exit(5);
		if (SYS(NR_MOVE_MOUNT, fd, "", AT_FDCWD, "/mnt/b", MOVE_MOUNT_F_EMPTY_PATH) != -EPERM)
			_exit(6);
		_exit(0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	check_result("unprivileged mount, bind, umount2, open_tree clone, move_mount give EPERM",
		     WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status, 0);
	check_result("the privileged caller unmounts it", do_umount("/mnt/a", 0), 0);
}

static void test_fd_calls(void)
{
	struct {
		unsigned long long set, clear, propagation, userns_fd;
	} attr = {0};
	/* A context made with fsopen becomes a detached mount, then attached. */
	long ctx = SYS(NR_FSOPEN, "ramfs", 0);
	check("fsopen ramfs", ctx >= 0, ctx, 0);
	check_result("fsmount before create gives EINVAL", SYS(NR_FSMOUNT, ctx, 0, 0), -EINVAL);
	check_result("fsconfig create", SYS(NR_FSCONFIG, ctx, FSCONFIG_CMD_CREATE, 0, 0, 0), 0);
	check_result("fsmount with a bad flag gives EINVAL", SYS(NR_FSMOUNT, ctx, 2, 0), -EINVAL);
	check_result("fsmount with a bad attribute gives EINVAL", SYS(NR_FSMOUNT, ctx, 0, 0x40000000), -EINVAL);
	long mfd = SYS(NR_FSMOUNT, ctx, 0, MOUNT_ATTR_RDONLY);
	check("fsmount read-only", mfd >= 0, mfd, 0);
	check_result("fsmount twice gives EBUSY", SYS(NR_FSMOUNT, ctx, 0, 0), -EBUSY);
	check_result("fsmount of a non-context gives EINVAL", SYS(NR_FSMOUNT, 0, 0, 0), -EINVAL);
	check_result("fsmount of a closed descriptor gives EBADF", SYS(NR_FSMOUNT, 999, 0, 0), -EBADF);
	check_result("move_mount with unknown flags gives EINVAL",
		     SYS(NR_MOVE_MOUNT, mfd, "", AT_FDCWD, "/mnt/a", 0x1000), -EINVAL);
	check_result("attach the detached mount with move_mount",
		     SYS(NR_MOVE_MOUNT, mfd, "", AT_FDCWD, "/mnt/a", MOVE_MOUNT_F_EMPTY_PATH), 0);
	check_result("attached mount is read-only", make_file("/mnt/a/x"), -EROFS);
	close((int)mfd);
	close((int)ctx);
	check("closing the descriptor leaves the attached mount", dev_of("/mnt/a") != dev_of("/mnt"), 0, 1);

	/* mount_setattr: read-write again, then argument errors. */
	attr.clear = MOUNT_ATTR_RDONLY;
	check_result("mount_setattr clears read-only", SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/mnt/a", 0, &attr, sizeof(attr)),
		     0);
	check_result("writable again", make_file("/mnt/a/x"), 0);
	check_result("mount_setattr with a short record gives EINVAL",
		     SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/mnt/a", 0, &attr, 16), -EINVAL);
	check_result("mount_setattr with a huge record gives E2BIG",
		     SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/mnt/a", 0, &attr, 8192), -E2BIG);
	attr.clear = MOUNT_ATTR_NOATIME;
	check_result("mount_setattr clearing part of the atime field gives EINVAL",
		     SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/mnt/a", 0, &attr, sizeof(attr)), -EINVAL);
	attr.clear = 0;
	attr.propagation = MS_SHARED | MS_PRIVATE;
	check_result("mount_setattr with two propagation types gives EINVAL",
		     SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/mnt/a", 0, &attr, sizeof(attr)), -EINVAL);
	attr.propagation = 0;
	attr.set = MOUNT_ATTR_RDONLY;
	int fd = open("/mnt/a/x", O_WRONLY);
	check_result("mount_setattr read-only with a writer gives EBUSY",
		     SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/mnt/a", 0, &attr, sizeof(attr)), -EBUSY);
	close(fd);

	/* open_tree: a detached copy goes away with its descriptor. */
	check_result("open_tree recursive without clone gives EINVAL",
		     SYS(NR_OPEN_TREE, AT_FDCWD, "/mnt/a", AT_RECURSIVE), -EINVAL);
	long tfd = SYS(NR_OPEN_TREE, AT_FDCWD, "/mnt/a", OPEN_TREE_CLONE);
	check("open_tree clone", tfd >= 0, tfd, 0);
	check_result("attach the copy on /mnt/b",
		     SYS(NR_MOVE_MOUNT, tfd, "", AT_FDCWD, "/mnt/b", MOVE_MOUNT_F_EMPTY_PATH), 0);
	check("the copy shows the same files", exists("/mnt/b/x"), 0, 1);
	close((int)tfd);
	check_result("umount the copy", do_umount("/mnt/b", 0), 0);
	tfd = SYS(NR_OPEN_TREE, AT_FDCWD, "/mnt/a", OPEN_TREE_CLONE);
	close((int)tfd);
	check_result("an unattached copy is dissolved on close: the original unmounts", do_umount("/mnt/a", 0), 0);
}

/* In a child whose root is a ramfs mounted on /mnt/r: a second ramfs on
 * /new becomes the root, the old one shows under /new/old. */
static int pivot_child(void)
{
	if (chroot("/mnt/r") || chdir("/"))
		return 1;
	if (SYS(SYS_pivot_root, "/", "/") != -EBUSY)
		return 2;
	mkdir("/new", 0755);
	if (do_mount("none", "/new", "ramfs", 0, NULL))
		return 3;
	mkdir("/new/old", 0755);
	make_file("/new/marker");
	if (SYS(SYS_pivot_root, "/new", "/elsewhere") != -ENOENT)
		return 4;
	if (SYS(SYS_pivot_root, "/new", "/new/old"))
		return 5;
	if (!exists("/marker") || !exists("/old/from-r"))
		return 6;
	if (do_umount("/old", MNT_DETACH))
		return 7;
	return exists("/old/from-r") ? 8 : 0;
}

static void test_pivot_root(void)
{
	check_result("pivot_root from the namespace root gives EINVAL", SYS(SYS_pivot_root, "/mnt", "/mnt"), -EINVAL);
	do_mount("none", "/mnt/r", "ramfs", 0, NULL);
	make_file("/mnt/r/from-r");
	pid_t pid = fork();
	if (pid == 0)
		_exit(pivot_child());
	int status = 0;
	waitpid(pid, &status, 0);
	check_result("pivot_root in a chrooted child (EBUSY, ENOENT, then success)",
		     WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status, 0);
	/* One namespace: the new root took r's place on /mnt/r for everybody. */
	check("the new root sits where the old one was mounted", exists("/mnt/r/marker") && !exists("/mnt/r/from-r"),
	      0, 1);
	check_result("and unmounts from there", do_umount("/mnt/r", 0), 0);
}

int main(void)
{
	mkdir("/mnt", 0755);
	mkdir("/mnt/a", 0755);
	mkdir("/mnt/b", 0755);
	mkdir("/mnt/c", 0755);
	mkdir("/mnt/r", 0755);
	test_new_mounts();
	test_bind_and_move();
	test_propagation_flags();
	test_propagation_events();
	test_umount_flags();
	test_unprivileged();
	test_fd_calls();
	test_pivot_root();
	return summary("mounttest", failures);
}
