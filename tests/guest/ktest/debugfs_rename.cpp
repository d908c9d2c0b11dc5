// Renaming debug file system entries: a file moves between directories
// under a new name and keeps working there; taken names, moves into the
// entry's own subtree and error arguments are refused.
#include <tarvo/debugfs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs/mount.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

u32 value = 42;

bool reads(mount_view* m, const char* name, const char* want)
{
	static char text[64];
	return read_text_in(m, name, text, sizeof(text)) > 0 && !strcmp(text, want);
}

bool gone(mount_view* m, const char* name)
{
	static char text[64];
	return read_text_in(m, name, text, sizeof(text)) == -ENOENT;
}

} // namespace

KTEST(debugfs_rename_entries)
{
	mount_view* m = ktest::mount_type("debugfs");
	KEXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	dentry* from = debugfs_create_dir("ktren_from", nullptr);
	dentry* to = debugfs_create_dir("ktren_to", nullptr);
	dentry* sub = debugfs_create_dir("sub", from);
	debugfs_create_u32("taken", 0444, to, &value);
	debugfs_create_u32("f", 0444, from, &value);
	dentry* f = debugfs_lookup("f", from);
	KEXPECT(!IS_ERR(from) && !IS_ERR(to) && !IS_ERR(sub) && f && reads(m, "ktren_from/f", "42\n"));

	// Moved and renamed: the old name is gone, the new one reads the value.
	KEXPECT(debugfs_rename(from, f, to, "g") == f);
	KEXPECT(gone(m, "ktren_from/f") && reads(m, "ktren_to/g", "42\n"));
	// Renamed in place, and to the root through a null directory.
	KEXPECT(debugfs_rename(to, f, to, "h") == f && reads(m, "ktren_to/h", "42\n") && gone(m, "ktren_to/g"));
	KEXPECT(debugfs_rename(to, f, nullptr, "ktren_top") == f && reads(m, "ktren_top", "42\n"));
	KEXPECT(debugfs_rename(nullptr, f, to, "h") == f && reads(m, "ktren_to/h", "42\n"));

	// Refusals: a taken name, a directory into its own subtree, error arguments.
	KEXPECT(PTR_ERR(debugfs_rename(to, f, to, "taken")) == -EINVAL && reads(m, "ktren_to/h", "42\n"));
	KEXPECT(PTR_ERR(debugfs_rename(nullptr, from, sub, "loop")) == -EINVAL && !gone(m, "ktren_from/sub"));
	dentry* err = static_cast<dentry*>(ERR_PTR(-ENOMEM));
	KEXPECT(debugfs_rename(err, f, to, "x") == err && debugfs_rename(to, err, to, "x") == err);
	KEXPECT(debugfs_rename(to, nullptr, to, "x") == nullptr);

	// A whole directory moves with what it holds.
	KEXPECT(debugfs_rename(nullptr, to, from, "moved") == to && reads(m, "ktren_from/moved/h", "42\n"));
	dput(f);
	debugfs_remove(from);
	KEXPECT(gone(m, "ktren_from") && gone(m, "ktren_to"));
	kern_unmount(m);
	pr_info("debugfs: renamed entries as expected\n");
}
