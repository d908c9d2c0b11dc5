// Filling the root file system at start-up: the archive built into the
// image (dev, dev/console, root), then the initial RAM disk the boot loader
// passed, unpacked by init/initramfs_unpack.cpp through the start-up path
// helpers of the file layer; the RAM disk's pages are then freed (or kept,
// with "retain_initrd", as /sys/firmware/initrd). The unpack runs as an
// asynchronous call that the last "fs"-level initcall starts;
// wait_for_initramfs() waits for it.
#include <tarvo/fs.h>
#include <asm/setup_data.h>
#include <tarvo/async.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/initramfs.h>
#include <tarvo/kstrtox.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/attr.h>
#include <tarvo/namei.h>
#include <tarvo/startup_fs.h>
#include <tarvo/stat.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/umh.h>
#include <tarvo/device.h>
#include <tarvo/gfp.h>
#include <tarvo/sysfs.h>
#include <asm/page_types.h>

namespace tarvo {

namespace {

bool initramfs_async = true;
ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);
async_cookie_t initramfs_cookie;
bool initramfs_started;

int __init initramfs_async_setup(char* str)
{
	bool v;
	if (!kstrtobool(str, &v))
		initramfs_async = v;
	return 1;
}
__setup("initramfs_async=", initramfs_async_setup);

// "retain_initrd": the RAM disk's pages are kept after unpacking and shown
// as /sys/firmware/initrd instead of going back to the page allocator.
bool retain_initrd;

int __init retain_initrd_setup(char*)
{
	retain_initrd = true;
	return 1;
}
__setup("retain_initrd", retain_initrd_setup);

sysfs_bin_attr initrd_image_attr = {
	.attr = {.name = "initrd", .mode = 0440},
	.read = sysfs_bin_attr_simple_read,
};

// Done with the RAM disk: its pages are freed or kept as the "initrd" file,
// and it is forgotten either way.
void initrd_release()
{
	if (retain_initrd) {
		initrd_image_attr.size = s64(initrd_end - initrd_start);
		initrd_image_attr.priv = reinterpret_cast<void*>(initrd_start);
		if (sysfs_create_bin_file(firmware_kobj, &initrd_image_attr))
			pr_err("Failed to create initrd sysfs file\n");
	} else {
		// Reserved in whole pages: the last one is the disk's too.
		unsigned long end = (initrd_end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
		(void)reserved_range_free(reinterpret_cast<void*>(initrd_start), reinterpret_cast<void*>(end), -1,
					  "initrd");
	}
	initrd_start = initrd_end = 0;
}

// ---- The file operations over the start-up helpers ---------------------------

int op_lstat_mode(void*, const char* path, u32* mode)
{
	stat_record sr;
	int err = startup_stat(path, &sr, AT_SYMLINK_NOFOLLOW);
	if (!err)
		*mode = sr.sr_mode;
	return err;
}
int op_mkdir(void*, const char* path, u32 mode) { return startup_mkdir(path, static_cast<u16>(mode)); }
int op_mknod(void*, const char* path, u32 mode, u32 major, u32 minor)
{
	return startup_mknod(path, static_cast<u16>(mode), (major << 20) | minor);
}
int op_symlink(void*, const char* target, const char* path) { return startup_symlink(target, path); }
int op_link(void*, const char* old_path, const char* new_path) { return startup_link(old_path, new_path); }
int op_unlink(void*, const char* path) { return startup_unlink(path); }
int op_rmdir(void*, const char* path) { return startup_rmdir(path); }
int op_lchown(void*, const char* path, u32 uid, u32 gid) { return startup_chown(path, uid, gid, AT_SYMLINK_NOFOLLOW); }
int op_chmod(void*, const char* path, u32 mode) { return startup_chmod(path, static_cast<u16>(mode)); }

unpack_file* op_open_write(void*, const char* path, bool truncate, u32 mode, int* err)
{
	file* f = filp_open(path, O_WRONLY | O_CREAT | OPEN_LARGEFILE | (truncate ? O_TRUNC : 0), mode);
	if (IS_ERR(f)) {
		*err = static_cast<int>(PTR_ERR(f));
		return nullptr;
	}
	return reinterpret_cast<unpack_file*>(f);
}

int op_set_size(void*, unpack_file* f, u64 size)
{
	return vfs_truncate(&reinterpret_cast<file*>(f)->f_location, static_cast<s64>(size));
}

long op_write(void*, unpack_file* f, const void* buf, size_t len, u64 pos)
{
	s64 p = static_cast<s64>(pos);
	return kernel_write(reinterpret_cast<file*>(f), buf, len, &p);
}

void op_close(void*, unpack_file* f) { fput(reinterpret_cast<file*>(f)); }

const unpack_fs_ops root_ops = {
	op_lstat_mode, op_mkdir, op_mknod, op_symlink, op_link, op_unlink, op_rmdir,
	op_lchown, op_chmod, op_open_write, op_set_size, op_write, op_close,
};

// ---- The built-in archive -----------------------------------------------------

constexpr size_t BUILTIN_SIZE = 512;

size_t put_member(char* buf, size_t pos, const char* name, u32 mode, u32 ino, u32 nlink, u32 rmajor, u32 rminor)
{
	size_t namesize = strlen(name) + 1;
	pos += snprintf(buf + pos, BUILTIN_SIZE - pos,
			"070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%s", ino, mode, 0u, 0u, nlink, 0u,
			0u, 0u, 0u, rmajor, rminor, static_cast<unsigned>(namesize), 0u, name);
	pos++; // the name's NUL
	return (pos + 3) & ~size_t{3};
}

// dev (040755), dev/console (character device 5:1, 020600), root (040700),
// all owned by 0:0; the rest NUL padding.
void builtin_archive(char* buf)
{
	memset(buf, 0, BUILTIN_SIZE);
	size_t pos = put_member(buf, 0, "dev", 040755, 1, 2, 0, 0);
	pos = put_member(buf, pos, "dev/console", 020600, 2, 1, 5, 1);
	pos = put_member(buf, pos, "root", 040700, 3, 2, 0, 0);
	put_member(buf, pos, "TRAILER!!!", 0, 0, 1, 0, 0);
}

void unpack_all(void*, async_cookie_t)
{
	static char builtin[BUILTIN_SIZE];
	builtin_archive(builtin);
	const char* err = unpack_archive(reinterpret_cast<const u8*>(builtin), BUILTIN_SIZE, root_ops, nullptr);
	if (err)
		panic("%s", err);
	if (initrd_start) {
		pr_info("Unpacking initramfs...\n");
		err = unpack_archive(reinterpret_cast<const u8*>(initrd_start), initrd_end - initrd_start, root_ops,
				     nullptr);
		if (err)
			pr_emerg("Initramfs unpacking failed: %s\n", err);
	}
	if (initrd_start)
		initrd_release();
	// Every written file closed now: a program among them may be run at
	// once, which needs its write access given back.
	flush_delayed_fput();
}

int __init populate_root_archive()
{
	initramfs_cookie = async_schedule_node_domain(unpack_all, nullptr, -1, &initramfs_domain);
	initramfs_started = true;
	usermodehelper_enable();
	if (!initramfs_async)
		wait_for_initramfs();
	return 0;
}
rootfs_initcall(populate_root_archive);

} // namespace

void wait_for_initramfs()
{
	if (!initramfs_started) {
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
	async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

} // namespace tarvo
