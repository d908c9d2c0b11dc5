/* The unpacked tree against the archive's own listing: /expected-tree.txt
 * holds what "cpio -tv" printed for the archive (mode, links, owner, group,
 * size, date, name). Every listed entry must be found by statx with the
 * same type and permissions, for files the same size and link count, and
 * for device nodes the same numbers both as statx's pair and in stat's
 * encoded word; every entry a getdents64 walk finds must be listed (or
 * come from the kernel's built-in archive). Exit status 0 when all hold. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MAX_ENTRIES 256

struct entry {
	char mode[11];
	unsigned long nlink, size;
	unsigned long major, minor; /* device nodes: "major, minor" in place of the size */
	char name[256];
	int seen;
};

static struct entry listed[MAX_ENTRIES];
static int count, failures, devices;

static void say(const char* s) { (void)write(1, s, strlen(s)); }

static void fail(const char* what, const char* name)
{
	char buf[400];
	snprintf(buf, sizeof(buf), "tree mismatch: %s: %s\n", what, name);
	say(buf);
	failures++;
}

static void mode_string(unsigned mode, char* out)
{
	const char* types = "?pc?d?b?-?l?s???";
	out[0] = types[(mode >> 12) & 15];
	const char* rwx = "rwxrwxrwx";
	for (int i = 0; i < 9; i++)
		out[1 + i] = (mode & (0400 >> i)) ? rwx[i] : '-';
	if (mode & 04000)
		out[3] = (mode & 0100) ? 's' : 'S';
	if (mode & 02000)
		out[6] = (mode & 010) ? 's' : 'S';
	out[10] = '\0';
}

static void read_listing(void)
{
	FILE* f = fopen("/expected-tree.txt", "r");
	if (!f) {
		fail("no listing", "/expected-tree.txt");
		return;
	}
	char line[512], owner[64], group[64], mon[8], day[8], tm[16], name[256];
	while (fgets(line, sizeof(line), f) && count < MAX_ENTRIES) {
		struct entry* e = &listed[count];
		int is_device = line[0] == 'c' || line[0] == 'b';
		if (is_device && sscanf(line, "%10s %lu %63s %63s %lu, %lu %7s %7s %15s %255s", e->mode, &e->nlink, owner,
					group, &e->major, &e->minor, mon, day, tm, name) != 10)
			continue;
		if (!is_device && sscanf(line, "%10s %lu %63s %63s %lu %7s %7s %15s %255s", e->mode, &e->nlink, owner,
					 group, &e->size, mon, day, tm, name) != 9)
			continue;
		snprintf(e->name, sizeof(e->name), "%s", strcmp(name, ".") ? name : "");
		count++;
	}
	fclose(f);
}

/* The device numbers as statx splits them, and as stat encodes them in one
 * word: minor's low byte, then 12 bits of major, then the rest of minor. */
static void check_device(const char* path, const struct entry* e, const struct statx* sx)
{
	devices++;
	if (sx->stx_rdev_major != e->major || sx->stx_rdev_minor != e->minor)
		fail("device numbers (statx)", path);
	struct stat st;
	unsigned long long word = (e->minor & 0xff) | (e->major << 8) | ((unsigned long long)(e->minor & ~0xfful) << 12);
	if (lstat(path, &st) || st.st_rdev != word || major(st.st_rdev) != e->major || minor(st.st_rdev) != e->minor)
		fail("device numbers (stat)", path);
}

static void check_listed(void)
{
	for (int i = 0; i < count; i++) {
		struct entry* e = &listed[i];
		if (!strcmp(e->name, "expected-tree.txt"))
			continue; /* listed while it was being written */
		char path[300];
		snprintf(path, sizeof(path), "/%s", e->name);
		struct statx sx;
		if (syscall(SYS_statx, AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx)) {
			fail("missing", path);
			continue;
		}
		char mode[11];
		mode_string(sx.stx_mode, mode);
		if (strcmp(mode, e->mode))
			fail("mode", path);
		if (mode[0] == '-' && (sx.stx_size != e->size || sx.stx_nlink != e->nlink))
			fail("size or links", path);
		if (mode[0] == 'c' || mode[0] == 'b')
			check_device(path, e, &sx);
	}
	if (!devices)
		fail("no device nodes listed", "/expected-tree.txt");
}

static int is_listed(const char* name)
{
	for (int i = 0; i < count; i++)
		if (!strcmp(listed[i].name, name))
			return 1;
	return !strcmp(name, "root") || !strcmp(name, "dev/console") || !strcmp(name, "expected-tree.txt");
}

struct dirent_record {
	unsigned long long d_ino;
	long long d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static int walked;

static void walk(const char* dir)
{
	char path[300];
	snprintf(path, sizeof(path), "/%s", dir);
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		fail("cannot open directory", path);
		return;
	}
	char buf[4096];
	long n;
	while ((n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct dirent_record* d = (struct dirent_record*)(buf + off);
			off += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			char rel[300];
			snprintf(rel, sizeof(rel), "%s%s%s", dir, *dir ? "/" : "", d->d_name);
			walked++;
			if (!is_listed(rel))
				fail("not in the archive", rel);
			if (d->d_type == 4 /* DT_DIR */)
				walk(rel);
		}
	}
	close(fd);
}

int main(void)
{
	read_listing();
	check_listed();
	walk("");
	char buf[128];
	snprintf(buf, sizeof(buf), "tree: %d listed, %d found by getdents64, %d mismatches\n", count, walked, failures);
	say(buf);
	return failures ? 1 : 0;
}
