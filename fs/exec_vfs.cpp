// The file-layer side of exec: opening a program for execution (a regular
// file on a mount that allows execution, with writes denied while exec
// holds it), reading it, descriptors closed at exec, names and access.
#include <tarvo/fs.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/xattr.h>

#include "exec_vfs.h"

namespace tarvo {

namespace {

constexpr u32 EXEC_AT_EMPTY_PATH = 0x1000;

bool is_noexec(file* f)
{
	const mount_view* m = f->f_location.p_mount;
	const vfs_superblock* sb = file_inode(f)->sb;
	return (m && (m->mv_flags & MNT_NOEXEC)) || (sb && (sb->internal_flags & SB_I_NOEXEC));
}

} // namespace

file* exec_vfs_open(int dfd, const char* name, u32 at_flags)
{
	path_name* pn = getname_kernel(name);
	if (IS_ERR(pn))
		return static_cast<file*>(static_cast<void*>(pn));
	open_plan plan = {};
	plan.op_flags = static_cast<s32>(OPEN_LARGEFILE | OPEN_EXEC_MARKER);
	plan.op_access = MAY_EXEC;
	plan.op_intent = LK_OPEN;
	plan.op_lookup = static_cast<s32>((at_flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW);
	if (at_flags & EXEC_AT_EMPTY_PATH)
		plan.op_lookup |= LK_EMPTY;
	file* f = open_by_name(dfd, pn, &plan);
	putname(pn);
	if (IS_ERR(f))
		return f;
	int err = 0;
	if ((file_inode(f)->mode & S_IFMT) != S_IFREG) {
		pr_warn_once("exec: %s is not a regular file\n", name);
		err = -EACCES;
	} else if (is_noexec(f)) {
		err = -EACCES;
	} else {
		err = inode_deny_write_access(file_inode(f));
	}
	if (err) {
		fput(f);
		return static_cast<file*>(ERR_PTR(err));
	}
	return f;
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

void exec_vfs_allow_write(file* f) { inode_allow_write_access(file_inode(f)); }

bool exec_vfs_fd_cloexec(int fd) { return fd >= 0 && fd_get_cloexec(static_cast<unsigned int>(fd)); }

// Once the caller is its group's only thread, a table still shared is
// shared with another process (made with CLONE_FILES): the new image gets
// a copy, so closing its close-on-exec descriptors leaves the other's.
int exec_vfs_close_on_exec()
{
	task_files* files = current_files();
	if (!files)
		return 0;
	if (atomic_read(&files->tf_users) > 1) {
		task_files* copy = files_dup(files, nullptr);
		if (IS_ERR(copy))
			return static_cast<int>(PTR_ERR(copy));
		files_put(current_files_replace(copy));
		files = copy;
	}
	files_close_on_exec(files);
	return 0;
}

bool exec_vfs_may_read(file* f) { return inode_permission(&nop_mnt_idmap, file_inode(f), MAY_READ) == 0; }

const char* exec_vfs_entry_name(file* f) { return file_dentry_of(f)->d_qname.chars; }

long exec_vfs_file_caps(file* f, void* buf, size_t len)
{
	return __vfs_getxattr(f->f_location.p_dentry, file_inode(f), XATTR_NAME_CAPS, buf, len);
}

void exec_vfs_owner(file* f, u32* mode, u32* uid, u32* gid, bool* nosuid)
{
	const inode* i = file_inode(f);
	*mode = i->mode;
	*uid = i->uid;
	*gid = i->gid;
	*nosuid = f->f_location.p_mount && (f->f_location.p_mount->mv_flags & MNT_NOSUID);
}

} // namespace tarvo
