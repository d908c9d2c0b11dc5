// The debug file system is not part of the host build: entries are
// refused as they are when the "debugfs" boot parameter forbids them, so
// the one-shot file routines their operations name are never reached.
#include <tarvo/debugfs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/seq_file.h>

namespace tarvo {

dentry* debugfs_create_file(const char*, umode_t, dentry*, void*, const file_operations*)
{
	return static_cast<dentry*>(ERR_PTR(-EPERM));
}

dentry* debugfs_create_dir(const char*, dentry*) { return static_cast<dentry*>(ERR_PTR(-EPERM)); }

void debugfs_remove(dentry*) {}

int single_open(file*, int (*)(seq_file*, void*), void*) { __builtin_trap(); }
int single_release(inode*, file*) { __builtin_trap(); }
s64 seq_lseek(file*, s64, int) { __builtin_trap(); }
ssize_t seq_read_iter(kiocb*, iov_iter*) { __builtin_trap(); }

} // namespace tarvo
