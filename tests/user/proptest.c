/* Mount propagation from user mode, run as the first program. Each row of
 * the tables builds a fresh scene under /t: a ramfs /t/a made shared, a
 * bind of it on /t/b given one propagation type (shared, slave, private,
 * unbindable), then one event below /t/a or /t/b (a new mount, a moved
 * mount, an unmount, a mount beneath, a lazy unmount under a topper). What
 * each copy shows is checked by looking for files through each path and by
 * the peer-group fields of /proc/self/mountinfo. Then the refusals of moves
 * and beneath mounts, recursive type changes and the mount-max limit.
 * One line per row ("row <name>: ok" or "row <name>: FAILED at <step>"),
 * then "proptest: all passed" only when every row passed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rawsys.h"
#include "mountcalls.h"



static int failures;

static void say(const char* s) { (void)write(1, s, strlen(s)); }

static long new_ramfs(const char* dir) { return do_mount("none", dir, "ramfs", 0, NULL); }
static long set_type(const char* dir, unsigned long type) { return do_mount(NULL, dir, NULL, type, NULL); }
static long bind(const char* from, const char* to) { return do_mount(from, to, NULL, MS_BIND, NULL); }
static long move(const char* from, const char* to) { return do_mount(from, to, NULL, MS_MOVE, NULL); }

/* A detached ramfs (fsmount) holding the file `name` at its root: an open
 * mount descriptor, or a negative error. */
static long detached_ramfs(const char* name)
{
	long ctx = SYS(NR_FSOPEN, "ramfs", 0);
	if (ctx < 0)
		return ctx;
	long r = SYS(NR_FSCONFIG, ctx, FSCONFIG_CMD_CREATE, 0, 0, 0);
	long mfd = r ? r : SYS(NR_FSMOUNT, ctx, 0, 0);
	close((int)ctx);
	if (mfd < 0)
		return mfd;
	int fd = openat((int)mfd, name, O_WRONLY | O_CREAT, 0644);
	if (fd < 0) {
		close((int)mfd);
		return -errno;
	}
	close(fd);
	return mfd;
}

static long move_beneath(long mfd, const char* to)
{
	return SYS(NR_MOVE_MOUNT, mfd, "", AT_FDCWD, to, MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH);
}

/* ---- /proc/self/mountinfo ---- */

struct mount_line {
	int id, parent;
	char fields[128]; /* the optional fields, space separated */
};

/* The last (topmost) line whose mount point is `dir`; 0 when found. */
static int mountinfo_of(const char* dir, struct mount_line* out)
{
	FILE* f = fopen("/proc/self/mountinfo", "r");
	if (!f)
		return -1;
	char line[512];
	int found = -1;
	while (fgets(line, sizeof(line), f)) {
		int id, parent;
		char point[256];
		int used = 0;
		if (sscanf(line, "%d %d %*s %*s %255s %*s%n", &id, &parent, point, &used) != 3 || strcmp(point, dir))
			continue;
		const char* rest = line + used;
		const char* dash = strstr(rest, " - ");
		if (!dash)
			continue;
		while (*rest == ' ')
			rest++;
		size_t n = (size_t)(dash - rest) < sizeof(out->fields) ? (size_t)(dash - rest) : sizeof(out->fields) - 1;
		if (dash < rest)
			n = 0;
		memcpy(out->fields, rest, n);
		out->fields[n] = 0;
		out->id = id;
		out->parent = parent;
		found = 0;
	}
	fclose(f);
	return found;
}

/* The number after `key` ("shared:" or "master:") in dir's fields, 0 if none. */
static int group_field(const char* dir, const char* key)
{
	struct mount_line ml;
	if (mountinfo_of(dir, &ml))
		return -1;
	const char* p = strstr(ml.fields, key);
	return p ? atoi(p + strlen(key)) : 0;
}

static int count_mounts(void)
{
	FILE* f = fopen("/proc/self/mountinfo", "r");
	if (!f)
		return -1;
	int n = 0, c;
	while ((c = fgetc(f)) != EOF)
		n += c == '\n';
	fclose(f);
	return n;
}

/* ---- Scenes ---- */

/* Steps of a row: the first failing one is reported. */
#define STEP(n, cond)                                                                                                  \
	do {                                                                                                           \
		if (!(cond))                                                                                           \
			return (n);                                                                                    \
	} while (0)

static const char* type_name(unsigned long t)
{
	return t == MS_SHARED ? "shared" : t == MS_SLAVE ? "slave" : t == MS_PRIVATE ? "private" : "unbindable";
}

/* /t: a private ramfs. /t/a: a shared ramfs with x, y; /t/b: a bind of
 * /t/a given type `type`; /t/c, /t/m spare directories of /t. */
static int scene(unsigned long type)
{
	mkdir("/t", 0755);
	if (new_ramfs("/t") || set_type("/t", MS_PRIVATE))
		return -1;
	mkdir("/t/a", 0755);
	mkdir("/t/b", 0755);
	mkdir("/t/c", 0755);
	mkdir("/t/m", 0755);
	if (new_ramfs("/t/a"))
		return -2;
	mkdir("/t/a/x", 0755);
	mkdir("/t/a/y", 0755);
	if (set_type("/t/a", MS_SHARED) || bind("/t/a", "/t/b") || set_type("/t/b", type))
		return -3;
	return 0;
}

static void scene_end(void) { do_umount("/t", MNT_DETACH); }

/* Whether b receives what is mounted below a, and a what below b. */
static int b_receives(unsigned long t) { return t == MS_SHARED || t == MS_SLAVE; }
static int a_receives(unsigned long t) { return t == MS_SHARED; }

/* The fields of the scene's two mounts in mountinfo. */
static int row_fields(unsigned long t)
{
	int ga = group_field("/t/a", "shared:");
	STEP(1, ga > 0);
	STEP(2, group_field("/t/b", "shared:") == (t == MS_SHARED ? ga : 0));
	STEP(3, group_field("/t/b", "master:") == (t == MS_SLAVE ? ga : 0));
	struct mount_line ml;
	STEP(4, mountinfo_of("/t/b", &ml) == 0);
	STEP(5, (strstr(ml.fields, "unbindable") != NULL) == (t == MS_UNBINDABLE));
	return 0;
}

/* A new mount below a, and one below b. */
static int row_mount(unsigned long t)
{
	STEP(1, new_ramfs("/t/a/x") == 0);
	STEP(2, make_file("/t/a/x/f") == 0);
	STEP(3, exists("/t/b/x/f") == b_receives(t));
	STEP(4, new_ramfs("/t/b/y") == 0);
	STEP(5, make_file("/t/b/y/g") == 0);
	STEP(6, exists("/t/a/y/g") == a_receives(t));
	/* A copy of a shared mount's child is its peer: same group. */
	if (t == MS_SHARED)
		STEP(7, group_field("/t/b/x", "shared:") == group_field("/t/a/x", "shared:"));
	if (t == MS_SLAVE)
		STEP(8, group_field("/t/b/x", "master:") == group_field("/t/a/x", "shared:"));
	return 0;
}

/* A private mount moved from /t/m into a: it propagates like a new one;
 * moved on into b it propagates back only to a peer. */
static int row_move(unsigned long t)
{
	STEP(1, new_ramfs("/t/m") == 0);
	STEP(2, make_file("/t/m/f") == 0);
	STEP(3, move("/t/m", "/t/a/x") == 0);
	STEP(4, exists("/t/a/x/f") && !exists("/t/m/f"));
	STEP(5, exists("/t/b/x/f") == b_receives(t));
	/* The moved mount became shared with its new parent. */
	STEP(6, group_field("/t/a/x", "shared:") > 0);
	/* Out of a shared parent: refused. */
	STEP(7, move("/t/a/x", "/t/c") == -EINVAL);
	/* A shared detached mount moved into b. */
	long mfd = detached_ramfs("g");
	STEP(8, mfd >= 0);
	STEP(9, SYS(NR_MOVE_MOUNT, mfd, "", AT_FDCWD, "/t/b/y", MOVE_MOUNT_F_EMPTY_PATH) == 0);
	close((int)mfd);
	STEP(10, exists("/t/b/y/g"));
	STEP(11, exists("/t/a/y/g") == a_receives(t));
	return 0;
}

/* An unmount below a takes its copies along in the mounts that receive
 * from a; a copy made before b stopped receiving stays. */
static int row_umount(unsigned long t)
{
	/* b again a plain peer while the copy is made. */
	STEP(1, do_umount("/t/b", 0) == 0 && bind("/t/a", "/t/b") == 0);
	STEP(2, new_ramfs("/t/a/x") == 0);
	STEP(3, make_file("/t/a/x/f") == 0 && exists("/t/b/x/f"));
	STEP(4, set_type("/t/b", t) == 0);
	STEP(5, do_umount("/t/a/x", 0) == 0);
	STEP(6, !exists("/t/a/x/f"));
	STEP(7, exists("/t/b/x/f") == !b_receives(t));
	/* The same with a lazy unmount. */
	STEP(8, new_ramfs("/t/a/y") == 0);
	STEP(9, make_file("/t/a/y/h") == 0);
	STEP(10, do_umount("/t/a/y", MNT_DETACH) == 0);
	STEP(11, !exists("/t/a/y/h") && !exists("/t/b/y/h"));
	return 0;
}

/* A detached mount goes beneath the mount on a/x; its copies go beneath the
 * copies of that mount, which stay on top. Unmounting the top reveals it. */
static int row_beneath(unsigned long t)
{
	STEP(1, new_ramfs("/t/a/x") == 0);
	STEP(2, make_file("/t/a/x/top") == 0);
	long mfd = detached_ramfs("under");
	STEP(3, mfd >= 0);
	STEP(4, move_beneath(mfd, "/t/a/x") == 0);
	close((int)mfd);
	STEP(5, exists("/t/a/x/top") && !exists("/t/a/x/under"));
	STEP(6, exists("/t/b/x/top") == b_receives(t) && !exists("/t/b/x/under"));
	STEP(7, do_umount("/t/a/x", 0) == 0);
	STEP(8, exists("/t/a/x/under") && !exists("/t/a/x/top"));
	STEP(9, exists("/t/b/x/under") == b_receives(t) && !exists("/t/b/x/top"));
	STEP(10, do_umount("/t/a/x", 0) == 0);
	STEP(11, !exists("/t/a/x/under") && !exists("/t/b/x/under"));
	return 0;
}

/* A topper mounted on the copy in b survives the unmount of the mount the
 * copy came from, re-attached to b where the copy was. */
static int row_topper(unsigned long t)
{
	STEP(1, new_ramfs("/t/a/x") == 0);
	STEP(2, make_file("/t/a/x/f") == 0);
	STEP(3, exists("/t/b/x/f") == b_receives(t));
	/* A copy that is a peer would send the topper back to a/x. */
	if (t == MS_SHARED)
		STEP(4, set_type("/t/b/x", MS_PRIVATE) == 0);
	STEP(4, new_ramfs("/t/b/x") == 0);
	STEP(5, make_file("/t/b/x/topper") == 0);
	struct mount_line b, top;
	STEP(6, mountinfo_of("/t/b", &b) == 0);
	STEP(7, do_umount("/t/a/x", MNT_DETACH) == 0);
	STEP(8, !exists("/t/a/x/f"));
	STEP(9, exists("/t/b/x/topper"));
	STEP(10, mountinfo_of("/t/b/x", &top) == 0 && top.parent == b.id);
	STEP(11, do_umount("/t/b/x", 0) == 0);
	STEP(12, !exists("/t/b/x/topper") && !exists("/t/b/x/f"));
	return 0;
}

/* The same topper case with a plain (synchronous) unmount: the copy with a
 * topper is not busy. */
static int row_topper_sync(unsigned long t)
{
	STEP(1, new_ramfs("/t/a/x") == 0);
	if (t == MS_SHARED)
		STEP(2, set_type("/t/b/x", MS_PRIVATE) == 0);
	STEP(2, new_ramfs("/t/b/x") == 0);
	STEP(3, make_file("/t/b/x/topper") == 0);
	STEP(4, do_umount("/t/a/x", 0) == 0);
	STEP(5, exists("/t/b/x/topper"));
	/* Only the topper is left on b/x. */
	STEP(6, do_umount("/t/b/x", 0) == 0);
	STEP(7, do_umount("/t/b/x", 0) == -EINVAL);
	return 0;
}

struct event {
	const char* name;
	int (*run)(unsigned long type);
};

static const struct event events[] = {
	{"fields", row_fields},	  {"mount", row_mount},		   {"move", row_move}, {"umount", row_umount},
	{"beneath", row_beneath}, {"topper-lazy", row_topper}, {"topper", row_topper_sync},
};

static const unsigned long types[] = {MS_SHARED, MS_SLAVE, MS_PRIVATE, MS_UNBINDABLE};

static void report(const char* name, int step)
{
	char buf[160];
	if (step) {
		failures++;
		snprintf(buf, sizeof(buf), "row %s: FAILED at %d\n", name, step);
	} else {
		snprintf(buf, sizeof(buf), "row %s: ok\n", name);
	}
	say(buf);
}

static void run_scenes(void)
{
	for (size_t e = 0; e < sizeof(events) / sizeof(events[0]); e++)
		for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
			char name[64];
			snprintf(name, sizeof(name), "%s %s", events[e].name, type_name(types[i]));
			int step = scene(types[i]);
			if (!step)
				step = events[e].run(types[i]);
			scene_end();
			report(name, step);
		}
}

/* ---- Refusals ---- */

static int refuse_moves(void)
{
	STEP(1, scene(MS_SHARED) == 0);
	/* An unbindable mount cannot go into a shared one. */
	STEP(2, new_ramfs("/t/m") == 0 && set_type("/t/m", MS_UNBINDABLE) == 0);
	STEP(3, move("/t/m", "/t/a/x") == -EINVAL);
	/* Nor a tree that holds one. */
	STEP(4, set_type("/t/m", MS_PRIVATE) == 0);
	mkdir("/t/m/in", 0755);
	STEP(5, new_ramfs("/t/m/in") == 0 && set_type("/t/m/in", MS_UNBINDABLE) == 0);
	STEP(6, move("/t/m", "/t/a/x") == -EINVAL);
	/* Into a private mount it may go. */
	STEP(7, move("/t/m", "/t/c") == 0);
	/* Below itself: a loop. */
	mkdir("/t/c/sub", 0755);
	STEP(8, move("/t/c", "/t/c/sub") == -ELOOP);
	/* A recursive bind skips the unbindable submount. */
	STEP(9, do_mount("/t/c", "/t/m", NULL, MS_BIND | MS_REC, NULL) == 0);
	STEP(10, make_file("/t/c/in/deep") == 0);
	STEP(11, exists("/t/m/sub") && !exists("/t/m/in/deep"));
	scene_end();
	return 0;
}

static int refuse_beneath(void)
{
	STEP(1, scene(MS_PRIVATE) == 0);
	long mfd = detached_ramfs("under");
	STEP(2, mfd >= 0);
	/* Beneath the root, or a mount right on the namespace root. */
	STEP(3, move_beneath(mfd, "/") == -EINVAL);
	STEP(4, move_beneath(mfd, "/t") == -EINVAL);
	/* The target must be a mount's root. */
	STEP(5, move_beneath(mfd, "/t/a/x") == -EINVAL);
	/* Beneath itself. */
	STEP(6, new_ramfs("/t/c") == 0);
	STEP(7, SYS(NR_MOVE_MOUNT, AT_FDCWD, "/t/c", AT_FDCWD, "/t/c", MOVE_MOUNT_BENEATH) == -EINVAL);
	/* A mount on its own mountpoint in a shared mount: propagation from
	 * the parent would put copies on top of it. */
	STEP(8, bind("/t/a/x", "/t/a/x") == 0);
	STEP(9, move_beneath(mfd, "/t/a/x") == -EINVAL);
	/* Something mounted on the source (held by a descriptor from below). */
	STEP(10, new_ramfs("/t/m") == 0);
	long lower = SYS(NR_OPEN_TREE, AT_FDCWD, "/t/m", 0);
	STEP(11, lower >= 0 && new_ramfs("/t/m") == 0);
	STEP(12, SYS(NR_MOVE_MOUNT, lower, "", AT_FDCWD, "/t/c", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH) ==
			 -EINVAL);
	close((int)lower);
	/* A plain beneath of an attached mount works, and the order shows. */
	STEP(13, do_umount("/t/m", 0) == 0 && make_file("/t/m/moved") == 0 && make_file("/t/c/over") == 0);
	STEP(14, SYS(NR_MOVE_MOUNT, AT_FDCWD, "/t/m", AT_FDCWD, "/t/c", MOVE_MOUNT_BENEATH) == 0);
	STEP(15, exists("/t/c/over") && !exists("/t/m/moved"));
	STEP(16, do_umount("/t/c", 0) == 0 && exists("/t/c/moved"));
	close((int)mfd);
	scene_end();
	return 0;
}

/* mount_setattr with AT_RECURSIVE changes the type of the whole subtree. */
static int recursive_types(void)
{
	struct {
		unsigned long long set, clear, propagation, userns_fd;
	} attr = {0, 0, MS_SHARED, 0};
	STEP(1, scene(MS_PRIVATE) == 0);
	STEP(2, new_ramfs("/t/c") == 0);
	mkdir("/t/c/in", 0755);
	STEP(3, new_ramfs("/t/c/in") == 0);
	STEP(4, SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/t/c", AT_RECURSIVE, &attr, sizeof(attr)) == 0);
	int g1 = group_field("/t/c", "shared:"), g2 = group_field("/t/c/in", "shared:");
	STEP(5, g1 > 0 && g2 > 0 && g1 != g2);
	attr.propagation = MS_PRIVATE;
	STEP(6, SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/t/c", 0, &attr, sizeof(attr)) == 0);
	STEP(7, group_field("/t/c", "shared:") == 0 && group_field("/t/c/in", "shared:") == g2);
	STEP(8, SYS(NR_MOUNT_SETATTR, AT_FDCWD, "/t/c", AT_RECURSIVE, &attr, sizeof(attr)) == 0);
	STEP(9, group_field("/t/c/in", "shared:") == 0);
	/* The legacy call with MS_REC does the same. */
	STEP(10, do_mount(NULL, "/t/c", NULL, MS_SLAVE | MS_REC, NULL) == 0);
	STEP(11, do_mount(NULL, "/t/c", NULL, MS_SHARED | MS_REC, NULL) == 0);
	STEP(12, group_field("/t/c", "shared:") > 0 && group_field("/t/c/in", "shared:") > 0);
	scene_end();
	return 0;
}

/* The line of mount `id` in the mountinfo file at `file`: 0 when found. */
static int mountinfo_line(const char* file, int id, char* line, size_t size)
{
	FILE* f = fopen(file, "r");
	if (!f)
		return -1;
	int found = -1;
	while (found && fgets(line, (int)size, f))
		if (atoi(line) == id)
			found = 0;
	fclose(f);
	return found;
}

/* In a child chrooted into /t/a: d, a slave of the slave b of a, shows the
 * group of a (reachable from the root) after its master's, b (not). */
static int propagate_from_child(int d_id, int ga, int gb)
{
	if (chroot("/t/a") || chdir("/"))
		return 1;
	char line[512], want[64];
	if (mountinfo_line("/p/self/mountinfo", d_id, line, sizeof(line)))
		return 2;
	snprintf(want, sizeof(want), " master:%d propagate_from:%d ", gb, ga);
	return strstr(line, want) ? 0 : 3;
}

static int propagate_from(void)
{
	STEP(1, scene(MS_SLAVE) == 0);
	STEP(2, set_type("/t/b", MS_SHARED) == 0 && bind("/t/b", "/t/m") == 0 && set_type("/t/m", MS_SLAVE) == 0);
	int ga = group_field("/t/a", "shared:"), gb = group_field("/t/b", "shared:");
	STEP(3, ga > 0 && gb > 0 && ga != gb && group_field("/t/b", "master:") == ga);
	struct mount_line d;
	STEP(4, mountinfo_of("/t/m", &d) == 0);
	/* Seen from the real root, the master itself is reachable. */
	STEP(5, group_field("/t/m", "master:") == gb && !strstr(d.fields, "propagate_from"));
	mkdir("/t/a/p", 0755);
	STEP(6, do_mount("proc", "/t/a/p", "proc", 0, NULL) == 0);
	pid_t pid = fork();
	if (pid == 0)
		_exit(propagate_from_child(d.id, ga, gb));
	int status = 0;
	waitpid(pid, &status, 0);
	STEP(7 + (WIFEXITED(status) ? WEXITSTATUS(status) : 9), WIFEXITED(status) && WEXITSTATUS(status) == 0);
	scene_end();
	return 0;
}

static long write_text(const char* p, const char* text)
{
	int fd = open(p, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, strlen(text));
	r = r < 0 ? -errno : r;
	close(fd);
	return r;
}

/* fs/mount-max: at least 1; a namespace at the limit takes no new mount,
 * nor one whose propagated copies would pass it. */
static int mount_limit(void)
{
	char buf[32] = {0};
	int fd = open("/proc/sys/fs/mount-max", O_RDONLY);
	STEP(1, fd >= 0);
	STEP(2, read(fd, buf, sizeof(buf) - 1) > 0);
	close(fd);
	STEP(3, atoi(buf) == 100000);
	STEP(4, write_text("/proc/sys/fs/mount-max", "0\n") == -EINVAL);
	char limit[16];
	snprintf(limit, sizeof(limit), "%d\n", count_mounts());
	STEP(5, write_text("/proc/sys/fs/mount-max", limit) > 0);
	STEP(6, new_ramfs("/mnt") == -ENOSPC);
	STEP(7, write_text("/proc/sys/fs/mount-max", "100000\n") > 0);
	STEP(8, new_ramfs("/mnt") == 0 && do_umount("/mnt", 0) == 0);
	/* Room for the mount but not for its copy in the peer: neither stays. */
	STEP(9, scene(MS_SHARED) == 0);
	int before = count_mounts();
	snprintf(limit, sizeof(limit), "%d\n", before + 1);
	STEP(10, write_text("/proc/sys/fs/mount-max", limit) > 0);
	STEP(11, new_ramfs("/t/a/x") == -ENOSPC);
	STEP(12, write_text("/proc/sys/fs/mount-max", "100000\n") > 0);
	STEP(13, count_mounts() == before && dev_of("/t/a/x") == dev_of("/t/a") && dev_of("/t/b/x") == dev_of("/t/b"));
	STEP(14, new_ramfs("/t/a/x") == 0 && count_mounts() == before + 2);
	scene_end();
	return 0;
}

int main(void)
{
	mkdir("/proc", 0755);
	mkdir("/mnt", 0755);
	if (do_mount("proc", "/proc", "proc", 0, NULL)) {
		say("proptest: cannot mount proc\n");
		return 1;
	}
	run_scenes();
	report("move refusals", refuse_moves());
	report("beneath refusals", refuse_beneath());
	report("recursive type changes", recursive_types());
	report("propagate_from", propagate_from());
	report("mount-max", mount_limit());
	return summary("proptest", failures);
}
