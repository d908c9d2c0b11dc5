// Sysfs through the file layer for in-kernel tests.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/fs/mount.h>
#include <tarvo/file.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/printk.h>
#include <tarvo/startup_fs.h>
#include <tarvo/string.h>
#include <tarvo/sysfs.h>

#include "sysfs_files.h"

using namespace tarvo;

void close_now(file* f)
{
	filp_close(f, nullptr);
	flush_delayed_fput();
}

bool mount_sysfs_on_sys()
{
	int err = startup_mkdir("/sys", 0755);
	if (err && err != -EEXIST)
		return false;
	path at;
	if (kern_path("/sys", 0, &at))
		return false;
	mount_view* m = vfs_kern_mount(&sysfs_fs_type, 0, "sysfs", nullptr);
	bool ok = !IS_ERR(m);
	if (ok) {
		mount_site* site = mount_lock_site(&at, false);
		ok = !IS_ERR(site) && mount_add(real_mount(m), site, &at, 0) == 0;
		if (!IS_ERR(site))
			mount_unlock_site(site);
	}
	path_put(&at);
	return ok;
}

static ssize_t read_whole(file* f, char* buf, size_t len)
{
	if (IS_ERR(f))
		return PTR_ERR(f);
	s64 pos = 0;
	ssize_t n = kernel_read(f, buf, len - 1, &pos);
	buf[n > 0 ? n : 0] = '\0';
	close_now(f);
	return n;
}

ssize_t read_text(const char* name, char* buf, size_t len) { return read_whole(filp_open(name, O_RDONLY, 0), buf, len); }

ssize_t read_text_in(mount_view* m, const char* name, char* buf, size_t len)
{
	path root = {m, m->mv_root};
	return read_whole(file_open_root(&root, name, O_RDONLY, 0), buf, len);
}

ssize_t write_text(const char* name, const char* text)
{
	file* f = filp_open(name, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	s64 pos = 0;
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	close_now(f);
	return n;
}

bool link_reads(const char* name, const char* want)
{
	path p;
	if (kern_path(name, 0, &p))
		return false;
	link_release done{};
	const char* text = vfs_get_link(p.p_dentry, &done);
	bool ok = !IS_ERR(text) && !strcmp(text, want);
	if (!ok)
		pr_info("kernfs: %s reads as \"%s\", not \"%s\"\n", name, IS_ERR(text) ? "(error)" : text, want);
	if (done.fn)
		done.fn(done.arg);
	path_put(&p);
	return ok;
}

