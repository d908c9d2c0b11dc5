// The debug file system from inside the kernel: ready-made value files
// read and written through a mount of the type, refused values, the
// already-present refusal, and removal under an open file (later reads
// fail with EIO, the name is gone).
#include <tarvo/debugfs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/super.h>
#include <tarvo/open.h>
#include <tarvo/string.h>

#include "ktest.h"

using namespace tarvo;

namespace {

mount_view* debugfs_mount;

file* open_file(const char* name, u32 flags)
{
	path root = {debugfs_mount, debugfs_mount->mv_root};
	return file_open_root(&root, name, flags, 0);
}

ssize_t write_text(const char* name, const char* text, s64 pos = 0)
{
	file* f = open_file(name, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	(void)filp_close(f, nullptr);
	return n;
}

bool reads_as(const char* name, const char* expected)
{
	file* f = open_file(name, O_RDONLY);
	if (IS_ERR(f))
		return false;
	char text[64] = {};
	s64 pos = 0;
	ssize_t n = kernel_read(f, text, sizeof(text) - 1, &pos);
	(void)filp_close(f, nullptr);
	return n >= 0 && !strcmp(text, expected);
}

u8 small = 7;
u32 word = 0xabcd;
bool flag;
char block[4] = {'a', 'b', 'c', 'd'};
debugfs_blob_wrapper blob = {block, sizeof(block)};
u32 elements[] = {1, 2, 3};
debugfs_u32_array array = {elements, 3};
char* text_value;

} // namespace

KTEST(debugfs_files)
{
	debugfs_mount = ktest::mount_type("debugfs");
	KEXPECT(!IS_ERR(debugfs_mount));

	dentry* dir = debugfs_create_dir("ktest_debugfs", nullptr);
	KEXPECT(!IS_ERR(dir));
	KEXPECT(PTR_ERR(debugfs_create_dir("ktest_debugfs", nullptr)) == -EEXIST);
	debugfs_create_u8("u8", 0600, dir, &small);
	debugfs_create_u8("u8_ro", 0400, dir, &small);
	debugfs_create_x32("x32", 0600, dir, &word);
	debugfs_create_bool("flag", 0600, dir, &flag);
	dentry* b = debugfs_create_blob("blob", 0666, dir, &blob);
	KEXPECT(!IS_ERR(b) && (b->d_node->mode & 0777) == 0644);
	debugfs_create_u32_array("array", 0444, dir, &array);
	debugfs_create_str("str", 0600, dir, &text_value);
	KEXPECT(IS_ERR(debugfs_create_dir("x", static_cast<dentry*>(ERR_PTR(-ENOMEM)))));

	KEXPECT(reads_as("ktest_debugfs/u8", "7\n"));
	KEXPECT(write_text("ktest_debugfs/u8", "300") == -ERANGE);
	KEXPECT(write_text("ktest_debugfs/u8", "44\n") == 3);
	KEXPECT(small == 44);
	KEXPECT(reads_as("ktest_debugfs/u8", "44\n"));
	KEXPECT(write_text("ktest_debugfs/u8_ro", "1") < 0);
	KEXPECT(small == 44);
	KEXPECT(reads_as("ktest_debugfs/x32", "0x0000abcd\n"));
	KEXPECT(write_text("ktest_debugfs/flag", "maybe") == -EINVAL);
	KEXPECT(!flag);
	KEXPECT(write_text("ktest_debugfs/flag", "y") == 1);
	KEXPECT(flag);
	KEXPECT(reads_as("ktest_debugfs/flag", "Y\n"));
	KEXPECT(reads_as("ktest_debugfs/blob", "abcd"));
	KEXPECT(write_text("ktest_debugfs/blob", "xy") == 2);
	KEXPECT(block[0] == 'x' && block[1] == 'y' && block[2] == 'c');
	KEXPECT(reads_as("ktest_debugfs/array", "1 2 3\n"));
	KEXPECT(write_text("ktest_debugfs/str", "  hello \n") == 9);
	KEXPECT(reads_as("ktest_debugfs/str", "hello\n"));
	KEXPECT(write_text("ktest_debugfs/str", "!", 5) == 1); // appended at the end
	KEXPECT(reads_as("ktest_debugfs/str", "hello!\n"));
	KEXPECT(write_text("ktest_debugfs/str", "x", 2) == -EINVAL);

	dentry* found = debugfs_lookup("u8", dir);
	KEXPECT(found);
	dput(found);

	// Removal while a file is open: the open file answers EIO after it.
	file* held = open_file("ktest_debugfs/u8", O_RDONLY);
	KEXPECT(!IS_ERR(held));
	debugfs_remove(dir);
	char text[8];
	s64 pos = 0;
	KEXPECT(kernel_read(held, text, sizeof(text), &pos) == -EIO);
	(void)filp_close(held, nullptr);
	KEXPECT(!debugfs_lookup("ktest_debugfs", nullptr));
	KEXPECT(IS_ERR(open_file("ktest_debugfs/u8", O_RDONLY)));
	kern_unmount(debugfs_mount);
}
