// Names and paths over the ramfs root: the walk with "." and "..",
// symbolic links and their limit, creating, removing and renaming entries,
// opens with their flag rules and openat2's resolve restrictions, status
// fields, path text, permission checks and kernel file reading.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/attr.h>
#include <tarvo/cred.h>
#include <tarvo/d_path.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs_struct.h>
#include <tarvo/kernel_read_file.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/sprintf.h>
#include <tarvo/startup_fs.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>
#include <tarvo/slab.h>
#include <tarvo/vmalloc.h>

#include "ktest.h"

namespace tarvo {

extern file_system_type ramfs_fs_type;

namespace {

// The error of a lookup (0 when it resolves); the path is released.
int walk_error(const char* name, u32 flags)
{
	path p;
	int err = kern_path(name, flags, &p);
	if (!err)
		path_put(&p);
	return err;
}

// The resolved path's text, as d_path prints it.
bool resolves_to(const char* name, u32 flags, const char* expected)
{
	path p;
	if (kern_path(name, flags, &p))
		return false;
	char buf[256];
	char* text = d_path(&p, buf, sizeof(buf));
	bool same = !IS_ERR(text) && !strcmp(text, expected);
	if (!same)
		pr_info("ktest: %s resolved to %s\n", name, IS_ERR(text) ? "(error)" : text);
	path_put(&p);
	return same;
}

// Opens with openat2's request, relative to the working directory.
long open_request_error(const char* name, u64 flags, u64 mode, u64 resolve)
{
	open_request req = {flags, mode, resolve};
	open_plan plan;
	int err = open_plan_build(&req, &plan);
	if (err)
		return err;
	path_name* pn = getname_kernel(name);
	file* f = open_by_name(AT_FDCWD, pn, &plan);
	putname(pn);
	if (IS_ERR(f))
		return PTR_ERR(f);
	__fput_sync(f);
	return 0;
}

long open_error(const char* name, u32 flags, u32 mode)
{
	file* f = filp_open(name, flags, mode);
	if (IS_ERR(f))
		return PTR_ERR(f);
	__fput_sync(f); // released now, not when this thread next sleeps
	return 0;
}

bool write_file(const char* name, const char* text)
{
	file* f = filp_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (IS_ERR(f))
		return false;
	s64 pos = 0;
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	__fput_sync(f);
	return n == static_cast<ssize_t>(strlen(text));
}

void make_tree()
{
	KEXPECT(startup_mkdir("/w", 0755) == 0);
	KEXPECT(startup_mkdir("/w/a", 0755) == 0);
	KEXPECT(startup_mkdir("/w/a/b", 0755) == 0);
	KEXPECT(write_file("/w/a/b/f", "0123456789"));
}

} // namespace

KTEST(fs_names_walk)
{
	make_tree();
	KEXPECT(resolves_to("/", 0, "/"));
	KEXPECT(resolves_to("/w/a/b/f", 0, "/w/a/b/f"));
	KEXPECT(resolves_to("//w//a/./b/../b/f", 0, "/w/a/b/f"));
	KEXPECT(resolves_to("/..", 0, "/"));		  // ".." at the root stays there
	KEXPECT(resolves_to("/w/../../w/a", 0, "/w/a"));
	KEXPECT(resolves_to("/w/a/b/..", 0, "/w/a"));
	KEXPECT(resolves_to("/w/a/", LK_DIRECTORY, "/w/a"));
	KEXPECT(walk_error("/w/a/b/f/", 0) == -ENOTDIR); // a trailing '/' needs a directory
	KEXPECT(walk_error("/w/a/b/f/x", 0) == -ENOTDIR);
	KEXPECT(walk_error("/w/a/b/f", LK_DIRECTORY) == -ENOTDIR);
	KEXPECT(walk_error("/w/nothing", 0) == -ENOENT);
	KEXPECT(walk_error("/w/nothing/x", 0) == -ENOENT);

	// Relative names start at the working directory.
	KEXPECT(startup_chdir("/w/a") == 0);
	KEXPECT(resolves_to("b/f", 0, "/w/a/b/f"));
	KEXPECT(resolves_to("..", 0, "/w"));
	KEXPECT(startup_chdir("/w/a/b/f") == -ENOTDIR);
	KEXPECT(startup_chdir("/") == 0);

	// Single components: no dots, no slashes, no empty names.
	path dir;
	KEXPECT(kern_path("/w/a", 0, &dir) == 0);
	inode_lock(d_inode(dir.p_dentry));
	KEXPECT(PTR_ERR(lookup_one_len("..", dir.p_dentry, 2)) == -EACCES);
	KEXPECT(PTR_ERR(lookup_one_len("b/f", dir.p_dentry, 3)) == -EACCES);
	KEXPECT(PTR_ERR(lookup_one_len("", dir.p_dentry, 0)) == -EACCES);
	dentry* b = lookup_one_len("b", dir.p_dentry, 1);
	KEXPECT(!IS_ERR(b) && d_is_dir(b));
	if (!IS_ERR(b))
		dput(b);
	inode_unlock(d_inode(dir.p_dentry));
	path_put(&dir);
}

KTEST(fs_names_symlinks)
{
	KEXPECT(startup_mkdir("/s", 0755) == 0);
	KEXPECT(startup_mkdir("/s/d", 0755) == 0);
	KEXPECT(write_file("/s/d/f", "x"));
	KEXPECT(startup_symlink("d", "/s/rel") == 0);
	KEXPECT(startup_symlink("/s/d", "/s/abs") == 0);
	KEXPECT(startup_symlink("nowhere", "/s/dangling") == 0);
	KEXPECT(startup_symlink("loop2", "/s/loop1") == 0);
	KEXPECT(startup_symlink("loop1", "/s/loop2") == 0);

	KEXPECT(resolves_to("/s/rel/f", 0, "/s/d/f"));
	KEXPECT(resolves_to("/s/abs/f", 0, "/s/d/f"));
	KEXPECT(resolves_to("/s/rel", LK_FOLLOW, "/s/d"));
	KEXPECT(resolves_to("/s/rel", 0, "/s/rel"));	// the link itself
	KEXPECT(resolves_to("/s/rel/", 0, "/s/d"));	// a trailing '/' follows it
	KEXPECT(walk_error("/s/dangling", LK_FOLLOW) == -ENOENT);
	KEXPECT(walk_error("/s/dangling", 0) == 0);
	KEXPECT(walk_error("/s/loop1", LK_FOLLOW) == -ELOOP);
	KEXPECT(walk_error("/s/loop1/x", 0) == -ELOOP);

	// A chain of 40 links resolves; one more gives ELOOP.
	char name[32], target[32];
	for (int i = 0; i <= 40; i++) {
		snprintf(name, sizeof(name), "/s/c%d", i);
		if (i == 40)
			snprintf(target, sizeof(target), "d");
		else
			snprintf(target, sizeof(target), "c%d", i + 1);
		KEXPECT(startup_symlink(target, name) == 0);
	}
	KEXPECT(resolves_to("/s/c1/f", 0, "/s/d/f"));
	KEXPECT(walk_error("/s/c0/f", 0) == -ELOOP);
	KEXPECT(walk_error("/s/c0", LK_FOLLOW) == -ELOOP);

	// A body kept in a page-cache page: written, then read back whole,
	// and cut at the file's size.
	KEXPECT(write_file("/s/paged", ""));
	path paged;
	KEXPECT(kern_path("/s/paged", 0, &paged) == 0);
	inode* pino = d_inode(paged.p_dentry);
	KEXPECT(page_symlink(pino, "d/f", 4) == 0);
	link_release paged_done = {};
	const char* paged_body = page_get_link(paged.p_dentry, pino, &paged_done);
	KEXPECT(!IS_ERR(paged_body) && !strcmp(paged_body, "d/f"));
	if (!IS_ERR(paged_body))
		paged_done.fn(paged_done.arg);
	i_size_write(pino, 1);
	paged_body = page_get_link(nullptr, pino, &paged_done); // cached: no sleeping needed
	KEXPECT(!IS_ERR(paged_body) && !strcmp(paged_body, "d"));
	if (!IS_ERR(paged_body))
		paged_done.fn(paged_done.arg);
	path_put(&paged);

	// readlink's body.
	path link;
	KEXPECT(kern_path("/s/abs", 0, &link) == 0);
	link_release done = {};
	const char* body = vfs_get_link(link.p_dentry, &done);
	KEXPECT(!IS_ERR(body) && !strcmp(body, "/s/d"));
	path_put(&link);
	KEXPECT(kern_path("/s/d", 0, &link) == 0);
	KEXPECT(PTR_ERR(vfs_get_link(link.p_dentry, &done)) == -EINVAL);
	path_put(&link);
}

KTEST(fs_names_create_remove)
{
	KEXPECT(startup_mkdir("/c", 0755) == 0);
	KEXPECT(startup_mkdir("/c/m/", 0755) == 0);	 // a trailing '/' is allowed for mkdir
	KEXPECT(startup_mkdir("/c/m", 0755) == -EEXIST);
	KEXPECT(startup_symlink("x", "/c/n/") == -ENOENT); // not for other entries
	KEXPECT(startup_symlink("x", "/c/m/") == -EEXIST);
	KEXPECT(startup_mknod("/c/q/", S_IFIFO | 0644, 0) == -ENOENT);
	KEXPECT(startup_mkdir("/", 0755) == -EEXIST);
	KEXPECT(startup_rmdir("/c/m/.") == -EINVAL);
	KEXPECT(startup_rmdir("/c/m/..") == -ENOTEMPTY);
	KEXPECT(startup_rmdir("/") == -EBUSY);
	KEXPECT(write_file("/c/m/f", "x"));
	KEXPECT(startup_rmdir("/c/m") == -ENOTEMPTY);
	KEXPECT(startup_unlink("/c/m") == -EISDIR);
	KEXPECT(startup_unlink("/c/m/") == -EISDIR);
	KEXPECT(startup_unlink("/c/m/f/") == -ENOTDIR);
	KEXPECT(startup_rmdir("/c/m/f") == -ENOTDIR);
	KEXPECT(startup_link("/c/m", "/c/mm") == -EPERM); // no hard links to directories
	KEXPECT(startup_link("/c/m/f", "/c/f2") == 0);
	stat_record sr;
	KEXPECT(startup_stat("/c/f2", &sr, 0) == 0 && sr.sr_nlink == 2);
	KEXPECT(startup_unlink("/c/m/f") == 0);
	KEXPECT(startup_stat("/c/f2", &sr, 0) == 0 && sr.sr_nlink == 1);
	KEXPECT(startup_stat("/c/m/f", &sr, 0) == -ENOENT);
	KEXPECT(startup_rmdir("/c/m") == 0);
	KEXPECT(walk_error("/c/m", 0) == -ENOENT);
	// A device number in the user encoding: 0x12345 is major 0x123, minor 0x45.
	KEXPECT(startup_mknod("/c/dev", S_IFCHR | 0600, MKDEV(8, 300)) == 0);
	KEXPECT(startup_stat("/c/dev", &sr, 0) == 0 && sr.sr_rdev == MKDEV(8, 300));
	user_stat st;
	stat_record_to_user_stat(&sr, &st);
	KEXPECT(st.st_rdev == 0x10082c);
	KEXPECT(startup_mknod("/c/dir", S_IFDIR | 0755, 0) != 0);
}

KTEST(fs_names_rename)
{
	KEXPECT(startup_mkdir("/r", 0755) == 0);
	KEXPECT(startup_mkdir("/r/a", 0755) == 0);
	KEXPECT(startup_mkdir("/r/a/sub", 0755) == 0);
	KEXPECT(startup_mkdir("/r/b", 0755) == 0);
	KEXPECT(write_file("/r/f", "1"));
	KEXPECT(write_file("/r/g", "22"));
	KEXPECT(startup_link("/r/f", "/r/f_link") == 0);

	KEXPECT(startup_rename("/r/f", "/r/f", 0) == 0);	       // onto itself
	KEXPECT(startup_rename("/r/f", "/r/f_link", 0) == 0);      // two links of one inode
	KEXPECT(walk_error("/r/f", 0) == 0 && walk_error("/r/f_link", 0) == 0);
	KEXPECT(startup_rename("/r/a", "/r/a/sub/x", 0) == -EINVAL); // into its own subdirectory
	KEXPECT(startup_rename("/r/a/sub", "/r/a", 0) == -ENOTEMPTY); // onto its ancestor
	KEXPECT(startup_rename("/r/a/sub", "/r/a", RN_EXCHANGE) == -EINVAL);
	KEXPECT(startup_rename("/r/f", "/r/g", RN_NOREPLACE) == -EEXIST);
	KEXPECT(startup_rename("/r/f", "/r/h/", 0) == -ENOTDIR);   // a file named as a directory
	KEXPECT(startup_rename("/r/b", "/r/c/", 0) == 0);	       // a directory may be
	KEXPECT(startup_rename("/r/f", "/r/a/sub/.", RN_NOREPLACE) == -EEXIST);
	KEXPECT(startup_rename("/r/f", "/r/a/sub/.", 0) == -EBUSY);
	KEXPECT(startup_rename("/r/missing", "/r/x", 0) == -ENOENT);

	// Exchange of a directory and a file across directories.
	KEXPECT(startup_rename("/r/g", "/r/a/sub", RN_EXCHANGE) == 0);
	stat_record sr;
	KEXPECT(startup_stat("/r/g", &sr, 0) == 0 && S_ISDIR(sr.sr_mode));
	KEXPECT(startup_stat("/r/a/sub", &sr, 0) == 0 && S_ISREG(sr.sr_mode) && sr.sr_size == 2);

	// Replacing a file moves the name and drops the old one.
	KEXPECT(startup_rename("/r/a/sub", "/r/f", 0) == 0);
	KEXPECT(startup_stat("/r/f", &sr, 0) == 0 && sr.sr_size == 2);
	KEXPECT(startup_stat("/r/a/sub", &sr, 0) == -ENOENT);
}

KTEST(fs_names_open)
{
	KEXPECT(startup_mkdir("/o", 0755) == 0);
	KEXPECT(write_file("/o/f", "abc"));
	KEXPECT(startup_symlink("nowhere", "/o/dangling") == 0);
	KEXPECT(open_error("/o/f", O_CREAT | O_EXCL | O_WRONLY, 0644) == -EEXIST);
	KEXPECT(open_error("/o/f", O_CREAT | O_WRONLY, 0644) == 0); // an existing file opens
	KEXPECT(open_error("/o/new/", O_CREAT | O_WRONLY, 0644) == -EISDIR);
	KEXPECT(open_error("/o/f", O_DIRECTORY, 0) == -ENOTDIR);
	KEXPECT(open_error("/o", O_WRONLY, 0) == -EISDIR);
	KEXPECT(open_error("/o", O_DIRECTORY, 0) == 0);
	KEXPECT(open_error("/o/dangling", O_CREAT | O_EXCL | O_WRONLY, 0644) == -EEXIST); // not followed
	KEXPECT(open_error("/o/dangling", O_RDONLY, 0) == -ENOENT);
	KEXPECT(open_error("/o/dangling", O_RDONLY | O_NOFOLLOW | OPEN_PATH, 0) == 0);
	KEXPECT(open_error("/o/f", O_DIRECTORY | O_CREAT, 0) == -EINVAL);
	KEXPECT(open_error("/o/x", O_CREAT | O_EXCL | O_RDWR, 0600) == 0);
	stat_record sr;
	KEXPECT(startup_stat("/o/x", &sr, 0) == 0 && (sr.sr_mode & 0777) == 0600 && S_ISREG(sr.sr_mode));

	// O_TRUNC empties an existing file.
	KEXPECT(open_error("/o/f", O_WRONLY | O_TRUNC, 0) == 0);
	KEXPECT(startup_stat("/o/f", &sr, 0) == 0 && sr.sr_size == 0);

	// A file denied writing (as while executed) cannot be opened for it.
	file* f = filp_open("/o/x", O_RDONLY, 0);
	KEXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT(inode_deny_write_access(file_inode(f)) == 0);
		KEXPECT(open_error("/o/x", O_WRONLY, 0) == -ETXTBSY);
		KEXPECT(open_error("/o/x", O_RDONLY, 0) == 0);
		inode_allow_write_access(file_inode(f));
		__fput_sync(f);
	}
}

KTEST(fs_names_resolve)
{
	KEXPECT(startup_mkdir("/v", 0755) == 0);
	KEXPECT(startup_mkdir("/v/top", 0755) == 0);
	KEXPECT(startup_mkdir("/v/top/in", 0755) == 0);
	KEXPECT(write_file("/v/top/in/f", "x"));
	KEXPECT(startup_symlink("/in", "/v/top/abs") == 0);
	KEXPECT(startup_symlink("in", "/v/top/rel") == 0);
	KEXPECT(startup_chdir("/v/top") == 0);

	KEXPECT(open_request_error("in/f", 0, 0, 0) == 0);
	KEXPECT(open_request_error("in/f", 0, 0, RESOLVE_BENEATH) == 0);
	KEXPECT(open_request_error("in/../../top/in/f", 0, 0, RESOLVE_BENEATH) == -EXDEV);
	KEXPECT(open_request_error("/v/top/in/f", 0, 0, RESOLVE_BENEATH) == -EXDEV);
	KEXPECT(open_request_error("abs/f", 0, 0, RESOLVE_BENEATH) == -EXDEV);
	KEXPECT(open_request_error("abs/f", 0, 0, RESOLVE_IN_ROOT) == 0); // "/in" within the start
	KEXPECT(open_request_error("../../../in/f", 0, 0, RESOLVE_IN_ROOT) == 0);
	KEXPECT(open_request_error("abs/f", 0, 0, 0) == -ENOENT);	     // "/in" from the real root
	KEXPECT(open_request_error("rel/f", 0, 0, RESOLVE_NO_SYMLINKS) == -ELOOP);
	KEXPECT(open_request_error("rel/f", 0, 0, RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS) == 0);
	KEXPECT(open_request_error("in/f", 0, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT) == -EINVAL);
	KEXPECT(open_request_error("in/g", O_CREAT, 0644, RESOLVE_CACHED) == -EAGAIN);
	KEXPECT(open_request_error("in/f", 0, 0, 0x40) == -EINVAL);
	KEXPECT(open_request_error("in/f", 0x4, 0, 0) == -EINVAL);
	KEXPECT(startup_chdir("/") == 0);
}

KTEST(fs_names_stat_and_text)
{
	KEXPECT(startup_mkdir("/t", 0750) == 0);
	KEXPECT(write_file("/t/f", "hello"));
	stat_record sr;
	KEXPECT(startup_stat("/t/f", &sr, 0) == 0);
	KEXPECT(S_ISREG(sr.sr_mode) && (sr.sr_mode & 0777) == 0644);
	KEXPECT(sr.sr_size == 5 && sr.sr_nlink == 1 && sr.sr_uid == 0 && sr.sr_gid == 0);
	KEXPECT((sr.sr_result_mask & SX_BASIC) == SX_BASIC && (sr.sr_result_mask & SX_MNT_ID));
	KEXPECT(startup_stat("/t", &sr, 0) == 0 && S_ISDIR(sr.sr_mode) && (sr.sr_mode & 0777) == 0750);
	KEXPECT(sr.sr_nlink >= 2);
	KEXPECT(startup_stat("/", &sr, 0) == 0 && (sr.sr_attributes & SXA_MOUNT_ROOT));

	// Mode and owner changes, and the ones refused.
	KEXPECT(startup_chmod("/t/f", 04755) == 0);
	KEXPECT(startup_stat("/t/f", &sr, 0) == 0 && (sr.sr_mode & 07777) == 04755);
	KEXPECT(startup_chown("/t/f", 1000, 0xffffffffu, 0) == 0);
	KEXPECT(startup_stat("/t/f", &sr, 0) == 0 && sr.sr_uid == 1000 && sr.sr_gid == 0);
	KEXPECT(!(sr.sr_mode & S_ISUID)); // a change of owner drops set-user-id
	KEXPECT(startup_symlink("f", "/t/l") == 0);
	path link;
	KEXPECT(kern_path("/t/l", 0, &link) == 0);
	KEXPECT(mode_change_on_path(&link, 0777) == -EOPNOTSUPP);
	path_put(&link);

	// Time stamps given explicitly.
	timespec64 times[2] = {{1000, 5}, {2000, 7}};
	KEXPECT(startup_utimes("/t/f", times) == 0);
	KEXPECT(startup_stat("/t/f", &sr, 0) == 0 && sr.sr_atime.sec == 1000 && sr.sr_mtime.sec == 2000);
	timespec64 bad[2] = {{0, 1000000000}, {0, 0}};
	KEXPECT(startup_utimes("/t/f", bad) == -EINVAL);

	// Path text: a removed file's path says so; a name that does not fit
	// is refused rather than cut.
	file* f = filp_open("/t/f", O_RDONLY, 0);
	KEXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		char buf[64];
		char* text = d_path(&f->f_location, buf, sizeof(buf));
		KEXPECT(!IS_ERR(text) && !strcmp(text, "/t/f"));
		KEXPECT(PTR_ERR(d_path(&f->f_location, buf, 4)) == -ENAMETOOLONG);
		KEXPECT(startup_unlink("/t/f") == 0);
		text = d_path(&f->f_location, buf, sizeof(buf));
		KEXPECT(!IS_ERR(text) && !strcmp(text, "/t/f (deleted)"));
		fput(f);
	}
	// The working directory's text, removed, and outside the root.
	KEXPECT(startup_mkdir("/t/cwd", 0755) == 0);
	KEXPECT(startup_mkdir("/t/jail", 0755) == 0);
	KEXPECT(startup_chdir("/t/cwd") == 0);
	auto* page = static_cast<char*>(kmalloc(PATH_NAME_MAX, GFP_KERNEL));
	KEXPECT(page != nullptr);
	if (page) {
		char* text = nullptr;
		KEXPECT(getcwd_text(page, &text) == 7 && !strcmp(text, "/t/cwd"));
		path saved_root;
		fs_get_root(current_fs(), &saved_root);
		KEXPECT(startup_chroot("/t/jail") == 0);
		KEXPECT(getcwd_text(page, &text) == 20 && !strcmp(text, "(unreachable)/t/cwd"));
		fs_set_root(current_fs(), &saved_root);
		path_put(&saved_root);
		KEXPECT(startup_rmdir("/t/cwd") == 0);
		KEXPECT(getcwd_text(page, &text) == -ENOENT);
		kfree(page);
	}
	KEXPECT(startup_chdir("/") == 0);
	char small[8];
	KEXPECT(PTR_ERR(dynamic_dname(small, sizeof(small), "pipe:[%d]", 12345)) == -ENAMETOOLONG);
	char big[80];
	KEXPECT(!strcmp(dynamic_dname(big, sizeof(big), "pipe:[%d]", 7), "pipe:[7]"));
}

// A fresh ramfs mounted on `where` (a directory of the root): ".." and
// link jumps across the mount, and the walks that may not cross it.
KTEST(fs_names_mounts)
{
	KEXPECT(startup_mkdir("/mnt", 0755) == 0);
	KEXPECT(startup_mkdir("/mnt/on", 0755) == 0);
	path at;
	KEXPECT(kern_path("/mnt/on", 0, &at) == 0);
	mount_view* m = vfs_kern_mount(&ramfs_fs_type, 0, "names", nullptr);
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m)) {
		path_put(&at);
		return;
	}
	mount_site* site = mount_lock_site(&at, false);
	KEXPECT(!IS_ERR(site));
	if (IS_ERR(site)) {
		path_put(&at);
		return;
	}
	KEXPECT(mount_add(real_mount(m), site, &at, 0) == 0);
	mount_unlock_site(site);
	path_put(&at);

	KEXPECT(startup_mkdir("/mnt/on/inner", 0755) == 0);
	KEXPECT(write_file("/mnt/on/inner/f", "m"));
	KEXPECT(startup_symlink("/mnt", "/mnt/on/up") == 0);
	KEXPECT(resolves_to("/mnt/on/inner/f", 0, "/mnt/on/inner/f"));
	KEXPECT(resolves_to("/mnt/on/..", 0, "/mnt"));	      // up across the mount root
	KEXPECT(resolves_to("/mnt/on/inner/../..", 0, "/mnt"));
	KEXPECT(resolves_to("/mnt/on/up/on/inner", 0, "/mnt/on/inner"));
	stat_record inner, root_of_mount;
	KEXPECT(startup_stat("/mnt/on/inner", &inner, 0) == 0);
	KEXPECT(startup_stat("/mnt/on", &root_of_mount, 0) == 0);
	KEXPECT(root_of_mount.sr_attributes & SXA_MOUNT_ROOT);
	KEXPECT(!(inner.sr_attributes & SXA_MOUNT_ROOT));
	KEXPECT(inner.sr_dev == root_of_mount.sr_dev);

	// Crossing the mount is refused under the no-crossing restriction;
	// so are links and renames across it.
	KEXPECT(startup_chdir("/mnt") == 0);
	KEXPECT(open_request_error("on/inner/f", 0, 0, RESOLVE_NO_XDEV) == -EXDEV);
	KEXPECT(open_request_error("on/inner/f", 0, 0, 0) == 0);
	KEXPECT(startup_chdir("/mnt/on/inner") == 0);
	KEXPECT(open_request_error("../../on", O_DIRECTORY, 0, RESOLVE_NO_XDEV) == -EXDEV);
	KEXPECT(open_request_error("../../on", O_DIRECTORY, 0, RESOLVE_BENEATH) == -EXDEV);
	KEXPECT(startup_chdir("/") == 0);
	KEXPECT(startup_link("/mnt/on/inner/f", "/mnt/f") == -EXDEV);
	KEXPECT(startup_rename("/mnt/on/inner/f", "/mnt/f", 0) == -EXDEV);
	KEXPECT(startup_rmdir("/mnt/on") == -EBUSY); // a mount point in use

	// Clean up: empty the mount and take it away.
	KEXPECT(startup_unlink("/mnt/on/inner/f") == 0);
	KEXPECT(startup_rmdir("/mnt/on/inner") == 0);
	KEXPECT(startup_unlink("/mnt/on/up") == 0);
	KEXPECT(mount_do_umount(real_mount(m), 0) == 0);
	KEXPECT(walk_error("/mnt/on/inner", 0) == -ENOENT);
	KEXPECT(startup_rmdir("/mnt/on") == 0);
}

KTEST(fs_names_permissions)
{
	KEXPECT(startup_mkdir("/p", 0755) == 0);
	KEXPECT(write_file("/p/secret", "s"));
	KEXPECT(startup_chmod("/p/secret", 0600) == 0);
	KEXPECT(write_file("/p/others", "o"));
	KEXPECT(startup_chmod("/p/others", 0004) == 0);
	KEXPECT(startup_chown("/p/others", 1000, 1000, 0) == 0);
	KEXPECT(startup_mkdir("/p/closed", 0700) == 0);
	KEXPECT(write_file("/p/closed/f", "c"));

	// As an ordinary user: uid and gid 1000, no capabilities.
	cred* user = prepare_creds();
	KEXPECT(user != nullptr);
	if (!user)
		return;
	user->uid = user->euid = user->fsuid = 1000;
	user->gid = user->egid = user->fsgid = 1000;
	user->cap_effective = 0;
	const cred* old = override_creds(user);
	put_cred(user);
	KEXPECT(open_error("/p/secret", O_RDONLY, 0) == -EACCES);
	// Only the owner bits apply to the owner, even when others may read.
	KEXPECT(open_error("/p/others", O_RDONLY, 0) == -EACCES);
	KEXPECT(walk_error("/p/closed/f", 0) == -EACCES); // no search permission
	KEXPECT(open_error("/p/new", O_CREAT | O_WRONLY, 0644) == -EACCES);
	KEXPECT(startup_chmod("/p/secret", 0666) == -EPERM);
	KEXPECT(startup_chroot("/p") == -EPERM);
	revert_creds(old);

	// The owner override reads everything but needs an execute bit to run.
	KEXPECT(open_error("/p/secret", O_RDONLY, 0) == 0);
	path p;
	KEXPECT(kern_path("/p/secret", 0, &p) == 0);
	KEXPECT(inode_permission(p.p_mount->mv_idmap, d_inode(p.p_dentry), MAY_EXEC) == -EACCES);
	KEXPECT(inode_permission(p.p_mount->mv_idmap, d_inode(p.p_dentry), MAY_READ | MAY_WRITE) == 0);
	path_put(&p);
}

// Inode flags, sticky directories, truncation and the time and owner
// changes that keep what they are not asked to change.
KTEST(fs_names_attributes)
{
	KEXPECT(startup_mkdir("/at", 0755) == 0);
	KEXPECT(write_file("/at/append", "abc"));
	KEXPECT(write_file("/at/frozen", "abc"));
	path p;
	KEXPECT(kern_path("/at/append", 0, &p) == 0);
	d_inode(p.p_dentry)->flags |= S_APPEND;
	KEXPECT(open_error("/at/append", O_WRONLY, 0) == -EPERM);
	KEXPECT(open_error("/at/append", O_WRONLY | O_APPEND, 0) == 0);
	KEXPECT(open_error("/at/append", O_WRONLY | O_APPEND | O_TRUNC, 0) == -EPERM);
	KEXPECT(vfs_truncate(&p, 0) == -EPERM);
	KEXPECT(startup_unlink("/at/append") == -EPERM);
	KEXPECT(startup_rename("/at/append", "/at/moved", 0) == -EPERM);
	d_inode(p.p_dentry)->flags &= ~S_APPEND;
	KEXPECT(vfs_truncate(&p, 1) == 0);
	path_put(&p);
	stat_record sr;
	KEXPECT(startup_stat("/at/append", &sr, 0) == 0 && sr.sr_size == 1);

	KEXPECT(kern_path("/at/frozen", 0, &p) == 0);
	d_inode(p.p_dentry)->flags |= S_IMMUTABLE;
	KEXPECT(startup_chmod("/at/frozen", 0600) == -EPERM);
	KEXPECT(startup_chown("/at/frozen", 5, 5, 0) == -EPERM);
	KEXPECT(open_error("/at/frozen", O_WRONLY, 0) == -EPERM);
	d_inode(p.p_dentry)->flags &= ~S_IMMUTABLE;
	path_put(&p);
	KEXPECT(kern_path("/at", 0, &p) == 0);
	KEXPECT(vfs_truncate(&p, 0) == -EISDIR);
	KEXPECT(dentry_truncate(p.p_mount->mv_idmap, p.p_dentry, -1, 0, nullptr) == -EINVAL);
	path_put(&p);

	// chown to (-1, -1) keeps both ids; omitted times stay as they were.
	KEXPECT(startup_chown("/at/frozen", 7, 8, 0) == 0);
	KEXPECT(startup_chown("/at/frozen", 0xffffffffu, 0xffffffffu, 0) == 0);
	KEXPECT(startup_stat("/at/frozen", &sr, 0) == 0 && sr.sr_uid == 7 && sr.sr_gid == 8);
	timespec64 times[2] = {{111, 0}, {222, 0}};
	KEXPECT(startup_utimes("/at/frozen", times) == 0);
	timespec64 keep_atime[2] = {{0, 0x3ffffffe}, {333, 0}}; // access time omitted
	KEXPECT(startup_utimes("/at/frozen", keep_atime) == 0);
	KEXPECT(startup_stat("/at/frozen", &sr, 0) == 0 && sr.sr_atime.sec == 111 && sr.sr_mtime.sec == 333);

	// A sticky directory: only the file's or the directory's owner removes.
	KEXPECT(startup_mkdir("/at/tmp", 01777) == 0);
	KEXPECT(startup_chmod("/at/tmp", 01777) == 0);
	KEXPECT(write_file("/at/tmp/theirs", "t"));
	KEXPECT(startup_chown("/at/tmp/theirs", 1000, 1000, 0) == 0);
	cred* user = prepare_creds();
	KEXPECT(user != nullptr);
	if (!user)
		return;
	user->uid = user->euid = user->fsuid = 2000;
	user->gid = user->egid = user->fsgid = 2000;
	user->cap_effective = 0;
	const cred* old = override_creds(user);
	put_cred(user);
	KEXPECT(startup_unlink("/at/tmp/theirs") == -EPERM);
	KEXPECT(startup_rename("/at/tmp/theirs", "/at/tmp/mine", 0) == -EPERM);
	KEXPECT(write_file("/at/tmp/mine", "m"));
	KEXPECT(startup_unlink("/at/tmp/mine") == 0);
	revert_creds(old);
	KEXPECT(startup_unlink("/at/tmp/theirs") == 0);
}

KTEST(fs_names_kernel_read_file)
{
	KEXPECT(startup_mkdir("/k", 0755) == 0);
	KEXPECT(write_file("/k/ten", "0123456789"));
	KEXPECT(write_file("/k/empty", ""));
	void* buf = nullptr;
	size_t size = 0;
	KEXPECT(kernel_read_file_from_path("/k/ten", 0, &buf, 64, &size, kernel_read_file_id::FIRMWARE) == 10);
	KEXPECT(size == 10 && buf && !memcmp(buf, "0123456789", 10));
	vfree(buf);
	// Without a caller's buffer the whole file is allocated, but only
	// buf_size bytes are read into it.
	buf = nullptr;
	KEXPECT(kernel_read_file_from_path("/k/ten", 0, &buf, 4, &size, kernel_read_file_id::FIRMWARE) == 4);
	KEXPECT(size == 10 && buf && !memcmp(buf, "0123", 4));
	vfree(buf);
	char small[4];
	void* sb = small;
	KEXPECT(kernel_read_file_from_path("/k/ten", 0, &sb, 4, nullptr, kernel_read_file_id::FIRMWARE) == -EFBIG);
	KEXPECT(kernel_read_file_from_path("/k/ten", 0, &sb, 4, &size, kernel_read_file_id::FIRMWARE) == 4);
	KEXPECT(size == 10 && !memcmp(small, "0123", 4));
	KEXPECT(kernel_read_file_from_path("/k/ten", 4, &sb, 4, &size, kernel_read_file_id::FIRMWARE) == 4);
	KEXPECT(!memcmp(small, "4567", 4));
	buf = nullptr;
	KEXPECT(kernel_read_file_from_path("/k/ten", 4, &buf, 4, &size, kernel_read_file_id::FIRMWARE) == -EINVAL);
	KEXPECT(kernel_read_file_from_path("/k/empty", 0, &buf, 4, &size, kernel_read_file_id::FIRMWARE) == -EINVAL);
	KEXPECT(buf == nullptr);
	KEXPECT(kernel_read_file_from_path("", 0, &buf, 4, &size, kernel_read_file_id::FIRMWARE) == -EINVAL);

	// A file open for writing cannot be read this way.
	file* w = filp_open("/k/ten", O_WRONLY, 0);
	KEXPECT(!IS_ERR(w));
	if (!IS_ERR(w)) {
		KEXPECT(kernel_read_file_from_path("/k/ten", 0, &sb, 4, &size, kernel_read_file_id::FIRMWARE) ==
			-ETXTBSY);
		__fput_sync(w);
	}
}

} // namespace tarvo

// ---- Benchmark ------------------------------------------------------------------------

#include <asm/tsc.h>

namespace tarvo {

// Resolving a 10-component path of directories, all cached, set beside its
// peer: the 10 dentry-cache lookups (by parent and name) that no walk of
// that path can avoid. Run under "-icount shift=0" by bench/path_lookup.py,
// so the counter is in guest instructions.
KTEST(fs_names_lookup_bench)
{
	constexpr int DEPTH = 10;
	constexpr unsigned long ROUNDS = 10000;
	char name[64] = "/lb";
	KEXPECT(startup_mkdir(name, 0755) == 0);
	for (int i = 1; i < DEPTH; i++) {
		size_t len = strlen(name);
		snprintf(name + len, sizeof(name) - len, "/d%d", i);
		KEXPECT(startup_mkdir(name, 0755) == 0);
	}
	// The dentries along the path, and the hashed names of their children.
	dentry* dirs[DEPTH + 1];
	hashed_name names[DEPTH];
	path p;
	KEXPECT(kern_path("/", 0, &p) == 0);
	dirs[0] = p.p_dentry;
	const char* components[DEPTH] = {"lb", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"};
	for (int i = 0; i < DEPTH; i++) {
		names[i].chars = components[i];
		names[i].hash_length = hashlen_string(dirs[i], components[i]);
		dirs[i + 1] = d_lookup(dirs[i], &names[i]);
		KEXPECT(dirs[i + 1] != nullptr);
		if (!dirs[i + 1])
			return;
		dput(dirs[i + 1]);
	}
	path_put(&p);

	unsigned long failed = 0;
	u64 t0 = rdtsc();
	for (unsigned long r = 0; r < ROUNDS; r++) {
		path found;
		if (kern_path(name, 0, &found)) {
			failed++;
			continue;
		}
		path_put(&found);
	}
	u64 t1 = rdtsc();
	for (unsigned long r = 0; r < ROUNDS; r++) {
		for (int i = 0; i < DEPTH; i++) {
			dentry* d = d_lookup(dirs[i], &names[i]);
			failed += d != dirs[i + 1];
			dput(d);
		}
	}
	u64 t2 = rdtsc();
	KEXPECT(failed == 0);
	printk("lookupbench: rounds=%lu per_walk=%llu per_dcache_lookups=%llu\n", ROUNDS,
	       static_cast<unsigned long long>((t1 - t0) / ROUNDS), static_cast<unsigned long long>((t2 - t1) / ROUNDS));
}

} // namespace tarvo
