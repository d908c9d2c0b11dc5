// The file-layer side of exec. Until the open service is linked it is a
// weak reference (include/tarvo/seams/vfs.h) and exec answers as if no
// program file existed.
#include <tarvo/fs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/sched.h>
#include <tarvo/seams/vfs.h>

#include "exec_vfs.h"

namespace tarvo {

file* exec_vfs_open(int dfd, const char* name, u32 at_flags)
{
	if (!exec_file_open_by_name)
		return static_cast<file*>(ERR_PTR(-ENOENT));
	return exec_file_open_by_name(dfd, name, at_flags);
}

long exec_vfs_read(file* f, void* buf, size_t len, u64 pos)
{
	s64 p = static_cast<s64>(pos);
	return kernel_read(f, buf, len, &p);
}

void exec_vfs_put(file* f)
{
	if (f)
		fput(f);
}

bool exec_vfs_fd_cloexec(int fd) { return fd >= 0 && fd_get_cloexec(static_cast<unsigned int>(fd)); }

// The table is shared only by threads and CLONE_FILES children, which
// the process code does not make private at exec yet.
int exec_vfs_close_on_exec()
{
	task_struct* task = get_current();
	if (task->files)
		files_close_on_exec(task->files);
	return 0;
}

bool exec_vfs_may_read(file* f)
{
	const inode* i = file_inode(f);
	// Owner, group or other read bit for the file's owner; the full check
	// is the permission service's.
	return (i->mode & 0444) != 0;
}

const char* exec_vfs_entry_name(file* f) { return file_dentry_of(f)->d_qname.chars; }

void exec_vfs_owner(file* f, u32* mode, u32* uid, u32* gid, bool* nosuid)
{
	const inode* i = file_inode(f);
	*mode = i->mode;
	*uid = i->uid;
	*gid = i->gid;
	*nosuid = f->f_location.p_mount && (f->f_location.p_mount->mv_flags & MNT_NOSUID);
}

} // namespace tarvo
