// The debug file system from inside the kernel: ready-made value files
// read and written through a mount of the type, refused values, the
// already-present refusal, and removal under an open file (later reads
// fail with EIO, the name is gone).
#include <tarvo/debugfs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/super.h>
#include <tarvo/completion.h>
#include <tarvo/kthread.h>
#include <tarvo/open.h>
#include <tarvo/uio.h>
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

// ---- Removal cancels a blocked operation, then waits for it ----

namespace {

DECLARE_COMPLETION(read_entered);
DECLARE_COMPLETION(read_woken);
DECLARE_COMPLETION(reader_done);
bool cancel_called;
ssize_t blocked_result = 1;

void cancel_read(dentry*, void*)
{
	cancel_called = true;
	complete(&read_woken);
}

ssize_t blocking_read(kiocb* iocb, iov_iter*)
{
	debugfs_cancellation c = {};
	c.cancel = cancel_read;
	debugfs_enter_cancellation(iocb->ki_file, &c);
	complete(&read_entered);
	wait_for_completion(&read_woken);
	debugfs_leave_cancellation(iocb->ki_file, &c);
	return -EINTR;
}

const file_operations blocking_fops = {.read_iter = blocking_read};

int blocked_reader(void*)
{
	file* f = open_file("blocking", O_RDONLY);
	char text[4];
	s64 pos = 0;
	blocked_result = IS_ERR(f) ? PTR_ERR(f) : kernel_read(f, text, sizeof(text), &pos);
	if (!IS_ERR(f))
		(void)filp_close(f, nullptr);
	complete(&reader_done);
	return 0;
}

} // namespace

KTEST(debugfs_remove_cancels)
{
	debugfs_mount = ktest::mount_type("debugfs");
	KEXPECT(!IS_ERR(debugfs_mount));
	dentry* d = debugfs_create_file("blocking", 0400, nullptr, nullptr, &blocking_fops);
	KEXPECT(!IS_ERR(d));
	KEXPECT(kthread_run(blocked_reader, nullptr, "debugfs_reader") != nullptr);
	wait_for_completion(&read_entered);
	debugfs_remove(d); // returns only once the read has left
	KEXPECT(cancel_called);
	wait_for_completion(&reader_done);
	KEXPECT(blocked_result == -EINTR);
	KEXPECT(IS_ERR(open_file("blocking", O_RDONLY)));
	kern_unmount(debugfs_mount);
}
