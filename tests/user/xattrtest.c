/* Extended attributes and supplementary groups, checked from user mode on
 * the in-memory root file system: the namespaces' permission rules, the
 * size limits and their errors, the store's listing order, the
 * file-capability attribute, and group lists feeding access checks. Runs
 * as root and forks children that drop to an ordinary user. Each failed
 * check prints one line; the last line is "xattrtest: all passed" when
 * none failed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#define TEST_NAME "xattrtest"
#include "check.h"

#define L(p) ((long)(p))
#define SIZE_MAX_VALUE 65536

static char big[SIZE_MAX_VALUE + 2];

static long set(const char* path, const char* name, const void* value, long size, long flags)
{
	return raw(SYS_setxattr, L(path), L(name), L(value), size, flags);
}

static long get(const char* path, const char* name, void* value, long size)
{
	return raw(SYS_getxattr, L(path), L(name), L(value), size, 0);
}

static long list(const char* path, char* buf, long size) { return raw(SYS_listxattr, L(path), L(buf), size, 0, 0); }

static void make_file(const char* path, int mode)
{
	int fd = open(path, O_CREAT | O_WRONLY, mode);
	if (fd < 0) {
		printf(TEST_NAME ": cannot create %s\n", path);
		exit(2);
	}
	close(fd);
}

/* Runs fn in a child as uid 1000 (with the given groups first) and checks
 * that it exits 0. */
static void as_user(const char* what, int (*fn)(void), int ngroups, const unsigned* groups)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (raw(SYS_setgroups, ngroups, L(groups), 0, 0, 0) || raw(SYS_setresgid, 1000, 1000, 1000, 0, 0) ||
		    raw(SYS_setresuid, 1000, 1000, 1000, 0, 0))
			_exit(99);
		_exit(fn());
	}
	int status = -1;
	waitpid(pid, &status, 0);
	check(what, status, 0);
}

/* ---- values, flags and limits ---------------------------------------------- */

static void test_values(void)
{
	char buf[64];
	make_file("/xt/f", 0644);
	check("set user.a", set("/xt/f", "user.a", "v1", 2, 0), 0);
	check("size query", get("/xt/f", "user.a", NULL, 0), 2);
	check("buffer too small", get("/xt/f", "user.a", buf, 1), -ERANGE);
	check("get user.a", get("/xt/f", "user.a", buf, sizeof(buf)), 2);
	check("value read back", memcmp(buf, "v1", 2), 0);
	check("empty value", set("/xt/f", "user.empty", "", 0, 0), 0);
	check("empty value reads 0", get("/xt/f", "user.empty", buf, sizeof(buf)), 0);
	check("create on existing", set("/xt/f", "user.a", "x", 1, XATTR_CREATE), -EEXIST);
	check("replace on absent", set("/xt/f", "user.none", "x", 1, XATTR_REPLACE), -ENODATA);
	check("replace on existing", set("/xt/f", "user.a", "v2", 2, XATTR_REPLACE), 0);
	check("unknown flag", set("/xt/f", "user.a", "x", 1, 4), -EINVAL);
	check("absent name", get("/xt/f", "user.none", buf, sizeof(buf)), -ENODATA);
	check("remove absent", raw(SYS_removexattr, L("/xt/f"), L("user.none"), 0, 0, 0), -ENODATA);
	check("remove", raw(SYS_removexattr, L("/xt/f"), L("user.empty"), 0, 0, 0), 0);
	check("removed", get("/xt/f", "user.empty", buf, sizeof(buf)), -ENODATA);

	/* Names: 255 bytes at most, not empty; a namespace with no name. */
	char name[300] = "user.";
	memset(name + 5, 'n', 250);
	check("255-byte name", set("/xt/f", name, "x", 1, 0), 0);
	name[255] = 'n';
	check("256-byte name", set("/xt/f", name, "x", 1, 0), -ERANGE);
	check("empty name", set("/xt/f", "", "x", 1, 0), -ERANGE);
	check("prefix alone", set("/xt/f", "user.", "x", 1, 0), -EINVAL);
	check("unknown namespace", set("/xt/f", "other.x", "x", 1, 0), -EOPNOTSUPP);

	/* Values: 64 KiB at most. */
	memset(big, 'v', sizeof(big));
	check("value over 64 KiB", set("/xt/f", "user.big", big, SIZE_MAX_VALUE + 1, 0), -E2BIG);
	check("value of 64 KiB", set("/xt/f", "user.big", big, SIZE_MAX_VALUE, 0), 0);
	check("64 KiB read back", get("/xt/f", "user.big", big, SIZE_MAX_VALUE + 2), SIZE_MAX_VALUE);

	/* Access-control lists are not supported; /proc keeps no attributes. */
	check("acl set", set("/xt/f", "system.posix_acl_access", "x", 1, 0), -EOPNOTSUPP);
	check("acl get", get("/xt/f", "system.posix_acl_default", buf, sizeof(buf)), -EOPNOTSUPP);
	check("proc get", get("/proc/self/status", "user.a", buf, sizeof(buf)), -EOPNOTSUPP);
	check("proc list", list("/proc/self/status", buf, sizeof(buf)), 0);

	/* Descriptor forms. */
	int fd = open("/xt/f", O_RDONLY);
	check("fget", raw(SYS_fgetxattr, fd, L("user.a"), L(buf), sizeof(buf), 0), 2);
	check("fset", raw(SYS_fsetxattr, fd, L("user.fd"), L("y"), 1, 0), 0);
	check("fremove", raw(SYS_fremovexattr, fd, L("user.fd"), 0, 0, 0), 0);
	check("fset bad descriptor", raw(SYS_fsetxattr, 999, L("user.fd"), L("y"), 1, 0), -EBADF);
	check("flist bad descriptor", raw(SYS_flistxattr, 999, L(buf), sizeof(buf), 0, 0), -EBADF);
	close(fd);
}

/* ---- listing ------------------------------------------------------------------- */

static void test_listing(void)
{
	char buf[256];
	make_file("/xt/o", 0644);
	set("/xt/o", "user.ab", "1", 1, 0);
	set("/xt/o", "user.aa", "1", 1, 0);
	set("/xt/o", "user.ac", "1", 1, 0);
	static const char order[] = "user.ac\0user.ab\0user.aa";
	check("list size", list("/xt/o", NULL, 0), sizeof(order));
	check("list too small", list("/xt/o", buf, 10), -ERANGE);
	check("list", list("/xt/o", buf, sizeof(buf)), sizeof(order));
	check("greater names first", memcmp(buf, order, sizeof(order)), 0);

	/* A list longer than the largest buffer is too big, not out of range. */
	make_file("/xt/many", 0644);
	char name[256] = "user.";
	memset(name + 5, 'm', 245);
	for (int i = 0; i < 300; i++) {
		snprintf(name + 250, 6, "%05d", i);
		if (set("/xt/many", name, "", 0, 0)) {
			check("many names", i, -1);
			break;
		}
	}
	check("long list size", list("/xt/many", NULL, 0), 300 * 256);
	check("long list", list("/xt/many", big, sizeof(big)), -E2BIG);
}

/* ---- namespaces and who may use them ------------------------------------------ */

static int user_namespace_rules(void)
{
	char buf[256];
	int bad = 0;
	long n = list("/xt/o", buf, sizeof(buf));
	bad |= (n <= 0 || memmem(buf, n, "trusted.", 8) != NULL) << 0;
	bad |= (get("/xt/o", "trusted.t", buf, sizeof(buf)) != -ENODATA) << 1;
	bad |= (set("/xt/o", "trusted.u", "1", 1, 0) != -EPERM) << 2;
	bad |= (set("/xt/o", "security.s", "1", 1, 0) != -EPERM) << 3;
	bad |= (set("/xt/o", "user.u", "1", 1, 0) != -EACCES) << 4;
	bad |= (get("/xt/o", "user.ab", buf, sizeof(buf)) != 1) << 5;
	bad |= (set("/xt/sticky", "user.s", "1", 1, 0) != -EPERM) << 6;
	bad |= (set("/xt/mine", "user.m", "1", 1, 0) != 0) << 7;
	return bad;
}

static void test_namespaces(void)
{
	char buf[256];
	check("root sets trusted", set("/xt/o", "trusted.t", "1", 1, 0), 0);
	long n = list("/xt/o", buf, sizeof(buf));
	check("root lists trusted", n > 0 && memmem(buf, n, "trusted.t", 10) != NULL, 1);
	check("root sets security", set("/xt/o", "security.s", "1", 1, 0), 0);
	mkdir("/xt/sticky", 0777);
	chmod("/xt/sticky", 01777);
	make_file("/xt/mine", 0644);
	chown("/xt/mine", 1000, 1000);
	as_user("ordinary user's namespace rules", user_namespace_rules, 0, NULL);

	/* A symbolic link keeps no user attributes. */
	symlink("f", "/xt/l");
	check("lset on a link", raw(SYS_lsetxattr, L("/xt/l"), L("user.x"), L("1"), 1, 0), -EPERM);
	check("lget on a link", raw(SYS_lgetxattr, L("/xt/l"), L("user.x"), L(buf), sizeof(buf), 0), -ENODATA);
	check("set through a link", set("/xt/l", "user.x", "1", 1, 0), 0);
	check("the target has it", get("/xt/f", "user.x", buf, sizeof(buf)), 1);
}

/* ---- file capabilities --------------------------------------------------------- */

static int user_sets_caps(void)
{
	static const unsigned char v2[20] = {0, 0, 0, 2, 0, 0, 0x20, 0};
	return set("/xt/mine", "security.capability", v2, sizeof(v2), 0) != -EPERM;
}

static void test_file_caps(void)
{
	/* Revision 2, capability 21 permitted, little-endian words. */
	static const unsigned char v2[20] = {0, 0, 0, 2, 0, 0, 0x20, 0};
	static const unsigned char v1[12] = {0, 0, 0, 1, 0, 0, 0x20, 0};
	unsigned char v3[24] = {0, 0, 0, 3, 0, 0, 0x20, 0};
	unsigned char buf[64];
	make_file("/xt/caps", 0755);
	check("revision 1 refused", set("/xt/caps", "security.capability", v1, sizeof(v1), 0), -EINVAL);
	check("revision 2 stored", set("/xt/caps", "security.capability", v2, sizeof(v2), 0), 0);
	check("revision 2 read", get("/xt/caps", "security.capability", buf, sizeof(buf)), 20);
	check("revision 2 value", memcmp(buf, v2, sizeof(v2)), 0);
	check("exported size query", get("/xt/caps", "security.capability", NULL, 0), 20);
	check("exported into a small buffer", get("/xt/caps", "security.capability", buf, 8), -ERANGE);
	/* Root's revision 3 is shown as revision 2. */
	check("revision 3 stored", set("/xt/caps", "security.capability", v3, sizeof(v3), 0), 0);
	check("revision 3 read as 2", get("/xt/caps", "security.capability", buf, sizeof(buf)), 20);
	check("revision 3 magic", buf[3], 2);
	as_user("ordinary user sets file caps", user_sets_caps, 0, NULL);
	/* A change of owner takes the capabilities away. */
	check("chown", chown("/xt/caps", 0, 0), 0);
	check("caps gone after chown", get("/xt/caps", "security.capability", buf, sizeof(buf)), -ENODATA);
}

/* ---- supplementary groups ------------------------------------------------------ */

static unsigned groups[65537];

static int reads_group_file(void) { return open("/xt/g", O_RDONLY) < 0 ? 1 : 0; }
static int denied_group_file(void) { return open("/xt/g", O_RDONLY) >= 0 || errno != EACCES; }
static int user_sets_groups(void) { return raw(SYS_setgroups, 0, 0, 0, 0, 0) != -EPERM; }

static void test_groups(void)
{
	check("no groups at start", raw(SYS_getgroups, 0, 0, 0, 0, 0), 0);
	unsigned three[3] = {30, 10, 20};
	check("set three", raw(SYS_setgroups, 3, L(three), 0, 0, 0), 0);
	check("count", raw(SYS_getgroups, 0, 0, 0, 0, 0), 3);
	check("negative count", raw(SYS_getgroups, -1, L(groups), 0, 0, 0), -EINVAL);
	check("count too small", raw(SYS_getgroups, 2, L(groups), 0, 0, 0), -EINVAL);
	check("get", raw(SYS_getgroups, 3, L(groups), 0, 0, 0), 3);
	check("sorted", groups[0] == 10 && groups[1] == 20 && groups[2] == 30, 1);
	for (unsigned i = 0; i < 65537; i++)
		groups[i] = i;
	check("65536 groups", raw(SYS_setgroups, 65536, L(groups), 0, 0, 0), 0);
	check("65537 groups", raw(SYS_setgroups, 65537, L(groups), 0, 0, 0), -EINVAL);
	groups[7] = 0xffffffffu;
	check("invalid id", raw(SYS_setgroups, 8, L(groups), 0, 0, 0), -EINVAL);
	check("bad address", raw(SYS_setgroups, 2, 16, 0, 0, 0), -EFAULT);
	check("clear", raw(SYS_setgroups, 0, 0, 0, 0, 0), 0);
	as_user("ordinary user sets groups", user_sets_groups, 0, NULL);

	/* Group access comes from the list as from the primary group. */
	make_file("/xt/g", 0040);
	chown("/xt/g", 0, 20);
	unsigned member[2] = {5, 20};
	as_user("a supplementary group reads", reads_group_file, 2, member);
	as_user("no group, no access", denied_group_file, 0, NULL);
}

int main(void)
{
	mkdir("/xt", 0755);
	test_values();
	test_listing();
	test_namespaces();
	test_file_caps();
	test_groups();
	if (!failures)
		printf(TEST_NAME ": all passed\n");
	return failures ? 1 : 0;
}
